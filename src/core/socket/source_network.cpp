/*
 * Turns a peer name into its bare address and masks that address down to a network prefix, parsing
 * and printing it with inet_pton and inet_ntop so either family comes back as canonical text.
 */
#include "core/socket/source_network.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>

namespace quorv {

namespace {

// Clears every bit of `bytes` past the first `bits`.
void KeepPrefix(unsigned char* bytes, size_t size, int bits) {
  bits = std::max(0, std::min(bits, static_cast<int>(size * 8)));
  for (size_t i = 0; i < size; ++i) {
    const int left = bits - static_cast<int>(i * 8);
    if (left >= 8) continue;
    bytes[i] = left <= 0 ? 0 : static_cast<unsigned char>(bytes[i] & (0xFF << (8 - left)));
  }
}

}  // namespace

std::string SourceAddress(const std::string& peer) {
  if (!peer.empty() && peer.front() == '[') {
    const size_t close = peer.find(']');
    // With no closing bracket, everything after the opening one is taken.
    return close == std::string::npos ? peer.substr(1) : peer.substr(1, close - 1);
  }
  const size_t colon = peer.find(':');
  // Two colons or more: a bare IPv6 address, no port.
  if (colon == std::string::npos || peer.find(':', colon + 1) != std::string::npos) return peer;
  return peer.substr(0, colon);
}

std::string SourceNetwork(const std::string& address, int ipv4_prefix_bits, int ipv6_prefix_bits) {
  unsigned char bytes[16];
  char text[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    KeepPrefix(bytes, 4, ipv4_prefix_bits);
    ::inet_ntop(AF_INET, bytes, text, sizeof text);
    // The suffix shows the clamped length, so 40 bits prints /32.
    return std::string(text) + "/" + std::to_string(std::max(0, std::min(ipv4_prefix_bits, 32)));
  }
  if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    KeepPrefix(bytes, 16, ipv6_prefix_bits);
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    return std::string(text) + "/" + std::to_string(std::max(0, std::min(ipv6_prefix_bits, 128)));
  }
  return address;
}

}  // namespace quorv
