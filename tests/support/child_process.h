// A child program for tests: a real outside server (openssl, microsocks, ...)
// or one of the Python stand-ins in tests/peers/. The child is killed and
// reaped when the object goes out of scope, so no test leaves one behind.
// (Running a program to its end: support/programs.h; ports: support/ports.h.)
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/ports.h"
#include "support/programs.h"

namespace quorv::test {

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with its stdout on a pipe. The child
  // is killed when the thread that started it ends (so a crashed test
  // leaves none behind): start it on the test's own thread.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Next line of the child's stdout without the line feed; empty on time-out or EOF.
  std::string read_line(int timeout_ms = kPeerWaitMs);
  // Reads lines until one starts with `prefix`; answers the rest of that line.
  std::string wait_for(const std::string& prefix, int timeout_ms = kPeerWaitMs);

  // Everything the child writes to stdout until it closes it (or the time-out).
  std::string read_all(int timeout_ms = kPeerWaitMs);

  // Waits for the child to end by itself (stop() after the time-out); answers
  // the wait status.
  int wait(int timeout_ms = kPeerWaitMs);

  // SIGTERM, then SIGKILL after a grace period; answers the exit status.
  int stop(int grace_ms = 2000);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

}  // namespace quorv::test
