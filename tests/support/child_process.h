// A child program for tests: a real outside server (openssl, microsocks, ...)
// or one of the Python stand-ins in tests/peers/. The child is killed and
// reaped when the object goes out of scope, so no test leaves one behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorv::test {

// How long tests wait for a child's output by default. Generous on purpose: a
// loaded machine running the sanitizer build in parallel can take seconds to
// start an interpreter. Waits end early as soon as the output arrives.
constexpr int kPeerWaitMs = 30000;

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

// Runs argv to its end and answers its stdout, or "<exit N>" / "<status N>"
// when it did not exit with status 0.
std::string run_program(const std::vector<std::string>& argv, int timeout_ms = kPeerWaitMs);

// Starts tests/peers/<script> with python3 and the given arguments.
std::vector<std::string> python_peer(const std::string& script, const std::vector<std::string>& args = {});

// True when `name` is an executable in PATH.
bool have_program(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

}  // namespace quorv::test
