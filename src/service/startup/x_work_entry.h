// The main procedure of the X work's process (service/desktop/
// x_work_process.h): quorvad started by root's screen agent as
// "quorvad --x-work CONTROL LOG AGENT_PID AGENT_UID LOG_MASK", already
// running as the account whose X server it serves. It serves each connection
// the agent hands it on CONTROL with the agent's own server and parser, logs
// to the pipe LOG, and ends with status 0 on SIGTERM (or when the agent is
// gone) once its connections have ended, each giving back what it holds on
// the display. Peers are checked as the agent checks them: root and
// AGENT_UID, not this process's own uid.
#pragma once

int RunXWork(int argc, char** argv);
