// Socket helpers of the blocking stream library (namespace velk): the IPv4
// address value, descriptor wrappers, connect with a time-out and waits for
// readability or writability.
// Threading: free functions and plain values; safe on any thread.
#pragma once

#include <netinet/in.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace velk {

// An IPv4 socket address and its printable form.
class address {
 public:
  address();
  // `host` dotted or a name (resolved; unresolvable or empty: 0.0.0.0).
  address(const char* host, unsigned short port);
  // `ip` in host order.
  address(unsigned int ip, unsigned short port);
  // `ip` already in network order.
  void init(unsigned int ip, unsigned short port);

  operator sockaddr*() { return reinterpret_cast<sockaddr*>(&addr_); }
  operator const sockaddr*() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  // "a.b.c.d:port", kept in the object.
  operator char const*();
  std::string ip() const;
  unsigned short port() const { return ntohs(addr_.sin_port); }
  // The first address (network order) of a lookup of `name`; 0 when none.
  static unsigned int get_host_ip(const char* name);

 private:
  sockaddr_in addr_;
  char text_[32];
};

// A descriptor (not owned: closing is the caller's business, see destroy).
class socket {
 public:
  socket() = default;
  explicit socket(int fd) : fd_(fd) {}
  operator int() const { return fd_; }

 protected:
  int fd_ = -1;
};

// A new AF_INET stream socket.
class tcp_socket : public socket {
 public:
  tcp_socket();
};

namespace udp {
// A new AF_INET datagram socket.
class socket : public velk::socket {
 public:
  socket();
};
int recv_from(velk::socket s, void* buffer, int length, address& from);
int send_to(velk::socket s, const void* data, int length, const address& to);
}  // namespace udp

// Connects `s` to `a`, waiting at most `ms` (>= 0) milliseconds: 0 connected
// (the descriptor is blocking again), -2 time-out, -1 failure (errno tells).
int connect(socket s, const address& a, int ms);
// One wait of at most `ms` milliseconds: >0 ready, 0 time-out, -1 error.
int readable(int fd, int ms);
int writeable(int fd, int ms);

// Every IPv4 address of `name` from thread_dns_resolver::v_gethostbyname, in
// its order; empty when the name cannot be resolved. Thread-safe.
std::vector<in_addr> lookup_ipv4(const char* name);

int error();
std::string format_message(int code);

int recv(socket s, void* buffer, int length);
int send(socket s, const void* data, int length);
int bind(socket s, const address& a);
int noblock(socket s, bool on);
// shutdown() and close(); 0 or -1.
int destroy(socket s);
void output_debug_message(FILE* context, int level, const char* text);

}  // namespace velk
