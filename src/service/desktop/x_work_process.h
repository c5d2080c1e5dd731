// The process that does root's screen agent's X work (capture, input,
// keymaps, the authority cookie's read) for the account of its XAUTHORITY
// (platform/authority_account.h): no process of root's reads a reply of
// another account's X server, so a reply that breaks a parser ends only
// that process, which has nothing of root's to give away.
// The agent (root) keeps its socket, the peer check, the log and the stop,
// and hands each accepted connection's descriptor to the process (SCM_RIGHTS
// over a socket pair), which serves it with the agent's own parser on a
// thread of its own (x_work_entry.h); the frames go from there straight to the
// connection. The process runs this very program again (the binary opened at
// the start, so that a folder the account cannot enter does not matter) as
// the account's uid and primary gid with no other groups, not dumpable, and
// killed with the agent whatever ends it. Its log lines come back on a pipe
// and are written to the agent's log as text, each bounded in length.
// A process that ends is started again at the display's pace (one start per
// kDisplayRetryMs, and no sooner than that after the end was seen); until
// one is ready, the agent answers its connections as for a display that is
// away.
// Threading: a keeper thread of its own starts, watches and reaps the
// process; the other members from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/authority_account.h"
#include "platform/wake_event.h"

namespace quorv {

// The first argument that makes quorvad the X work's process.
constexpr const char* kXWorkArgument = "--x-work";

class XWorkProcess {
 public:
  // `log_mask`: the agent's log mask, which the process applies to its lines.
  XWorkProcess(platform::AuthorityAccount account, int log_mask);
  ~XWorkProcess();
  XWorkProcess(const XWorkProcess&) = delete;
  XWorkProcess& operator=(const XWorkProcess&) = delete;

  // Starts the keeper thread, which starts the process at once. False when
  // the binary or the thread cannot be had.
  bool Start();
  // Hands the connection `fd` to the process (a duplicate: the caller still
  // closes its own). False when no process is ready or it does not take it
  // at once (its queue full): the caller serves the connection itself.
  bool HandOff(int fd);
  // Whether a process is ready to take connections.
  bool Ready() const;
  // Tells the process to end (SIGTERM: it ends its connections) and starts
  // no other.
  void BeginStop();
  // BeginStop, then waits until the process has ended, `wait_ms` at most,
  // after which it is killed.
  void Stop(unsigned wait_ms);

 private:
  void Keep();
  bool Spawn();
  // Reads what the process wrote to its log pipe; `all`: until the pipe is
  // empty and closed.
  void ReadLog(bool all);
  void Reaped();

  const platform::AuthorityAccount m_account;
  const int m_logMask;
  int m_binary = -1;  // this program, opened at the start
  std::thread m_keeper;
  platform::WakeEvent m_wake;

  mutable std::mutex m_lock;  // guards what follows
  std::condition_variable m_ended;
  pid_t m_pid = -1;      // the running process, -1 when none
  int m_control = -1;    // our end of its socket pair
  int m_log = -1;        // the read end of its log pipe
  bool m_ready = false;  // it said it is ready, and nobody traces it
  bool m_stopping = false;
  std::string m_pending;  // a log line not yet ended
};

}  // namespace quorv
