#include "service/desktop/x_work_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/base/deadline.h"
#include "core/base/file_log.h"
#include "platform/descriptor_passing.h"
#include "service/desktop/screen_agent_records.h"

extern char** environ;

namespace quorv {
namespace {

// One line of the process's log at most: a longer one is cut there.
constexpr size_t kMaxLogLine = filelog::kMaxMessage + 64;

// Whether anything traces `pid` (read once it is no longer dumpable, after
// which nobody but root can start to).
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
// unknown shape is logged whole, as a warning.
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

std::string EndOf(int status) {
  if (WIFEXITED(status)) return "with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "by signal " + std::to_string(WTERMSIG(status));
  return "";
}

}  // namespace

XWorkProcess::XWorkProcess(platform::AuthorityAccount account, int log_mask)
    : m_account(std::move(account)), m_logMask(log_mask) {}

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
  m_stopping = true;
  m_ready = false;
  if (m_pid > 0) ::kill(m_pid, SIGTERM);
  m_wake.Signal();
}

void XWorkProcess::Stop(unsigned wait_ms) {
  BeginStop();
  {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_ended.wait_for(hold, std::chrono::milliseconds(wait_ms), [this] { return m_pid < 0; })) {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[AgentServer] the X work's process %d did not end: killed",
                                  static_cast<int>(m_pid));
      ::kill(m_pid, SIGKILL);
    }
  }
  if (m_keeper.joinable()) m_keeper.join();
}

void XWorkProcess::Keep() {
  Deadline next_start = Deadline::After(0);
  for (;;) {
    pollfd watched[3] = {{m_wake.fd(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    int timeout = -1;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_stopping && m_pid < 0) return;
      if (m_pid < 0 && !m_stopping && next_start.Passed()) {
        next_start = Deadline::After(kDisplayRetryMs);
        Spawn();
      }
      if (m_pid < 0) timeout = static_cast<int>(next_start.LeftMs());
      watched[1].fd = m_control;
      watched[2].fd = m_log;
    }
    if (::poll(watched, 3, timeout) < 0 && errno != EINTR) return;
    m_wake.Drain();
    if (watched[2].revents) ReadLog(false);
    if (!watched[1].revents) continue;
    char byte = 0;
    const ssize_t n = ::recv(watched[1].fd, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n == 1 && byte == 'R') {
      std::lock_guard<std::mutex> hold(m_lock);
      if (Traced(m_pid)) {
        flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[AgentServer] the X work's process %d is traced: killed",
                                    static_cast<int>(m_pid));
        ::kill(m_pid, SIGKILL);
      } else if (!m_stopping) {
        m_ready = true;
        flogger::s_logger.write_log(LOG_LEVEL_INFO, "[AgentServer] the X work runs as uid %u in process %d",
                                    static_cast<unsigned>(m_account.uid), static_cast<int>(m_pid));
      }
      continue;
    }
    // Closed (or anything else said on it): the process is done for.
    Reaped();
    // A whole interval from the end seen, which is also one from the start.
    next_start = Deadline::After(kDisplayRetryMs);
  }
}

void XWorkProcess::Reaped() {
  pid_t pid;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_ready = false;
    pid = m_pid;
  }
  // Whatever it does, it is over: a process that closed its end and runs on
  // is not waited for.
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ReadLog(true);
  std::lock_guard<std::mutex> hold(m_lock);
  flogger::s_logger.write_log(m_stopping ? LOG_LEVEL_INFO : LOG_LEVEL_WARNING,
                              "[AgentServer] the X work's process %d ended %s%s", static_cast<int>(pid),
                              EndOf(status).c_str(),
                              m_stopping ? ""
                                         : "; its connections closed, new ones answered as for an away display "
                                           "until the next one is ready");
  ::close(m_control);
  ::close(m_log);
  m_control = m_log = -1;
  m_pid = -1;
  m_pending.clear();
  m_ended.notify_all();
}

void XWorkProcess::ReadLog(bool all) {
  int fd;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    fd = m_log;
  }
  if (fd < 0) return;
  char buffer[4096];
  for (;;) {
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
      flogger::s_logger.write_log(level, "[X work %u] %s", static_cast<unsigned>(m_account.uid), message.c_str());
      m_pending.clear();
    }
    if (!all) break;
  }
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
                                      std::to_string(control[1]),
                                      std::to_string(log[1]),
                                      std::to_string(::getpid()),
                                      std::to_string(::geteuid()),
                                      std::to_string(m_logMask)};
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, "XAUTHORITY=", 11) != 0) env.emplace_back(*entry);
  }
  env.push_back("XAUTHORITY=" + m_account.path);
  std::vector<char*> argv, envp;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const uid_t uid = m_account.uid;
  const gid_t gid = m_account.gid;
  const int binary = m_binary;
  const int keep[2] = {control[1], log[1]};

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Nothing of the agent's but the two descriptors goes further: its
    // listening socket and connections among them.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    for (const int fd : keep) ::fcntl(fd, F_SETFD, 0);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(127);
    }
    // After the drop: a change of credentials clears the death signal.
    if (::prctl(PR_SET_DUMPABLE, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
      ::_exit(127);
    }
    ::syscall(SYS_execveat, binary, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ::_exit(127);
  }
  ::close(control[1]);
  ::close(log[1]);
  if (pid < 0) {
    ::close(control[0]);
    ::close(log[0]);
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[AgentServer] cannot start the X work's process: %s",
                                std::strerror(errno));
    return false;
  }
  ::fcntl(log[0], F_SETFL, O_NONBLOCK);
  m_pid = pid;
  m_control = control[0];
  m_log = log[0];
  m_ready = false;
  return true;
}

}  // namespace quorv
