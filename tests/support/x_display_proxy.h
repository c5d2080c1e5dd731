// An X display in front of another that breaks its clients' connections
// where a test says (tests/support/x_display_proxy.py): for a client whose
// server goes away at a chosen request, or as soon as it is reached, with no
// race against a server's end. It listens in /tmp/.X11-unix, so a test runs it
// where /tmp is its own (run_in_net_namespace with MountServiceFolders).
// Header-only.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorv::test {

class XDisplayProxy {
 public:
  // Listens as display :`number` and passes each client on to `server`
  // (":N"; empty: nothing behind it, each connection is closed as soon as it
  // is accepted). `options`: the script's "--cut-requests N" (a connection
  // is closed instead of passing on its request N + 1) and "--cut-key-bytes
  // B" (closed right after the XTEST key event that brings its key events'
  // bytes to B).
  XDisplayProxy(int number, const std::string& server, const std::vector<std::string>& options = {})
      : number_(number), child_(Command(number, server, options)) {
    ready_ = child_.read_line() == "READY";
  }

  bool ok() const { return ready_; }
  std::string display() const { return ":" + std::to_string(number_); }

  // The connections accepted so far; -1 when the proxy does not answer.
  // Lines before the answer (cuts) are passed over.
  int Connections() {
    ::kill(child_.pid(), SIGUSR1);
    const std::string count = child_.wait_for("CONNECTIONS ");
    return count.empty() ? -1 : std::atoi(count.c_str());
  }

  // The next connection broken: "<k> requests=<r> key_bytes=<b>"; empty when
  // none is within `timeout_ms`.
  std::string NextCut(int timeout_ms = kPeerWaitMs) { return child_.wait_for("CUT ", timeout_ms); }

 private:
  static std::vector<std::string> Command(int number, const std::string& server,
                                          const std::vector<std::string>& options) {
    std::vector<std::string> argv{QUORV_PYTHON, "-u", std::string(QUORV_PEERS_DIR) + "/../support/x_display_proxy.py",
                                  std::to_string(number), server.empty() ? "none" : server.substr(1)};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  int number_;
  ChildProcess child_;
  bool ready_ = false;
};

}  // namespace quorv::test
