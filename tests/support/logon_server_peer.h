// LogonServerPeer: runs the stand-in logon server (tests/peers/logon_server.py)
// with a test certificate and talks to its control port: settings, pushed
// messages, and waits on the events it records (see the script's docstring).
// One test thread uses an object at a time.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hex.h"

namespace quorv::test {

class LogonServerPeer {
 public:
  // `args` are further command-line settings ("--result", "2", ...). The host
  // is named only when a test asks ("--name", or the "name" command).
  LogonServerPeer(const std::string& cert_file, const std::string& key_file, const std::vector<std::string>& args = {});
  ~LogonServerPeer();
  LogonServerPeer(const LogonServerPeer&) = delete;
  LogonServerPeer& operator=(const LogonServerPeer&) = delete;

  bool ok() const { return control_fd_ >= 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>" of the TLS side.
  std::string address() const;

  // One control command; answers the reply line ("OK ..." / "ERR ..."), or
  // "ERR no reply" when the server did not answer in time.
  std::string Command(const std::string& line, int timeout_ms = 10000);
  // "set KEY VALUE"; true on "OK".
  bool Set(const std::string& key, const std::string& value);
  // The n-th event starting with `prefix` (counted from the server's start),
  // whole; empty when none came in time.
  std::string WaitEvent(const std::string& prefix, int n = 1, int timeout_ms = 10000);
  int CountEvents(const std::string& prefix);
  // Every event starting with `prefix`, whole, in order.
  std::vector<std::string> Events(const std::string& prefix);

 private:
  ChildProcess child_;
  int port_ = -1;
  int control_fd_ = -1;
  std::string pending_;  // bytes of the control reply not yet taken
};

// Lower-case hexadecimal text of `bytes`; "-" for none (the script's empty).
std::string ToHex(const std::string& bytes);
// Bytes of a hexadecimal text; empty for "-" or text that is not hex.
std::string FromHex(const std::string& hex);

}  // namespace quorv::test
