// The tap card layer against the kernel, in a network namespace of the test's
// own: which card Create takes, and what its configuration calls show on the
// interface.
#include "platform/tap_device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "support/net_namespace.h"
#include "support/tap_interfaces.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::interface_info;
using quorv::test::run_in_net_namespace;
using quorv::test::shell;

// Converts dotted text to a 32-bit address in network byte order, as inet_addr does; the tests
// pass these values straight to SetIP.
uint32_t addr(const char* dotted) { return inet_addr(dotted); }

class TapDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::can_use_tap_cards()) GTEST_SKIP() << "needs root, network namespaces and /dev/net/tun";
  }
};

TEST_F(TapDevice, TakesTheFirstFreeCardAndNeverABusyOne) {
  // Each body runs in a network namespace of its own, so tap numbering starts with no cards
  // present and the expected names are fixed.
  EXPECT_EQ(run_in_net_namespace([] {
              // Create takes the lowest free tapN: with none present the first card is tap0, and
              // while tap0 is held the second gets tap1.
              VirtualNetCard* first = VirtualNetCard::Create("velk_vnc");
              ASSERT_NE(first, nullptr);
              EXPECT_EQ(first->name(), "tap0");
              VirtualNetCard* second = VirtualNetCard::Create("velk_vnc");
              ASSERT_NE(second, nullptr);
              EXPECT_EQ(second->name(), "tap1") << "tap0 is held";
              VirtualNetCard::Release(first);
              EXPECT_FALSE(interface_info("tap0").exists) << "the interface goes with the card";
              // Once tap0 is released, its number is free again and is reused rather than counting
              // on from tap1.
              VirtualNetCard* again = VirtualNetCard::Create("velk_vnc");
              ASSERT_NE(again, nullptr);
              EXPECT_EQ(again->name(), "tap0");
              VirtualNetCard::Release(again);
              VirtualNetCard::Release(second);

              // Cards left persistent (or held by another program) are busy:
              // never attached to, never configured.
              for (int n = 0; n < 16; ++n)
                ASSERT_TRUE(shell("ip tuntap add dev tap" + std::to_string(n) + " mode tap"));
              // With tap0 to tap15 all persistent, Create finds no free card and returns null, so
              // it searches no further than tap15; the odd MTU on tap3 shows that no busy card was
              // reconfigured along the way.
              ASSERT_TRUE(shell("ip link set tap3 mtu 1400"));
              EXPECT_EQ(VirtualNetCard::Create("velk_vnc"), nullptr);
              EXPECT_EQ(interface_info("tap3").mtu, 1400);
              // Deleting tap7 frees the only name in that range, and Create takes exactly that
              // one.
              ASSERT_TRUE(shell("ip tuntap del dev tap7 mode tap"));
              VirtualNetCard* freed = VirtualNetCard::Create("velk_vnc");
              ASSERT_NE(freed, nullptr);
              EXPECT_EQ(freed->name(), "tap7");
              VirtualNetCard::Release(freed);
            }),
            0);
}

TEST_F(TapDevice, ConfigurationShowsOnTheInterface) {
  EXPECT_EQ(run_in_net_namespace([] {
              VirtualNetCard* card = VirtualNetCard::Create("velk_vnc");
              ASSERT_NE(card, nullptr);
              const std::string name = card->name();
              // IPv6 is disabled before the first bring-up, so the kernel never gives the card a
              // link-local address; inet6 is therefore expected to stay empty below.
              EXPECT_EQ(quorv::test::read_file("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6"), "1\n")
                  << "IPv6 is off before the card first comes up";

              // The unicast address is expected back from the interface as "02:00:0a:00:00:1f".
              const unsigned char mac[6] = {0x02, 0x00, 0x0a, 0x00, 0x00, 0x1f};
              EXPECT_TRUE(card->SetMac(mac));
              EXPECT_TRUE(card->SetIP(addr("172.0.0.6"), addr("255.0.0.0")));
              EXPECT_TRUE(card->SetMtu(1200));
              auto info = interface_info(name);
              EXPECT_EQ(info.mac, "02:00:0a:00:00:1f");
              EXPECT_EQ(info.mtu, 1200);
              EXPECT_TRUE(info.up);
              ASSERT_EQ(info.inet.size(), 1u);
              EXPECT_EQ(info.inet[0], (std::pair<std::string, int>("172.0.0.6", 8)));
              EXPECT_TRUE(info.inet6.empty());

              // Failures are reported, not answered as success.
              const unsigned char multicast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
              // A multicast address, an MTU of 70000 and a non-contiguous mask are each refused
              // with false, and the values set earlier stay in place.
              EXPECT_FALSE(card->SetMac(multicast));
              EXPECT_FALSE(card->SetMtu(70000));
              EXPECT_FALSE(card->SetIP(addr("172.0.0.6"), addr("255.0.255.0"))) << "not a contiguous mask";
              info = interface_info(name);
              EXPECT_EQ(info.mac, "02:00:0a:00:00:1f");
              EXPECT_EQ(info.mtu, 1200);
              EXPECT_TRUE(info.up) << "a failed setting still brings the card up again";

              VirtualNetCard::Release(card);
              EXPECT_FALSE(interface_info(name).exists);
            }),
            0);
}

TEST_F(TapDevice, ZeroAddressLeavesTheCardWithoutOne) {
  EXPECT_EQ(run_in_net_namespace([] {
              VirtualNetCard* card = VirtualNetCard::Create("velk_vnc");
              ASSERT_NE(card, nullptr);
              // SetIP(0, 0) still brings the card up, but it assigns no IPv4 address.
              EXPECT_TRUE(card->SetIP(0, 0));
              auto info = interface_info(card->name());
              EXPECT_TRUE(info.up);
              EXPECT_TRUE(info.inet.empty());
              // After Close the interface no longer exists, so flag changes fail and Write gives a
              // negative count; Release is still called on the closed card.
              card->Close();
              EXPECT_FALSE(card->SetFlag(0x1, 0)) << "the interface went with the descriptor";
              EXPECT_LT(card->Write("x", 1), 0);
              VirtualNetCard::Release(card);
            }),
            0);
}

}  // namespace
