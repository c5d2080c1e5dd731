/*
 * Finds which local IPv4 address faces a server. Candidates come from the interface list or,
 * failing that, from resolving the host's own name; detect_with gathers them and then runs a
 * probe: a non-blocking TCP connection whose local end the kernel picks (DetectLocalIP), or a
 * connected UDP socket that sends nothing (DetectLocalIP2). The probe's answer is taken unless it
 * is loopback or the probe fails, when the first candidate is used. Each socket is held by a
 * Socket wrapper so every early return closes it, and name lookups go through the thread-local
 * resolver.
 */
#include "core/socket/local_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base/poll_one.h"
#include "core/socket/dns_resolver.h"
#include "platform/interface_list.h"

namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr size_t kAddressTextLimit = 127;

std::string dotted(in_addr a) {
  char text[INET_ADDRSTRLEN];
  // Falls back to "<NULL>" when inet_ntop fails, the same text test_connection stores when
  // getsockname fails.
  return inet_ntop(AF_INET, &a, text, sizeof text) != nullptr ? text : "<NULL>";
}

// Closes the descriptor on every path.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  // A negative descriptor from a failed socket() is never closed, so callers build the wrapper
  // first and check fd() afterwards.
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is writable or `ms` ran out (ULONG_MAX: no limit).
bool wait_writable(int fd, unsigned long ms) {
  short revents = 0;
  // ULONG_MAX waits without limit; any other value becomes a deadline that many milliseconds
  // ahead.
  Deadline deadline = ms == ULONG_MAX ? Deadline::Never() : Deadline::After(ms);
  // POLLERR and POLLHUP count as ready too, so a refused connection also answers true here and the
  // caller must read SO_ERROR.
  return PollOne(fd, POLLOUT, deadline, &revents) > 0 && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

}  // namespace

bool test_connection(const sockaddr_in& local, const sockaddr_in& server, unsigned long ms, std::string& ip) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  // Binding first fixes the local address when one is given; INADDR_ANY with port 0 leaves both
  // the address and the port to the kernel.
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return false;
  int flags = ::fcntl(s.fd(), F_GETFL);
  // Non-blocking so that connect returns EINPROGRESS at once and the wait is bounded by ms rather
  // than by the system's own connect time-out.
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!wait_writable(s.fd(), ms)) return false;
    // Writable also means "failed": only a clear socket error is a connection.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
    ip = "<NULL>";
  } else {
    ip = dotted(mine.sin_addr);
  }
  return true;
}

bool test_connection(const char* local_ip, const char* server, int port, std::string& ip) {
  if (server == nullptr) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = local_ip != nullptr ? inet_addr(local_ip) : htonl(INADDR_ANY);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<unsigned short>(port));
  // A dotted server gets a single attempt; only a text inet_pton rejects is looked up by name.
  if (inet_pton(AF_INET, server, &remote.sin_addr) == 1) {
    return test_connection(local, remote, kTestConnectTimeoutMs, ip);
  }
  hostent* entry = thread_dns_resolver::v_gethostbyname(server);
  if (entry == nullptr) return false;
  // Addresses are tried in resolver order from the same local address; failed attempts leave ip
  // unchanged and the first success returns at once.
  for (char** a = entry->h_addr_list; *a != nullptr; ++a) {
    std::memcpy(&remote.sin_addr, *a, sizeof remote.sin_addr);
    if (test_connection(local, remote, kTestConnectTimeoutMs, ip)) return true;
  }
  return false;
}

bool DetectLocalIPByIOCtrl(std::list<std::string>& list, bool skip_loopback) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) {
    std::printf("socket screwup\n");
    return false;
  }
  std::vector<quorv::platform::InterfaceAddress> interfaces;
  if (!quorv::platform::ReadInterfaceList(s.fd(), interfaces)) {
    std::printf("SIOCGIFCONF screwed up\n");
    return false;
  }
  for (const auto& interface : interfaces) {
    if (!interface.has_address) continue;
    std::string text = dotted(interface.address);
    if (skip_loopback && text == kLoopback) continue;
    list.push_back(text);
  }
  return true;
}

bool DetectLocalIPByGetHostName(std::list<std::string>& list, bool skip_loopback) {
  char name[64] = {};
  // One byte less than the buffer is passed, so the zero-filled last byte keeps the name
  // terminated even when gethostname cuts it.
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  hostent* entry = thread_dns_resolver::v_gethostbyname(name);
  if (entry == nullptr) return false;
  for (char** a = entry->h_addr_list; *a != nullptr; ++a) {
    in_addr addr;
    std::memcpy(&addr, *a, sizeof addr);
    std::string text = dotted(addr);
    if (skip_loopback && text == kLoopback) continue;
    list.push_back(text);
  }
  return true;
}

namespace {

// The candidates, then the local address `probe` finds: "127.0.0.1" becomes
// the first candidate, and so does the answer when the probe fails.
template <class Probe>
bool detect_with(std::string& ip, Probe probe) {
  std::list<std::string> candidates;
  // The host-name fallback runs only when the interface list cannot be read or holds no
  // non-loopback address; clear() makes it start from an empty list.
  if (!DetectLocalIPByIOCtrl(candidates, true) || candidates.empty()) {
    candidates.clear();
    if (!DetectLocalIPByGetHostName(candidates, true) || candidates.empty()) return false;
  }
  if (probe(ip)) {
    if (ip == kLoopback) ip = candidates.front();
  } else {
    std::printf("test connect server failed, return first ip\n");
    ip = candidates.front();
  }
  return true;
}

// local_address_toward for a dotted server or, for a name, its first address.
bool udp_local_address(const std::string& server, unsigned short port, std::string& ip) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (inet_pton(AF_INET, server.c_str(), &remote.sin_addr) != 1) {
    hostent* entry = thread_dns_resolver::v_gethostbyname(server.c_str());
    // Only the first resolved address is used here, unlike the TCP probe, which tries each in
    // turn.
    if (entry == nullptr || entry->h_addr_list[0] == nullptr) return false;
    std::memcpy(&remote.sin_addr, entry->h_addr_list[0], sizeof remote.sin_addr);
  }
  in_addr local;
  if (!local_address_toward(remote, local)) return false;
  ip = dotted(local);
  return true;
}

}  // namespace

bool local_address_toward(const sockaddr_in& server, in_addr& local) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  // Connecting a datagram socket only fixes its peer and route; the kernel assigns the local
  // address at that point, which getsockname then reads.
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return false;
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) return false;
  local = mine.sin_addr;
  return true;
}

bool on_link_of(in_addr local, in_addr peer) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool on_link = false;
  // Stops at the first interface holding `local`; entries without an address or netmask, non-IPv4
  // ones and those that are down are skipped.
  for (const ifaddrs* i = list; i != nullptr && !on_link; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    const in_addr mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr;
    if (address.s_addr != local.s_addr) continue;
    on_link = (peer.s_addr & mask.s_addr) == (address.s_addr & mask.s_addr);
  }
  ::freeifaddrs(list);
  return on_link;
}

bool DetectLocalIP(std::string& ip, const std::string& server, unsigned short port) {
  return detect_with(ip, [&](std::string& found) { return test_connection("0.0.0.0", server.c_str(), port, found); });
}

bool DetectLocalIP2(std::string& ip, const std::string& address) {
  std::string text = address.substr(0, kAddressTextLimit);
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  int port = std::atoi(text.c_str() + colon + 1);
  const std::string server = text.substr(0, colon);
  return detect_with(
      ip, [&](std::string& found) { return udp_local_address(server, static_cast<unsigned short>(port), found); });
}

bool DetectLocalIP2(std::string& ip, const std::string& address, const std::string& /*command*/) {
  // The command is not run: a configurable shell command is a way to run
  // anything as the service.
  return DetectLocalIP2(ip, address);
}
