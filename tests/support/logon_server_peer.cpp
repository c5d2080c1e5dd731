/*
 * Starts the Python logon server as a child process and drives it over a line-based TCP control
 * connection. The constructor waits for the child's READY line, which carries the TLS port and the
 * control port, and then connects to the control port on loopback. If any step fails, the object
 * stays not ok and Command answers an error. Each helper sends one command line and parses the "OK
 * ..." reply. The destructor sends quit, then closes the socket and waits for the child.
 */
#include "support/logon_server_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace quorv::test {

LogonServerPeer::LogonServerPeer(const std::string& cert_file, const std::string& key_file,
                                 const std::vector<std::string>& args)
    : child_([&] {
        // No name pushed after the on-line logon unless a test asks (its
        // "name" command or a "--name" of its own, which comes later).
        std::vector<std::string> all{"--cert", cert_file, "--key", key_file, "--name", "-"};
        all.insert(all.end(), args.begin(), args.end());
        return python_peer("logon_server.py", all);
      }()) {
  // If the two integers cannot be parsed, no control connection is made, so ok() stays false.
  std::istringstream ready(child_.wait_for("READY ", 20000));
  int control_port = -1;
  if (!(ready >> port_ >> control_port)) return;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  control_fd_ = fd;
}

LogonServerPeer::~LogonServerPeer() {
  if (control_fd_ >= 0) {
    Command("quit", 2000);
    ::close(control_fd_);
  }
  child_.wait(5000);
}

std::string LogonServerPeer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string LogonServerPeer::Command(const std::string& line, int timeout_ms) {
  if (control_fd_ < 0) return "ERR no server";
  const std::string out = line + "\n";
  size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL keeps a closed control socket from raising SIGPIPE, and the loop covers partial
    // sends.
    ssize_t n = ::send(control_fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return "ERR send";
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Replies may arrive together or in pieces, so any bytes past the first newline stay in
    // pending_ for the next command.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string reply = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return reply;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "ERR no reply";
    pollfd p{control_fd_, POLLIN, 0};
    // A poll time-out or interruption loops back to check the deadline again.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(control_fd_, buf, sizeof buf, 0);
    if (n <= 0) return "ERR no reply";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool LogonServerPeer::Set(const std::string& key, const std::string& value) {
  return Command("set " + key + " " + value) == "OK";
}

std::string LogonServerPeer::WaitEvent(const std::string& prefix, int n, int timeout_ms) {
  const std::string reply =
      Command("wait " + prefix + " " + std::to_string(n) + " " + std::to_string(timeout_ms), timeout_ms + 5000);
  if (reply.compare(0, 3, "OK ") != 0) return std::string();
  return reply.substr(3);
}

int LogonServerPeer::CountEvents(const std::string& prefix) {
  const std::string reply = Command("count " + prefix);
  // A result of -1 means the server did not answer OK.
  return reply.compare(0, 3, "OK ") == 0 ? std::stoi(reply.substr(3)) : -1;
}

std::vector<std::string> LogonServerPeer::Events(const std::string& prefix) {
  std::vector<std::string> out;
  const std::string reply = Command("list " + prefix);
  if (reply.compare(0, 3, "OK ") != 0) return out;
  std::string rest = reply.substr(3);
  size_t start = 0;
  while (start < rest.size()) {
    // Events come back joined by '|': for example, "OK a|b" gives {"a", "b"}.
    size_t bar = rest.find('|', start);
    if (bar == std::string::npos) bar = rest.size();
    out.push_back(rest.substr(start, bar - start));
    start = bar + 1;
  }
  return out;
}

std::string ToHex(const std::string& bytes) { return bytes.empty() ? "-" : to_hex(bytes); }

std::string FromHex(const std::string& hex) { return hex == "-" ? std::string() : from_hex(hex); }

}  // namespace quorv::test
