// Helpers of the hole-punching tests: a hello as a peer sends it, and a
// punch target, a plain UDP socket that counts the datagrams reaching it
// and answers with its own hello.
// One test thread uses a target.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "remote/udp/p2p_stune_msg.h"

namespace quorv::test {

inline P2P_STUNE_MSG2 PunchHello(const char* text = quorv::udp::kPunchText) {
  P2P_STUNE_MSG2 m{};
  std::memcpy(m.tag, quorv::udp::kPunchTag, 4);
  // The zeroed message keeps the text terminated.
  std::memcpy(m.text, text, std::min(std::strlen(text), sizeof m.text - 1));
  return m;
}

class PunchTarget {
 public:
  // Bound to ip (dotted, on this host), port chosen by the system.
  explicit PunchTarget(const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PunchTarget() { ::close(fd_); }
  PunchTarget(const PunchTarget&) = delete;
  PunchTarget& operator=(const PunchTarget&) = delete;

  unsigned port() const { return port_; }
  // Datagrams received so far, counting those that arrive within `ms`
  // (the wait starts again after each one).
  int Received(int ms = 0) {
    char buf[2048];
    pollfd p{fd_, POLLIN, 0};
    ssize_t n;
    while (::poll(&p, 1, ms) == 1 && (n = ::recv(fd_, buf, sizeof buf, 0)) >= 0) {
      ++received_;
      last_.assign(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  // The last datagram Received() took.
  const std::string& Last() const { return last_; }
  // Our hello to 127.0.0.1:`to`.
  void SendHello(unsigned short to) {
    P2P_STUNE_MSG2 m = PunchHello();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, &m, sizeof m, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
  int received_ = 0;
  std::string last_;
};

}  // namespace quorv::test
