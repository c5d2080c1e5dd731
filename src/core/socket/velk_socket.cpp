/*
 * Wraps BSD socket calls for IPv4 in small values and free functions. address holds a sockaddr_in
 * in network order and converts to the sockaddr pointer those calls take, socket carries a raw
 * descriptor, and name lookups go through lookup_ipv4 and the thread DNS resolver. connect
 * switches the descriptor to non-blocking to bound its wait, then back to blocking. Readiness
 * waits go through PollOne with a deadline.
 */
#include "core/socket/velk_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <vector>

#include "core/base/poll_one.h"
#include "core/socket/dns_resolver.h"

namespace velk {

namespace {

// Network-order address of `host`: 0 for null or empty; dotted text as is;
// otherwise the first address of a lookup, 0 when it fails.
unsigned int name2inet(const char* host) {
  if (host == nullptr || *host == '\0') return 0;
  bool dotted = true;
  for (const char* p = host; *p; ++p) {
    // Any character other than a digit or a dot sends the text to a name lookup.
    if ((*p < '0' || *p > '9') && *p != '.') dotted = false;
  }
  if (dotted) return inet_addr(host);
  std::vector<in_addr> addrs = lookup_ipv4(host);
  return addrs.empty() ? 0 : addrs[0].s_addr;
}

// poll()'s answer for `fd` within `ms` (negative: no limit).
int wait_for(int fd, short events, int ms) {
  return PollOne(fd, events, ms < 0 ? Deadline::Never() : Deadline::After(static_cast<uint64_t>(ms)));
}

}  // namespace

address::address() { init(0, 0); }

address::address(const char* host, unsigned short port) { init(name2inet(host), port); }

address::address(unsigned int ip, unsigned short port) { init(htonl(ip), port); }

void address::init(unsigned int ip, unsigned short port) {
  // The struct is zeroed so sin_zero is clear, and the printable text stays empty until operator
  // char const* fills it.
  memset(&addr_, 0, sizeof addr_);
  addr_.sin_family = AF_INET;
  addr_.sin_port = htons(port);
  addr_.sin_addr.s_addr = ip;
  text_[0] = '\0';
}

address::operator char const*() {
  // Rewritten on each call; the returned pointer lives as long as the object and holds this text
  // until the next call.
  snprintf(text_, sizeof text_, "%s:%u", ip().c_str(), static_cast<unsigned>(port()));
  return text_;
}

std::string address::ip() const {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr_.sin_addr, buf, sizeof buf);
  return buf;
}

unsigned int address::get_host_ip(const char* name) {
  if (name == nullptr) return 0;
  std::vector<in_addr> addrs = lookup_ipv4(name);
  return addrs.empty() ? 0 : addrs[0].s_addr;
}

// SOCK_CLOEXEC keeps the descriptor out of exec'd children; a failed socket() leaves -1 as the
// descriptor.
tcp_socket::tcp_socket() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

namespace udp {

socket::socket() : velk::socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

int recv_from(velk::socket s, void* buffer, int length, address& from) {
  // recvfrom writes the sender into `from`'s sockaddr_in, and len caps the write at that size.
  socklen_t len = sizeof(sockaddr_in);
  return static_cast<int>(::recvfrom(s, buffer, static_cast<size_t>(length), 0, static_cast<sockaddr*>(from), &len));
}

int send_to(velk::socket s, const void* data, int length, const address& to) {
  return static_cast<int>(::sendto(s, data, static_cast<size_t>(length), MSG_NOSIGNAL, static_cast<const sockaddr*>(to),
                                   sizeof(sockaddr_in)));
}

}  // namespace udp

int connect(socket s, const address& a, int ms) {
  // Non-blocking, so the connect below returns EINPROGRESS instead of waiting out the kernel's own
  // time-out.
  if (noblock(s, true) != 0) {
    printf("set socket no block mode failed. code->%d \r\n", errno);
    return -1;
  }
  if (::connect(s, static_cast<const sockaddr*>(a), sizeof(sockaddr_in)) != 0) {
    if (errno != EINPROGRESS) return -1;
    // A negative ms becomes a zero wait.
    int r = wait_for(s, POLLOUT, ms < 0 ? 0 : ms);
    // On time-out and on failure the descriptor is left non-blocking.
    if (r == 0) return -2;
    if (r < 0) return -1;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Writability only says the attempt ended; SO_ERROR says whether it failed, and its value is
    // copied into errno for the caller.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return -1;
    if (so_error != 0) {
      errno = so_error;
      return -1;
    }
  }
  if (noblock(s, false) != 0) {
    printf("[libsocket] restore socket to blocking mode failed. code->%d \r\n", errno);
    return -1;
  }
  return 0;
}

int readable(int fd, int ms) { return wait_for(fd, POLLIN, ms); }

int writeable(int fd, int ms) { return wait_for(fd, POLLOUT, ms); }

std::vector<in_addr> lookup_ipv4(const char* name) {
  std::vector<in_addr> out;
  hostent* entry = thread_dns_resolver::v_gethostbyname(name);
  if (entry == nullptr) return out;
  for (char** a = entry->h_addr_list; *a != nullptr; ++a) {
    in_addr addr;
    memcpy(&addr, *a, sizeof addr);
    out.push_back(addr);
  }
  return out;
}

int error() { return errno; }

std::string format_message(int code) {
  char buf[256];
  // The GNU strerror_r returns a pointer, either into buf or to static text, and that text is
  // copied into the result.
  return strerror_r(code, buf, sizeof buf);
}

int recv(socket s, void* buffer, int length) {
  return static_cast<int>(::recv(s, buffer, static_cast<size_t>(length), 0));
}

int send(socket s, const void* data, int length) {
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
  return static_cast<int>(::send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int bind(socket s, const address& a) { return ::bind(s, static_cast<const sockaddr*>(a), sizeof(sockaddr_in)); }

int noblock(socket s, bool on) {
  int value = on ? 1 : 0;
  return ::ioctl(s, FIONBIO, &value);
}

int destroy(socket s) {
  ::shutdown(s, SHUT_RDWR);
  return ::close(s) == 0 ? 0 : -1;
}

void output_debug_message(FILE* context, int level, const char* text) {
  if (context == nullptr || text == nullptr) return;
  fputs(text, context);
  fflush(context);
}

}  // namespace velk
