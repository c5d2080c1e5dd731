// The address helpers of the UDP wrapper and the hole-punch datagram layout.
#include "remote/udp/udp_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "remote/udp/p2p_stune_msg.h"

namespace {

// Each case starts port at 99, so the expected values show that the helper always writes port: 0
// when the text has no port or the split fails. ip is expected to hold the text up to the first
// colon even when the call fails, as "host:1:2" gives "host".
TEST(UdpAddressTest, SplitsAtTheFirstColonWithinItsBuffer) {
  struct Case {
    const char* addr;
    const char* ip;
    unsigned port;
    bool ok;
  } cases[] = {
      {"10.0.0.1:4000", "10.0.0.1", 4000, true},
      {"10.0.0.1", "10.0.0.1", 0, true},
      {"host:1:2", "host", 0, false},
      {"10.0.0.1:", "10.0.0.1", 0, false},
      {"10.0.0.1:abc", "10.0.0.1", 0, false},
      {"10.0.0.1:65536", "10.0.0.1", 0, false},
      {"10.0.0.1:65535", "10.0.0.1", 65535, true},
      {":80", "", 80, true},
  };
  for (const Case& c : cases) {
    char ip[quorv::udp::kAddressTextMax + 1];
    unsigned port = 99;
    EXPECT_EQ(separate_ip_port(c.addr, ip, port), c.ok) << c.addr;
    EXPECT_STREQ(ip, c.ip) << c.addr;
    EXPECT_EQ(port, c.port) << c.addr;
  }
  // A text longer than 127 characters: only its start is looked at.
  std::string long_text(300, 'a');
  // The buffer has one slot past the text and its terminator, holding '#'; an unchanged '#' proves
  // the helper writes at most kAddressTextMax characters plus the terminator.
  char ip[quorv::udp::kAddressTextMax + 2];
  ip[quorv::udp::kAddressTextMax + 1] = '#';
  unsigned port = 0;
  EXPECT_TRUE(separate_ip_port(long_text.c_str(), ip, port));
  EXPECT_EQ(std::string(ip).size(), quorv::udp::kAddressTextMax);
  EXPECT_EQ(ip[quorv::udp::kAddressTextMax + 1], '#');
}

TEST(UdpAddressTest, OnlyAStrictDottedQuadIsAnAddress) {
  EXPECT_EQ(address2ip("192.168.1.2"), htonl(0xC0A80102u));
  EXPECT_EQ(address2ip("0.0.0.0"), 0u);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", "1..2.3", "-1.2.3.4"}) {
    EXPECT_EQ(address2ip(bad), 0u) << bad;
  }
  EXPECT_EQ(address2ip(nullptr), 0u);
}

TEST(UdpAddressTest, PunchDatagramFieldsSitAtTheirOffsets) {
  // Each field after the 16-byte text occupies 4 bytes, ip and port alike.
  EXPECT_EQ(offsetof(P2P_STUNE_MSG2, text), 4u);
  EXPECT_EQ(offsetof(P2P_STUNE_MSG2, local_ip), 20u);
  EXPECT_EQ(offsetof(P2P_STUNE_MSG2, local_port), 24u);
  EXPECT_EQ(offsetof(P2P_STUNE_MSG2, public_ip), 28u);
  EXPECT_EQ(offsetof(P2P_STUNE_MSG2, public_port), 32u);
  EXPECT_EQ(offsetof(P2P_STUNE_MSG2, tcp_ip), 36u);
  EXPECT_EQ(offsetof(P2P_STUNE_MSG2, tcp_port), 40u);
  EXPECT_EQ(sizeof(quorv::udp::kPunchText), 16u);
}

}  // namespace
