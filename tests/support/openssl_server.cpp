/*
 * Starts openssl s_server through sh with shell-quoted arguments and keeps it as a ChildProcess.
 * port_ is set only once the server has printed ACCEPT, which is what ok() tests.
 */
#include "support/openssl_server.h"

namespace quorv::test {

namespace {

std::string Quote(const std::string& s) {
  std::string q = "'";
  // Each ' becomes '\'', which closes the quote, adds an escaped quote and reopens it: "it's"
  // becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

OpensslServer::OpensslServer(const std::string& cert, const std::string& key, const std::vector<std::string>& options,
                             const std::string& dir) {
  if (!have_program("openssl")) return;
  // The free port may be taken by someone else before the server binds it.
  for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
    int port = free_tcp_port();
    // exec makes the shell become openssl, so the child process is the server itself.
    std::string command = "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " + Quote(cert) +
                          " -key " + Quote(key);
    for (const auto& o : options) command += " " + Quote(o);
    command += " 2>&1";  // its connection reports go to stderr
    if (!dir.empty()) command = "cd " + Quote(dir) + " && " + command;
    // Replacing child_ destroys the previous attempt's process.
    child_.reset(new ChildProcess({"sh", "-c", command}));
    // Up to 20 lines are read, each with a 10 s wait, looking for ACCEPT. An empty answer ends
    // this attempt.
    for (int lines = 0; lines < 20; ++lines) {
      std::string line = child_->read_line(10000);
      if (line == "ACCEPT") {
        port_ = port;
        break;
      }
      if (line.empty()) break;
    }
  }
}

std::string OpensslServer::wait_for(const std::string& prefix, int timeout_ms) {
  // When openssl is missing there is no child, and the answer is empty.
  return child_ ? child_->wait_for(prefix, timeout_ms) : std::string();
}

}  // namespace quorv::test
