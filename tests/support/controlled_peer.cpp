#include "support/controlled_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>

namespace quorv::test {

ControlledPeer::ControlledPeer(const std::string& script, const std::vector<std::string>& args)
    : child_(python_peer(script, args)) {
  // Lines before READY (the ports of a stand-in's other sockets) are kept
  // for First(); Expect() starts after READY.
  for (;;) {
    const std::string line = child_.read_line();
    // An empty answer before READY leaves both ports 0, so ok() is false.
    if (line.empty()) return;
    if (line.compare(0, 6, "READY ") == 0) {
      std::istringstream in(line.substr(6));
      in >> port_ >> control_port_;
      cursor_ = lines_.size();
      return;
    }
    lines_.push_back(line);
  }
}

ControlledPeer::~ControlledPeer() {
  // Only a test that has already failed gets the dump; Drain first reads until 200 ms pass with no
  // line, so the last lines are included.
  if (!::testing::Test::HasFailure()) return;
  Drain(200);
  for (const std::string& line : lines_) std::fprintf(stderr, "peer: %s\n", line.c_str());
}

std::string ControlledPeer::Control(const std::string& command) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(control_port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polls for the reply in 5 ms slices, with lines read between them, for at most kPeerWaitMs in
    // all. Only the first datagram is kept.
    if (::poll(&p, 1, 5) == 1) {
      char buf[512];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<size_t>(n));
      break;
    }
    // A peer blocked on a full output pipe would never answer: keep reading.
    std::string line = child_.read_line(5);
    if (!line.empty()) lines_.push_back(line);
  }
  ::close(fd);
  return reply;
}

std::string ControlledPeer::Field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    // Only whole space-separated words match. Key "id" in "conn id=7 n=2" gives "7", but "pid=7"
    // does not match, and a bare "id=" answers empty, as an absent key does.
    if (word.compare(0, key.size() + 1, key + "=") == 0) return word.substr(key.size() + 1);
  }
  return {};
}

namespace {

bool Matches(const std::string& line, const std::string& prefix, const std::map<std::string, std::string>& fields) {
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  for (const auto& [k, v] : fields) {
    // An expected empty value also matches a line without that key, since Field answers empty for
    // both.
    if (ControlledPeer::Field(line, k) != v) return false;
  }
  return true;
}

}  // namespace

std::string ControlledPeer::First(const std::string& prefix, const std::map<std::string, std::string>& fields) const {
  for (const std::string& line : lines_) {
    if (Matches(line, prefix, fields)) return line;
  }
  return {};
}

std::string ControlledPeer::Expect(const std::string& prefix, const std::map<std::string, std::string>& fields,
                                   int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    for (; cursor_ < lines_.size(); ++cursor_) {
      // The post-increment answers the line and moves cursor_ past it, so Expect never answers the
      // same line twice.
      if (Matches(lines_[cursor_], prefix, fields)) return lines_[cursor_++];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    std::string line = child_.read_line(static_cast<int>(left.count()));
    // An empty answer from read_line, a blank line included, ends the wait even before the
    // deadline.
    if (line.empty()) return {};
    lines_.push_back(line);
  }
}

std::string ControlledPeer::Await(const std::string& prefix, const std::map<std::string, std::string>& fields,
                                  int timeout_ms) {
  std::string line = First(prefix, fields);
  // First ignores cursor_ and does not move it, so Await can answer a line Expect already
  // answered.
  return line.empty() ? Expect(prefix, fields, timeout_ms) : line;
}

int ControlledPeer::Count(const std::string& prefix, const std::string& key, const std::string& value) const {
  int n = 0;
  for (const std::string& line : lines_) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    // An empty key counts every line with the prefix.
    if (key.empty() || Field(line, key) == value) ++n;
  }
  return n;
}

void ControlledPeer::Drain(int ms) {
  for (;;) {
    std::string line = child_.read_line(ms);
    // Stops after `ms` pass without a line, or at end of file.
    if (line.empty()) return;
    lines_.push_back(line);
  }
}

}  // namespace quorv::test
