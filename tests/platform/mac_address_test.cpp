/*
 * Checks how the platform layer picks the Ethernet interface whose address GetMacAddress reports.
 * The first test runs the pure choice over hand-built lists. The second runs the kernel listing in
 * a network namespace holding only virtual cards, and the third runs it on the real machine's
 * default-route card. The kernel tests compare the listing with what `ip -o link` prints, parsed
 * by ip_link_ether, and capture standard output to check the line GetMacAddress prints next to the
 * address it returns.
 */
#include "core/socket/mac_address.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/mac_address.h"
#include "support/child_process.h"
#include "support/net_namespace.h"

namespace {

using quorv::platform::EthernetInterface;
using quorv::test::run_program;
using quorv::test::shell;

// Formats the six bytes as lower-case, colon-separated hex, the form `ip` prints, so the two
// listings compare as plain strings. The 18 bytes hold 17 characters plus the terminator; for
// example {0x02,0,0,0,0,0x01} gives "02:00:00:00:00:01".
std::string mac_text(const std::array<unsigned char, 6>& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// Interface name -> Ethernet address as `ip -o link` shows them.
std::map<std::string, std::string> ip_link_ether() {
  std::map<std::string, std::string> out;
  std::istringstream lines(run_program({"ip", "-o", "link", "show"}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name, word;
    fields >> index >> name;
    // `ip -o` writes the name as "v1@v0:" for a paired link or "eth0:" otherwise; cutting at the
    // first '@' or ':' leaves the bare name, so "v1@v0:" becomes "v1".
    name = name.substr(0, name.find_first_of("@:"));
    while (fields >> word) {
      // Only lines holding a link/ether field get an entry, so loopback and tun cards, which show
      // other link types, stay out of the map; the address is the word after the marker.
      if (word == "link/ether" && fields >> word) out[name] = word;
    }
  }
  return out;
}

TEST(MacAddress, PrimaryInterfaceChoice) {
  // Cases differ by the last address byte; the leading 0x02 keeps every address non-zero unless
  // zero_mac clears it.
  auto item = [](const char* name, unsigned index, unsigned char last, bool physical, bool wireless, bool route) {
    EthernetInterface i;
    i.name = name;
    i.index = index;
    i.mac = {0x02, 0, 0, 0, 0, last};
    i.physical = physical;
    i.wireless = wireless;
    i.default_route = route;
    return i;
  };
  auto zero_mac = [](EthernetInterface i) {
    i.mac = {};
    return i;
  };
  // Taken together, the cases fix the order of choice: only physical cards with a non-zero address
  // qualify, wired beats wireless even against a default route, a default route beats a lower
  // index, and the lowest index decides last.
  struct {
    const char* what;
    std::vector<EthernetInterface> list;
    const char* chosen;  // nullptr: none qualifies
  } cases[] = {
      {"nothing", {}, nullptr},
      {"only virtual cards", {item("tap0", 2, 1, false, false, true), item("br0", 3, 2, false, false, false)}, nullptr},
      {"lowest index", {item("eth1", 5, 1, true, false, false), item("eth0", 2, 2, true, false, false)}, "eth0"},
      {"default route first", {item("eth0", 2, 1, true, false, false), item("eth1", 3, 2, true, false, true)}, "eth1"},
      {"wired before wireless",
       {item("wlan0", 2, 1, true, true, true), item("eth0", 4, 2, true, false, false)},
       "eth0"},
      {"wireless when alone",
       {item("wlan0", 2, 1, true, true, false), item("tap0", 1, 2, false, false, true)},
       "wlan0"},
      {"zero address skipped",
       {zero_mac(item("eth0", 2, 1, true, false, true)), item("eth1", 3, 1, true, false, false)},
       "eth1"},
  };
  for (const auto& c : cases) {
    const EthernetInterface* chosen = quorv::platform::primary_interface(c.list);
    if (c.chosen == nullptr) {
      EXPECT_EQ(chosen, nullptr) << c.what;
    } else {
      ASSERT_NE(chosen, nullptr) << c.what;
      EXPECT_EQ(chosen->name, c.chosen) << c.what;
    }
  }
}

// Tap cards, bridges and veth pairs are listed but never taken: the fallback address.
TEST(MacAddress, VirtualCardsGiveTheFallback) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  // The body runs in a network namespace of its own, so only loopback and the cards created below
  // are present and no host card can be chosen.
  int status = quorv::test::run_in_net_namespace([] {
    // Makes a veth pair, a bridge, a tap card and a tun card, plus a default route through v0, so
    // the one card with the route is still virtual and must be passed over.
    ASSERT_TRUE(
        shell("ip link add v0 type veth peer name v1 && ip link add br0 type bridge && "
              "ip tuntap add tap0 mode tap && ip tuntap add tun0 mode tun && "
              "ip addr add 10.200.5.1/24 dev v0 && ip link set v0 up && ip link set v1 up && "
              "ip route add default via 10.200.5.2 dev v0"));
    int error = -1;
    std::vector<EthernetInterface> list = quorv::platform::ethernet_interfaces(&error);
    EXPECT_EQ(error, 0);
    std::map<std::string, std::string> listed;
    for (const auto& i : list) {
      listed[i.name] = mac_text(i.mac);
      EXPECT_FALSE(i.physical) << i.name;
      // The route is detected on v0 even though no card qualifies, which keeps the route check
      // apart from the physical check.
      EXPECT_EQ(i.default_route, i.name == "v0") << i.name;
    }
    EXPECT_EQ(listed, ip_link_ether());  // tun0 and lo have no Ethernet address
    EXPECT_EQ(listed.count("tap0"), 1u);

    std::string mac;
    testing::internal::CaptureStdout();
    // With no qualifying card, GetMacAddress still answers true, prints the error code it met, and
    // hands back the fixed fallback address checked below.
    EXPECT_TRUE(GetMacAddress(mac));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GetMACAddress returned 0x00000013\n");  // ENODEV
    EXPECT_EQ(mac, "00:01:02:03:04:05");
  });
  EXPECT_EQ(status, 0) << "see the failures inside the namespace above";
}

// On this machine: the wired interface of the default route, when it is a device on a
// bus, as iproute2 and sysfs tell it.
TEST(MacAddress, MachineDefaultRouteInterface) {
  std::istringstream route(run_program({"ip", "-4", "route", "show", "default"}));
  std::string word, dev;
  while (route >> word) {
    if (word == "dev" && route >> dev) break;
  }
  if (dev.empty()) GTEST_SKIP() << "no default route";
  std::string sys = "/sys/class/net/" + dev;
  // A device link under /sys/class/net marks a card on a bus, and a wireless folder marks a
  // wireless one; only a wired bus card on the default route is tested, since the order above
  // surely picks it.
  if (::access((sys + "/device").c_str(), F_OK) != 0 || ::access((sys + "/wireless").c_str(), F_OK) == 0) {
    GTEST_SKIP() << dev << " is not a wired device on a bus";
  }
  auto ether = ip_link_ether();
  ASSERT_EQ(ether.count(dev), 1u);
  std::string mac;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(GetMacAddress(mac));
  // The printed line and the returned text must both carry the address `ip` shows for that card.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "This system's built-in MAC address is " + ether[dev] + ".\n");
  EXPECT_EQ(mac, ether[dev]);
}

}  // namespace
