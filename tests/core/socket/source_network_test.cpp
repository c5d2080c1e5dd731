/*
 * Checks SourceAddress, which strips a port from a peer's text, and SourceNetwork, which masks an
 * address down to a prefix network in CIDR form. Both pass through text they cannot parse.
 */
#include "core/socket/source_network.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Bracketed IPv6 loses its brackets and port. A bare IPv6 address with several colons is kept
// whole, while one colon after a host name or IPv4 address marks a port.
TEST(SourceNetwork, PeerNamesLoseTheirPortOnly) {
  const struct {
    const char* peer;
    const char* address;
  } cases[] = {
      {"10.1.2.3:4000", "10.1.2.3"}, {"10.1.2.3", "10.1.2.3"},         {"[2001:db8::1]:80", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"}, {"::1", "::1"},                   {"", ""},
      {"[broken", "broken"},          {"host.example:22", "host.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorv::SourceAddress(c.peer), c.address) << c.peer;
}

TEST(SourceNetwork, AddressesFoldToTheirPrefix) {
  const struct {
    const char* address;
    int v4, v6;
    const char* network;
  } cases[] = {
      {"10.1.2.3", 24, 64, "10.1.2.0/24"},
      {"10.1.2.255", 24, 64, "10.1.2.0/24"},
      {"10.1.3.1", 24, 64, "10.1.3.0/24"},
      {"10.1.2.3", 32, 64, "10.1.2.3/32"},
      {"10.1.2.3", 20, 64, "10.1.0.0/20"},
      {"10.1.2.3", 0, 64, "0.0.0.0/0"},
      {"10.1.2.3", 99, 64, "10.1.2.3/32"},
      {"2001:db8:1:2:aa:bb:cc:dd", 24, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aa:bb:cc:dd", 24, 56, "2001:db8:1::/56"},
      {"not an address", 24, 64, "not an address"},
      {"", 24, 64, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quorv::SourceNetwork(c.address, c.v4, c.v6), c.network) << c.address;
}

// As shipped: IPv4 addresses fold to their /24, IPv6 ones to their /64.
TEST(SourceNetwork, TheDefaultPrefixesAreA24AndA64) {
  const struct {
    const char* address;
    const char* network;
  } cases[] = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"192.0.3.1", "192.0.3.0/24"},
      {"2001:db8:1:2:aa:bb:cc:dd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorv::SourceNetwork(c.address), c.network) << c.address;
}

}  // namespace
