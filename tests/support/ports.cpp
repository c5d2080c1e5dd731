/*
 * Loopback socket helpers. One finds a free port by binding port 0 and reading back what the
 * kernel chose. One polls a port with connect attempts until it answers. One builds a connected
 * client and server pair through a throwaway listener. Each closes every descriptor it opens,
 * apart from the pair it hands back.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorv::test {

int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from value-initialisation, so bind picks an ephemeral port and getsockname
  // reports it.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  // The socket is closed before returning, so the port is no longer held by this process when the
  // caller uses it.
  return port;
}

bool wait_for_port(unsigned short port, int timeout_ms, const char* host) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // A host that is not dotted IPv4 can never connect, so the wait ends at once instead of
    // running to the deadline.
    if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) {
      ::close(fd);
      return false;
    }
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    // Waits 20 ms between attempts; the default 10000 ms allows roughly 500 tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool tcp_loopback_pair(int fds[2]) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int client = -1;
  int server = -1;
  // The listener binds port 0 too, and getsockname fills addr with the chosen port, so the client
  // connects to exactly that listener.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ::close(listener);
  if (server < 0) {
    if (client >= 0) ::close(client);
    return false;
  }
  fds[0] = client;
  fds[1] = server;
  return true;
}

}  // namespace quorv::test
