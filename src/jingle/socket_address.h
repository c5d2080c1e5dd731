// An IPv4 socket address: address (host order) and port, or a host name that
// has not been looked up yet. A value type; copies are independent, so it
// needs no locking. It never looks names up itself: callers resolve through
// the process's thread-safe resolver and store the result with SetResolvedIP.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace talk_base {

class SocketAddress {
 public:
  SocketAddress() = default;
  // A dotted IPv4 text becomes the address; any other text is kept as an
  // unresolved host name.
  SocketAddress(const std::string& hostname, int port);
  SocketAddress(uint32_t ip_host_order, int port);

  void Clear();
  // Neither a host name nor an address nor a port.
  bool IsNil() const;

  void SetIP(uint32_t ip_host_order);
  void SetIP(const std::string& hostname);
  // Keeps the host name and stores the address it resolved to.
  void SetResolvedIP(uint32_t ip_host_order);
  void SetPort(int port);

  const std::string& hostname() const { return hostname_; }
  uint32_t ip() const { return ip_; }
  uint16_t port() const { return port_; }

  // A host name without an address.
  bool IsUnresolved() const { return ip_ == 0 && !hostname_.empty() && !IsAnyText(hostname_); }
  bool IsAnyIP() const { return ip_ == 0 && !IsUnresolved(); }
  bool IsLoopbackIP() const { return (ip_ >> 24) == 127; }

  // "a.b.c.d" and "a.b.c.d:port" (the host name when unresolved).
  std::string IPAsString() const;
  std::string ToString() const;

  void ToSockAddr(sockaddr_in* sa) const;
  bool FromSockAddr(const sockaddr_in& sa);

  // Address and port equal (host names are not compared).
  bool operator==(const SocketAddress& o) const { return ip_ == o.ip_ && port_ == o.port_; }
  bool operator!=(const SocketAddress& o) const { return !(*this == o); }
  bool operator<(const SocketAddress& o) const { return ip_ != o.ip_ ? ip_ < o.ip_ : port_ < o.port_; }

  // Strict dotted-quad IPv4 text to a host-order address.
  static bool StringToIP(const std::string& text, uint32_t* ip_host_order);
  static std::string IPToString(uint32_t ip_host_order);

 private:
  static bool IsAnyText(const std::string& text) { return text == "0.0.0.0"; }

  std::string hostname_;
  uint32_t ip_ = 0;
  uint16_t port_ = 0;
};

}  // namespace talk_base
