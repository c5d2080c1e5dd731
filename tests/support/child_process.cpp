/*
 * Starts a program in its own process group with its stdout on a close-on-exec pipe, and lets the
 * test thread read that output by line or in whole and end the process. The reads poll the pipe
 * against a deadline and keep bytes past the last line feed in pending_, so a partial line one
 * call reads is finished by the next. wait and stop reap the child and set pid_ to -1, after which
 * both answer -1. The destructor stops the child before closing the pipe.
 */
#include "support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quorv::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  // The argument array is made before the fork: the child of a process with
  // other threads may only make async-signal-safe calls until exec, and an
  // allocation there can wait for ever on a lock a vanished thread held.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // If the pipe can't be made, pid_ and out_fd_ stay -1: running() is false and the reads answer
  // empty at once.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::setpgid(0, 0);
    // A test that crashes or is killed by ctest's time-out runs no
    // destructor; the child must not outlive it (it would keep ctest's
    // output pipe open, and ctest waits for that).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the death signal was set; then getppid differs from the pid
    // taken before the fork, and the child leaves rather than run orphaned.
    if (::getppid() != parent) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // A failed exec still leaves pid_ set here; the failure shows only as exit status 127 in the
  // wait status.
  pid_ = pid;
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  stop();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string ChildProcess::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Checked only after pending_ holds no full line, so lines already read still come out after
    // the deadline or end of file.
    if (left <= 0 || out_fd_ < 0) return {};
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
    char buf[1024];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    // End of file or a read error answers empty; a partial line stays in pending_ for read_all.
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string ChildProcess::wait_for(const std::string& prefix, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    // read_line answers empty both for a blank line and on time-out; only when pending_ already
    // held a line feed is an empty answer known to be a real line, which an empty prefix may
    // match.
    bool had_newline = pending_.find('\n') != std::string::npos;
    std::string line = read_line(static_cast<int>(left));
    if (line.compare(0, prefix.size(), prefix) == 0 && (had_newline || !line.empty()))
      return line.substr(prefix.size());
    // A blank line read in time goes round again; an empty answer at or past the deadline is a
    // time-out.
    if (line.empty() && std::chrono::steady_clock::now() >= deadline) return {};
  }
}

std::string ChildProcess::read_all(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_fd_ >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string all;
  // The swap leaves pending_ empty, so later reads start afresh.
  all.swap(pending_);
  return all;
}

int ChildProcess::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Not ended in time: the status is that of stop().
  return stop();
}

int ChildProcess::stop(int grace_ms) {
  // Past this, SIGTERM goes to the child's process group (made by setpgid in the child, so its own
  // children get it too) and to the child itself, in case it had not yet made its group.
  if (pid_ <= 0) return -1;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  // waitpid answers 0 while the child runs; it is polled every 10 ms, so the default 2000 ms grace
  // allows about 200 polls before SIGKILL and a blocking wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return status;
}

}  // namespace quorv::test
