#include "service/desktop/x_work_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/base/deadline.h"
#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "platform/descriptor_passing.h"
#include "service/desktop/screen_agent_records.h"

extern char** environ;

namespace quorv {
namespace {

// One line of the process's log at most: a longer one is cut there.
constexpr size_t kMaxLogLine = filelog::kMaxMessage + 64;
// Reads of the log pipe at the process's end, at most: whatever else still
// holds the pipe may keep writing, and must not keep the keeper reading.
constexpr int kLogReadsAtEnd = 16;
// How often the keeper looks again at ended processes a tracer still holds.
constexpr int kReapLookMs = 1000;
// Before the stop gives up on the process: the part of its wait kept for
// the kill's effect.
constexpr uint64_t kKillMarginMs = 500;
// The one kind of line the budget counts.
constexpr const char* kBudgetKind = "x work";

// Whether the agent's environment entry `entry` goes to the process: the
// locale's variables, and the sanitizers' options, so that a report of the
// process's fails a test run as one of the agent's would.
bool PassedOn(const char* entry) {
  static const char* const kPrefixes[] = {
      "LANG=", "LANGUAGE=", "LC_", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="};
  for (const char* prefix : kPrefixes) {
    if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// Whether anything traces `pid` (a tracer of root's: the account may not
// trace the process at any moment).
bool Traced(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return true;  // cannot tell
}

// The level of a line as the process's logger wrote it ("time\ttag\tmessage"),
// and the message; the tag is only a hint of the process's: a line of
// unknown shape (a library's or a sanitizer's) is logged whole, as a warning.
int SplitLine(const std::string& line, std::string& message) {
  const size_t first = line.find('\t');
  const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
  if (second == std::string::npos) {
    message = line;
    return LOG_LEVEL_WARNING;
  }
  message = line.substr(second + 1);
  const std::string tag = line.substr(first + 1, second - first);
  for (const int level : {LOG_LEVEL_INFO, LOG_LEVEL_WARNING, LOG_LEVEL_ERROR, LOG_LEVEL_DEBUG}) {
    if (tag == filelog::tag(level)) return level;
  }
  message = line;
  return LOG_LEVEL_WARNING;
}

std::string EndOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "with status " + std::to_string(info.si_status);
  return "by signal " + std::to_string(info.si_status);
}

// The pidfd calls, straight to the kernel (Debian 12's C library declares
// them without C linkage for C++).
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
void PidfdSignal(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U); }

// Reaps the ended process behind `pidfd` without waiting: false while a
// tracer still holds it.
bool Reap(int pidfd, siginfo_t& info) {
  info = siginfo_t{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

}  // namespace

XWorkProcess::XWorkProcess(platform::AuthorityAccount account, int log_mask)
    : m_account(std::move(account)),
      m_logMask(log_mask),
      m_processLines(CLogRateLimit::kDefaultIntervalMs, &flogger::s_logger, nullptr,
                     kXWorkLogLinesPerMinute - kXWorkAboutLinesPerMinute),
      m_aboutLines(CLogRateLimit::kDefaultIntervalMs, &flogger::s_logger, nullptr, kXWorkAboutLinesPerMinute) {}

XWorkProcess::~XWorkProcess() {
  Stop(0);
  if (m_binary >= 0) ::close(m_binary);
}

bool XWorkProcess::Start() {
  m_binary = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (m_binary < 0) return false;
  try {
    m_keeper = std::thread([this] { Keep(); });
    // Named, so that it can be told apart among the agent's threads.
    ::pthread_setname_np(m_keeper.native_handle(), "x-work keeper");
  } catch (...) {
    return false;
  }
  return true;
}

bool XWorkProcess::Ready() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_ready;
}

bool XWorkProcess::HandOff(int fd) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_ready) return false;
  // Never waits: a process that takes nothing does not hold the agent.
  if (platform::SendDescriptor(m_control, fd, 'C')) return true;
  // Its end is closed: the process ended and the keeper has not seen it yet.
  // Not ready from here, so that the connections the agent answers itself
  // meanwhile are answered as away, not closed as if a new one were there.
  if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) m_ready = false;
  return false;
}

void XWorkProcess::BeginStop() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_stopping) m_stopBeganMs = gettickcount();
  m_stopping = true;
  m_ready = false;
  if (m_pidfd >= 0) PidfdSignal(m_pidfd, SIGTERM);
  m_wake.Signal();
}

void XWorkProcess::Stop(unsigned wait_ms) {
  BeginStop();
  {
    std::unique_lock<std::mutex> hold(m_lock);
    const uint64_t give_up = m_stopBeganMs + wait_ms;
    const auto left = [give_up](uint64_t margin) {
      const uint64_t now = gettickcount();
      return std::chrono::milliseconds(give_up > now + margin ? give_up - now - margin : 0);
    };
    const auto ended = [this] { return m_pid < 0; };
    if (!m_ended.wait_for(hold, left(kKillMarginMs), ended)) {
      Log(true, LOG_LEVEL_WARNING, "[AgentServer] the X work's process %d did not end: killed",
          static_cast<int>(m_pid));
      PidfdSignal(m_pidfd, SIGKILL);
      m_killed = true;
      // Its end is seen at once, traced or stopped as it may be; only the
      // kernel could hold it longer, and then it is left behind.
      if (!m_ended.wait_for(hold, left(0), ended)) m_abandoned = true;
    }
  }
  m_wake.Signal();
  if (m_keeper.joinable()) m_keeper.join();
}

void XWorkProcess::Keep() {
  Deadline next_start = Deadline::After(0);
  for (;;) {
    pollfd watched[4] = {{m_wake.fd(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    Deadline wake_by = Deadline::Never();
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_stopping && (m_pid < 0 || m_abandoned)) return;
      if (m_pid < 0 && !m_stopping && next_start.Passed()) {
        next_start = Deadline::After(kDisplayRetryMs);
        Spawn();
      }
      if (m_pid < 0 && !m_stopping) wake_by = next_start;
      if (!m_unreaped.empty()) wake_by = Deadline::Earlier(wake_by, Deadline::After(kReapLookMs));
      // A killed process is not listened to any more: its end comes on the
      // pidfd, and its closed channel would only wake the keeper meanwhile.
      watched[1].fd = m_killed ? -1 : m_control;
      watched[2].fd = m_log;
      watched[3].fd = m_pidfd;
    }
    const int say_in = SayHeldBack();
    if (say_in >= 0) wake_by = Deadline::Earlier(wake_by, Deadline::After(static_cast<uint64_t>(say_in)));
    if (::poll(watched, 4, wake_by.PollMs()) < 0 && errno != EINTR) return;
    m_wake.Drain();
    ReapLeft();
    if (watched[2].revents) ReadLog(false);
    if (watched[3].revents) {
      Ended();
      // A whole interval from the end seen, which is also one from the start.
      next_start = Deadline::After(kDisplayRetryMs);
      continue;
    }
    if (!watched[1].revents) continue;
    char byte = 0;
    const ssize_t n = ::recv(watched[1].fd, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    std::lock_guard<std::mutex> hold(m_lock);
    if (n == 1 && byte == 'R' && !m_saidReady) {
      m_saidReady = true;
      if (Traced(m_pid)) {
        Kill("is traced");
      } else if (!m_stopping) {
        m_ready = true;
        Log(true, LOG_LEVEL_INFO, "[AgentServer] the X work runs as uid %u in process %d",
            static_cast<unsigned>(m_account.uid), static_cast<int>(m_pid));
      }
      continue;
    }
    // Its channel closed, or it said more than its one word: it is done for,
    // whatever it does next.
    Kill(n == 0 ? nullptr : "said more than that it is ready");
  }
}

void XWorkProcess::Kill(const char* why) {
  if (m_pidfd < 0 || m_killed) return;
  if (why)
    Log(true, LOG_LEVEL_WARNING, "[AgentServer] the X work's process %d %s: killed", static_cast<int>(m_pid), why);
  PidfdSignal(m_pidfd, SIGKILL);
  m_killed = true;
  m_ready = false;
}

void XWorkProcess::Ended() {
  ReadLog(true);
  std::lock_guard<std::mutex> hold(m_lock);
  siginfo_t info;
  const bool reaped = Reap(m_pidfd, info);
  Log(true, m_stopping ? LOG_LEVEL_INFO : LOG_LEVEL_WARNING, "[AgentServer] the X work's process %d ended %s%s",
      static_cast<int>(m_pid), reaped ? EndOf(info).c_str() : "(another process traces it, so it is reaped later)",
      m_stopping ? ""
                 : "; its connections closed, new ones answered as for an away display until the next one is ready");
  if (reaped) {
    ::close(m_pidfd);
  } else {
    m_unreaped.emplace_back(m_pid, m_pidfd);
  }
  // Whatever the process left behind (a child of its own that kept its
  // descriptors) holds nothing of the agent's from here.
  ::close(m_control);
  ::close(m_log);
  m_control = m_log = m_pidfd = -1;
  m_pid = -1;
  m_ready = m_saidReady = m_killed = false;
  m_pending.clear();
  m_ended.notify_all();
}

void XWorkProcess::ReapLeft() {
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto it = m_unreaped.begin(); it != m_unreaped.end();) {
    siginfo_t info;
    if (!Reap(it->second, info)) {
      ++it;
      continue;
    }
    ::close(it->second);
    it = m_unreaped.erase(it);
  }
}

void XWorkProcess::ReadLog(bool all) {
  int fd;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    fd = m_log;
  }
  if (fd < 0) return;
  char buffer[4096];
  for (int reads = 0; reads < (all ? kLogReadsAtEnd : 1); ++reads) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        if (m_pending.size() < kMaxLogLine) m_pending += buffer[i];
        continue;
      }
      std::string message;
      const int level = SplitLine(m_pending, message);
      Log(false, level, "[X work %u] %s", static_cast<unsigned>(m_account.uid), message.c_str());
      m_pending.clear();
    }
  }
}

void XWorkProcess::Log(bool about, int level, const char* format, ...) {
  char message[filelog::kMaxMessage + 1] = "";
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  va_end(args);
  (about ? m_aboutLines : m_processLines).write("", kBudgetKind, level, "%s", message);
}

int XWorkProcess::SayHeldBack() {
  int next = -1;
  for (const bool about : {false, true}) {
    uint64_t wait_ms = 0;
    if ((about ? m_aboutLines : m_processLines).held_back("", kBudgetKind, &wait_ms) == 0) continue;
    if (wait_ms == 0) {
      // Written through its part of the budget, which adds the count held back.
      Log(about, LOG_LEVEL_WARNING,
          "[AgentServer] the %s may write %u lines a minute to this log; the rest is left out",
          about ? "agent's lines about the X work's processes" : "X work's processes",
          about ? kXWorkAboutLinesPerMinute : kXWorkLogLinesPerMinute - kXWorkAboutLinesPerMinute);
      continue;
    }
    const int in = wait_ms > INT_MAX ? INT_MAX : static_cast<int>(wait_ms);
    next = next < 0 ? in : std::min(next, in);
  }
  return next;
}

bool XWorkProcess::Spawn() {
  int control[2] = {-1, -1};
  int log[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) return false;
  if (::pipe2(log, O_CLOEXEC) != 0) {
    ::close(control[0]);
    ::close(control[1]);
    return false;
  }
  // Everything the new process needs is made here: between fork and exec
  // only calls that are safe in the copy of a process with threads.
  const std::vector<std::string> args{"quorvad",
                                      kXWorkArgument,
                                      std::to_string(::getpid()),
                                      std::to_string(::geteuid()),
                                      std::to_string(m_logMask),
                                      std::to_string(m_account.uid),
                                      std::to_string(m_account.gid)};
  // Made, not inherited: nothing else of root's environment reaches it.
  std::vector<std::string> env;
  if (const char* display = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + display);
  env.push_back("XAUTHORITY=" + m_account.path);
  for (char** entry = environ; entry && *entry; ++entry) {
    if (PassedOn(*entry)) env.emplace_back(*entry);
  }
  std::vector<char*> argv, envp;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const int binary = m_binary;

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Still root, as the agent: what follows leaves nothing of the agent's
    // session, terminal, descriptors or folder to the account's process.
    // Its channels and /dev/null are moved above the numbers they get next
    // first, so that none is overwritten before it is in place.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int moved_null = ::fcntl(null, F_DUPFD_CLOEXEC, 10);
    const int moved_control = ::fcntl(control[1], F_DUPFD_CLOEXEC, 10);
    const int moved_log = ::fcntl(log[1], F_DUPFD_CLOEXEC, 10);
    if (null < 0 || moved_null < 0 || moved_control < 0 || moved_log < 0) ::_exit(127);
    // A session of its own: no controlling terminal, and root's is not the
    // account's to open again.
    if (::setsid() < 0) ::_exit(127);
    if (::dup2(moved_null, STDIN_FILENO) < 0 || ::dup2(moved_log, STDOUT_FILENO) < 0 ||
        ::dup2(moved_log, STDERR_FILENO) < 0 || ::dup2(moved_control, kXWorkControlFd) < 0) {
      ::_exit(127);
    }
    // Every other descriptor ends at the exec (the binary's is needed for it).
    if (::syscall(SYS_close_range, kXWorkControlFd + 1U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) ::_exit(127);
    if (::chdir("/") != 0) ::_exit(127);
    ::umask(022);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // As root: the new image drops to the account itself (x_work_entry.h).
    ::syscall(SYS_execveat, binary, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ::_exit(127);
  }
  ::close(control[1]);
  ::close(log[1]);
  const int pidfd = pid > 0 ? PidfdOpen(pid) : -1;
  if (pidfd < 0) {
    const int error = errno;
    if (pid > 0) {
      // Still root's, freshly made: nobody of the account's can hold it.
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(control[0]);
    ::close(log[0]);
    Log(true, LOG_LEVEL_ERROR, "[AgentServer] cannot start the X work's process: %s", std::strerror(error));
    return false;
  }
  ::fcntl(log[0], F_SETFL, O_NONBLOCK);
  m_pid = pid;
  m_pidfd = pidfd;
  m_control = control[0];
  m_log = log[0];
  m_ready = m_saidReady = m_killed = false;
  return true;
}

}  // namespace quorv
