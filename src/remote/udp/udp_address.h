// Address texts of the UDP wrapper: "ip:port" split into its parts, and a
// dotted IPv4 text as a 32-bit address. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorv::udp {
constexpr size_t kAddressTextMax = 127;  // characters of "ip:port" looked at

// An IPv4 address in network byte order as dotted text.
std::string IpText(uint32_t ip_network_order);
}  // namespace quorv::udp

// Splits `addr` at its first ":" into `ip` (room for kAddressTextMax + 1
// bytes; always NUL-terminated, never written past) and `port`; no colon
// gives port 0. Only the first 127 characters are looked at. False (port 0)
// when the port text is not a decimal number up to 65535.
bool separate_ip_port(const char* addr, char* ip, unsigned& port);

// A strict dotted quad ("a.b.c.d", each 0-255, nothing else) as an address
// in network byte order; 0 for anything else.
unsigned address2ip(const char* ip);
