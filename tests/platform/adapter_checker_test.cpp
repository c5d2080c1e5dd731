// The adapter check against iproute2 and ethtool, inside a network namespace
// with veth pairs (link up and down) and an ifb device (no link query).
#include "platform/adapter_checker.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/net_namespace.h"

namespace {

using quorv::test::ethtool_link;
using quorv::test::run_in_net_namespace;
using quorv::test::run_program;
using quorv::test::shell;
using quorv::test::wait_ethtool_link;

#define REQUIRE_NET_NAMESPACE_AND_ETHTOOL()                                                           \
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a network namespace"; \
  if (!quorv::test::have_program("ethtool")) GTEST_SKIP() << "needs ethtool"

// (interface, IPv4 address) as `ip -4 -o addr` lists them.
std::vector<std::pair<std::string, std::string>> ip_addresses() {
  std::istringstream lines(run_program({"ip", "-4", "-o", "addr", "show"}));
  std::vector<std::pair<std::string, std::string>> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name, family, cidr;
    fields >> index >> name >> family >> cidr;
    out.emplace_back(name, cidr.substr(0, cidr.find('/')));
  }
  return out;
}

TEST(AdapterChecker, AgreesWithIproute2AndEthtool) {
  REQUIRE_NET_NAMESPACE_AND_ETHTOOL();
  int status = run_in_net_namespace([] {
    // up0: peer up, link up. down0: peer down, link down. nolink0: an ifb
    // device, whose driver answers no link state.
    ASSERT_TRUE(
        shell("ip link add up0 type veth peer name up1 && ip addr add 10.201.0.1/24 dev up0 && "
              "ip link set up0 up && ip link set up1 up"));
    ASSERT_TRUE(
        shell("ip link add down0 type veth peer name down1 && ip addr add 10.201.1.1/24 dev down0 && "
              "ip link set down0 up"));
    ASSERT_TRUE(
        shell("ip link add nolink0 type ifb && ip addr add 10.201.2.1/24 dev nolink0 && "
              "ip link set nolink0 up"));
    wait_ethtool_link("up0", 1);

    auto listed = ip_addresses();
    ASSERT_EQ(listed.size(), 4u);  // lo and the three above
    int seen_up = 0, seen_down = 0, seen_unknown = 0;
    for (const auto& [name, address] : listed) {
      int expected = address == "127.0.0.1" ? -1 : ethtool_link(name);
      SCOPED_TRACE(name + " " + address);
      EXPECT_EQ(check_adapter_avaliable(address), expected);
      CAdapterChecker_Linux checker(address);
      EXPECT_EQ(checker.CheckAdapterAvaliable(), expected == 1);
      EXPECT_EQ(checker.LastResult(), expected);
      seen_up += expected == 1;
      seen_down += expected == 0 && address != "127.0.0.1";
      seen_unknown += expected == -1 && address != "127.0.0.1";
    }
    EXPECT_EQ(seen_up, 1);
    EXPECT_EQ(seen_down, 1);
    EXPECT_EQ(seen_unknown, 1);

    // No interface holds the address: unknown.
    EXPECT_EQ(check_adapter_avaliable("10.201.9.9"), -1);
    EXPECT_EQ(check_adapter_avaliable(""), -1);

    // The link follows the peer: down, then up again.
    ASSERT_TRUE(shell("ip link set up1 down"));
    wait_ethtool_link("up0", 0);
    EXPECT_EQ(check_adapter_avaliable("10.201.0.1"), 0);
    ASSERT_TRUE(shell("ip link set up1 up"));
    wait_ethtool_link("up0", 1);
    EXPECT_EQ(check_adapter_avaliable("10.201.0.1"), 1);
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
