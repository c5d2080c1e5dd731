/*
 * A blocking IPv4 TCP client. Open connects from the constructor and leaves fd_ at -1 on any
 * failure. Send loops until every byte is written. Every receive call is built on ReadSome, a
 * single poll-then-recv step, and repeats it against a steady-clock deadline until its own
 * condition holds, the peer closes or the time runs out.
 */
#include "support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace quorv::test {

namespace {

int MsLeft(std::chrono::steady_clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Clamped at zero: an expired deadline ends the loops, and poll given 0 returns at once.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

TcpClient::TcpClient(unsigned short port, const char* source) { Open("127.0.0.1", port, source); }

TcpClient::TcpClient(const std::string& host, unsigned short port) { Open(host.c_str(), port, nullptr); }

void TcpClient::Open(const char* host, unsigned short port, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  // Disables Nagle coalescing, so one-byte writes leave as separate segments.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TcpClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE in
    // the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  // An unconnected client fails even for empty input.
  return fd_ >= 0;
}

bool TcpClient::SendByteByByte(const std::string& bytes) {
  for (char c : bytes) {
    if (!Send(std::string(1, c))) return false;
  }
  return true;
}

bool TcpClient::ReadSome(std::string& out, int ms, bool& closed) {
  closed = false;
  if (fd_ < 0) {
    closed = true;
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  // Zero is a time-out and negative a poll error; both leave closed false.
  if (::poll(&p, 1, ms) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero bytes is the peer's orderly close, and negative a reset or error; either marks the
  // connection closed.
  if (n <= 0) {
    closed = true;
    return false;
  }
  out.append(buf, static_cast<size_t>(n));
  return true;
}

std::string TcpClient::Receive(size_t n, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string out;
  bool closed = false;
  while (out.size() < n && !closed && MsLeft(end) > 0) ReadSome(out, MsLeft(end), closed);
  return out;
}

std::string TcpClient::ReceiveUntil(const std::string& text, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string out;
  bool closed = false;
  while (out.find(text) == std::string::npos && !closed && MsLeft(end) > 0) ReadSome(out, MsLeft(end), closed);
  return out;
}

bool TcpClient::ReceiveNow(std::string& out) {
  bool closed = false;
  // With ms = 0 each poll only checks, so this drains what is already queued and stops at the
  // first empty poll or at the end of the stream.
  while (ReadSome(out, 0, closed)) {
  }
  return closed;
}

bool TcpClient::WaitClosed(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string dropped;
  bool closed = false;
  while (!closed && MsLeft(end) > 0) {
    ReadSome(dropped, MsLeft(end), closed);
    dropped.clear();
  }
  return closed;
}

std::string TcpClient::LocalName() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Empty when unconnected or when getsockname fails.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace quorv::test
