// The main procedure of the X work's process (service/desktop/
// x_work_process.h): quorvad executed by root's screen agent as
// "quorvad --x-work AGENT_PID AGENT_UID LOG_MASK UID GID", as root, with its
// control channel on descriptor kXWorkControlFd and its log pipe on standard
// output and error. It drops to the account UID (primary group GID, no other
// groups) before anything else, in an order that never lets the account
// trace it or read its /proc files: not dumpable, then the account's ids
// with root's saved uid, not dumpable again (a change of the effective uid
// sets "dumpable" to fs.suid_dumpable), then root's saved uid given up too,
// which changes no effective id. It then checks what it is (the agent's
// child, not dumpable, the account's ids and groups alone) and ends
// otherwise.
// It serves each connection the agent hands it on the control channel with
// the agent's own server and parser, logs to the pipe, and ends with status
// 0 on SIGTERM (or when the agent is gone) once its connections have ended,
// each giving back what it holds on the display. Peers are checked as the
// agent checks them: root and AGENT_UID, not this process's own uid.
#pragma once

int RunXWork(int argc, char** argv);
