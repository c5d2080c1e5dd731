// The process that does root's screen agent's X work (capture, input,
// keymaps, the authority cookie's read) for the account of its XAUTHORITY
// (platform/authority_account.h): no process of root's reads a reply of
// another account's X server, so a reply that breaks a parser ends only
// that process, which has nothing of root's to give away.
// The agent (root) keeps its socket, the peer check, the log and the stop,
// and hands each accepted connection's descriptor to the process (SCM_RIGHTS
// over a socket pair), which serves it with the agent's own parser on a
// thread of its own (x_work_entry.h); the frames go from there straight to the
// connection.
// The process is the account's from its first instruction as the account,
// so nothing of root's reaches it and nothing on its side holds the agent:
// - It is executed as root (this very program, opened at the start, so that
//   a folder the account cannot enter does not matter) in a session of its
//   own with no terminal, standard input on /dev/null, standard output and
//   error on its log pipe, working folder / and umask 022, with only its
//   channels open and an environment made for it (the display's variables,
//   the locale's and the sanitizers'). The new image drops to the account
//   itself, in an order that never leaves it traceable by the account
//   (x_work_entry.h).
// - Its end is seen on a pidfd, whoever holds its descriptors or traces it;
//   it is reaped without waiting whenever it can be, and signalled through
//   the pidfd only. At its end the agent closes its own ends of the channels.
// - It says one thing, once: 'R' when ready. Anything more, or its channel's
//   end, ends it.
// - Its log lines come back on the pipe and are written to the agent's log
//   as text, each bounded in length; they and the agent's lines about the
//   process's starts and ends share a budget of lines a minute, so that the
//   account cannot rotate root's log away. What the budget held back is said
//   once a minute.
// A process that ends is started again at the display's pace (one start per
// kDisplayRetryMs, and no sooner than that after the end was seen); until
// one is ready, the agent answers its connections as for a display that is
// away.
// Threading: a keeper thread of its own starts, watches and reaps the
// process; the other members from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/log_rate_limit.h"
#include "platform/authority_account.h"
#include "platform/wake_event.h"

namespace quorv {

// The first argument that makes quorvad the X work's process.
constexpr const char* kXWorkArgument = "--x-work";
// The descriptors the process gets its channels on: its control socket, and
// its log pipe, which is also its standard output and error.
constexpr int kXWorkControlFd = 3;
constexpr int kXWorkLogFd = 2;
// Lines a minute the account's processes and the agent's lines about them
// may write to root's log together: room for a session's own lines and
// ordinary restarts, far below what rotates the log (filelog's size limit).
// Of these, the agent's lines about the processes' starts and ends have a
// part of their own, which the processes' own lines (a busy session writes
// one a frame) cannot use up.
constexpr unsigned kXWorkLogLinesPerMinute = 600;
constexpr unsigned kXWorkAboutLinesPerMinute = 60;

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
  // no other. The first call starts the stop's clock.
  void BeginStop();
  // BeginStop, then waits until the process has ended, at most until
  // `wait_ms` after the first BeginStop, after which it is killed. Never
  // waits on the process beyond that: a process that does not end even then
  // (held in the kernel) is left behind.
  void Stop(unsigned wait_ms);

 private:
  void Keep();
  bool Spawn();
  // The process has ended (its pidfd said so): its channels closed, reaped
  // when it can be.
  void Ended();
  // Reaps, without waiting, the ended processes a tracer still held.
  void ReapLeft();
  // Kills the running process (its end is seen on its pidfd).
  void Kill(const char* why);
  // Reads what the process wrote to its log pipe; `all`: what is there now,
  // not only one read's worth.
  void ReadLog(bool all);
  // Writes a line within the log budget: one of the process's own (`about`
  // false) or one of the agent's about the process.
  void Log(bool about, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // Says what the budget held back once its minute is over; the time until
  // then in ms, or -1 when nothing waits to be said.
  int SayHeldBack();

  const platform::AuthorityAccount m_account;
  const int m_logMask;
  int m_binary = -1;  // this program, opened at the start
  std::thread m_keeper;
  platform::WakeEvent m_wake;
  CLogRateLimit m_processLines;  // the budget's part for the processes' own lines
  CLogRateLimit m_aboutLines;    // and for the agent's lines about them

  mutable std::mutex m_lock;  // guards what follows
  std::condition_variable m_ended;
  pid_t m_pid = -1;          // the running process, -1 when none
  int m_pidfd = -1;          // its pidfd
  int m_control = -1;        // our end of its socket pair
  int m_log = -1;            // the read end of its log pipe
  bool m_saidReady = false;  // its one 'R' came
  bool m_ready = false;      // it said it is ready, and nobody traces it
  bool m_killed = false;     // killed; its end not seen yet
  bool m_stopping = false;
  bool m_abandoned = false;    // the stop gave up waiting for the process
  uint64_t m_stopBeganMs = 0;  // the clock at the first BeginStop; 0 before
  std::string m_pending;       // a log line not yet ended
  // Ended processes not reaped yet (a tracer holds them): pid and pidfd.
  std::vector<std::pair<pid_t, int>> m_unreaped;
};

}  // namespace quorv
