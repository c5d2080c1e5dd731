/*
 * Holds an IPv4 address in host byte order with an optional hostname and a 16-bit port, converting
 * to and from sockaddr_in by swapping byte order.
 */
#include "jingle/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace talk_base {

SocketAddress::SocketAddress(const std::string& hostname, int port) {
  SetIP(hostname);
  SetPort(port);
}

SocketAddress::SocketAddress(uint32_t ip_host_order, int port) {
  SetIP(ip_host_order);
  SetPort(port);
}

void SocketAddress::Clear() {
  hostname_.clear();
  ip_ = 0;
  port_ = 0;
}

bool SocketAddress::IsNil() const { return hostname_.empty() && ip_ == 0 && port_ == 0; }

void SocketAddress::SetIP(uint32_t ip_host_order) {
  hostname_.clear();
  ip_ = ip_host_order;
}

void SocketAddress::SetIP(const std::string& hostname) {
  hostname_ = hostname;
  uint32_t ip = 0;
  ip_ = StringToIP(hostname, &ip) ? ip : 0;
}

// Unlike SetIP, the hostname is kept.
void SocketAddress::SetResolvedIP(uint32_t ip_host_order) { ip_ = ip_host_order; }

// Truncated to 16 bits: 70000 becomes 4464.
void SocketAddress::SetPort(int port) { port_ = static_cast<uint16_t>(port); }

std::string SocketAddress::IPAsString() const {
  if (IsUnresolved()) return hostname_;
  return IPToString(ip_);
}

std::string SocketAddress::ToString() const { return IPAsString() + ":" + std::to_string(port_); }

void SocketAddress::ToSockAddr(sockaddr_in* sa) const {
  std::memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port_);
  sa->sin_addr.s_addr = htonl(ip_);
}

bool SocketAddress::FromSockAddr(const sockaddr_in& sa) {
  // Any other family leaves the address unchanged.
  if (sa.sin_family != AF_INET) return false;
  SetIP(ntohl(sa.sin_addr.s_addr));
  SetPort(ntohs(sa.sin_port));
  return true;
}

bool SocketAddress::StringToIP(const std::string& text, uint32_t* ip_host_order) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  *ip_host_order = ntohl(addr.s_addr);
  return true;
}

std::string SocketAddress::IPToString(uint32_t ip_host_order) {
  in_addr addr{};
  addr.s_addr = htonl(ip_host_order);
  // Zeroed, so a failed conversion returns an empty string.
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

}  // namespace talk_base
