// Who a remote peer is, for limits shared by source: the address part of a
// peer name, and the network that address belongs to. One source with many
// addresses (a /24 a flood rents, a host's IPv6 /64) counts as one network.
// Pure functions; any thread.
#pragma once

#include <string>

namespace quorv {

// The address of a peer name: "a.b.c.d:port" and "[v6]:port" lose the port
// and brackets, a bare address ("a.b.c.d", "v6") is kept as it is.
std::string SourceAddress(const std::string& peer);

// The network of `address` (a SourceAddress) to the prefix lengths given,
// as text ("10.1.2.0/24", "2001:db8:1:2::/64"); an address that parses as
// neither family is its own network, unchanged.
std::string SourceNetwork(const std::string& address, int ipv4_prefix_bits = 24, int ipv6_prefix_bits = 64);

}  // namespace quorv
