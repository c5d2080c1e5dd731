// UPNPNAT against a real gateway: miniupnpd in network namespaces this test
// creates and deletes. A "gateway" namespace holds the inside link (to the
// client's namespace) and the outside link; the test thread enters the
// client's namespace for the search and the mapping requests, and checks the
// gateway's table with miniupnpc's upnpc. No traffic leaves the namespaces:
// they have no link to the host's network.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/socket/zk_socket.h"
#include "protocol/upnp/upnp_nat.h"
#include "support/child_process.h"
#include "support/namespace_lab.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::EnterNamespace;
using quorv::test::NamespaceLab;
using quorv::test::run_program;
using quorv::test::TempDir;
using quorv::test::write_file;

constexpr const char* kGatewayInside = "10.77.0.1";
constexpr const char* kClientAddress = "10.77.0.2";
// miniupnpd refuses to map for an outside address of a private or reserved
// range, so the outside link gets a public one; it is linked to nothing.
constexpr const char* kGatewayOutside = "11.0.0.1";
constexpr unsigned short kGatewayHttpPort = 5555;

bool RunOk(const std::vector<std::string>& argv) { return run_program(argv).rfind("<", 0) != 0; }

// The gateway's and the client's namespaces: an inside link between them and
// an outside link that ends in the gateway itself.
class GatewayLab {
 public:
  GatewayLab() {
    if (lab_.Add("gw").empty() || lab_.Add("cl").empty()) return;
    made_ = true;
    ok_ = lab_.Link(gateway(), std::string(kGatewayInside) + "/24", client(), std::string(kClientAddress) + "/24",
                    &inside_) &&
          lab_.Link(gateway(), std::string(kGatewayOutside) + "/24", gateway(), "", &outside_) &&
          // The search goes to the multicast group: route it to the gateway.
          lab_.Route(client(), "default", kGatewayInside);
  }
  bool namespaces_made() const { return made_; }
  bool ok() const { return ok_; }
  std::string gateway() const { return lab_.Name("gw"); }
  std::string client() const { return lab_.Name("cl"); }
  const std::string& inside() const { return inside_; }
  const std::string& outside() const { return outside_; }

 private:
  NamespaceLab lab_{"qvupnp"};
  std::string inside_, outside_;
  bool made_ = false;
  bool ok_ = false;
};


// The gateway's mapping table as upnpc lists it.
std::string ListMappings(const std::string& description_url) {
  return run_program({"upnpc", "-u", description_url, "-l"}, 20000);
}

TEST(UpnpGatewayTest, MapsAndUnmapsOnMiniupnpdBesideAnSsdpDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  GatewayLab lab;
  if (!lab.namespaces_made()) GTEST_SKIP() << "ip netns is not available here";
  ASSERT_TRUE(lab.ok()) << "could not set up the links";

  TempDir dir;
  // The tables and chains miniupnpd's nftables back end writes its rules into.
  ASSERT_TRUE(write_file(dir.file("rules.nft"),
                         "table inet filter {\n"
                         "  chain forward { type filter hook forward priority 0; policy accept; jump forwardUPnP; }\n"
                         "  chain forwardUPnP { }\n"
                         "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump UPnP; }\n"
                         "  chain postrouting { type nat hook postrouting priority 100; policy accept; "
                         "jump UPnP-Postrouting; }\n"
                         "  chain UPnP { }\n"
                         "  chain UPnP-Postrouting { }\n"
                         "}\n"));
  ASSERT_TRUE(RunOk({"ip", "netns", "exec", lab.gateway(), "nft", "-f", dir.file("rules.nft")}));
  ASSERT_TRUE(write_file(dir.file("miniupnpd.conf"), "ext_ifname=" + lab.outside() + "\n" +
                                                         "listening_ip=" + lab.inside() + "\n" +
                                                         "port=" + std::to_string(kGatewayHttpPort) +
                                                         "\n"
                                                         "enable_natpmp=no\n"
                                                         "enable_upnp=yes\n"
                                                         "secure_mode=no\n"
                                                         "force_igd_desc_v1=yes\n"
                                                         "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                                         "upnp_table_name=filter\n"
                                                         "upnp_nat_table_name=filter\n"
                                                         "upnp_forward_chain=forwardUPnP\n"
                                                         "upnp_nat_chain=UPnP\n"
                                                         "upnp_nat_postrouting_chain=UPnP-Postrouting\n"
                                                         "allow 1024-65535 10.77.0.0/24 1024-65535\n"
                                                         "deny 0-65535 0.0.0.0/0 0-65535\n"));
  ChildProcess gatewayd({"ip", "netns", "exec", lab.gateway(), "miniupnpd", "-f", dir.file("miniupnpd.conf"), "-d",
                         "-4", "-P", dir.file("miniupnpd.pid")});
  ASSERT_TRUE(gatewayd.running());

  EnterNamespace in_client(lab.client());
  ASSERT_TRUE(in_client.entered());
  ASSERT_TRUE(quorv::test::wait_for_port(kGatewayHttpPort, 15000, kGatewayInside)) << "miniupnpd did not start";

  // An SSDP daemon of this host holds port 1900 on every address.
  CZKSocket ssdp_daemon;
  ASSERT_TRUE(ssdp_daemon.Create(1900, SOCK_DGRAM));

  UPNPNAT nat;
  nat.init(5, 1);
  ASSERT_TRUE(nat.discovery()) << nat.last_error();
  const std::string gateway_url = "http://" + std::string(kGatewayInside) + ":" + std::to_string(kGatewayHttpPort);
  EXPECT_EQ(nat.description_url(), gateway_url + "/rootDesc.xml");
  EXPECT_EQ(nat.service_type(), "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_EQ(nat.control_url(), gateway_url + "/ctl/IPConn");

  const std::regex mapping("UDP +40000->10\\.77\\.0\\.2:40001 +'zkremote'");
  ASSERT_TRUE(nat.add_port_mapping("zkremote", kClientAddress, 40000, 40001, "UDP")) << nat.last_error();
  EXPECT_EQ(nat.status(), UPNPNAT::STATUS_MAPPING_ADDED);
  std::string listed = ListMappings(nat.description_url());
  EXPECT_TRUE(std::regex_search(listed, mapping)) << listed;

  ASSERT_TRUE(nat.del_port_mapping("zkremote", kClientAddress, 40000, 40001, "UDP")) << nat.last_error();
  EXPECT_EQ(nat.status(), UPNPNAT::STATUS_MAPPING_DELETED);
  listed = ListMappings(nat.description_url());
  EXPECT_NE(listed.find("ExternalIPAddress"), std::string::npos) << listed;  // upnpc did reach the gateway
  EXPECT_FALSE(std::regex_search(listed, mapping)) << listed;

  // The gateway's permission rules refuse ports below 1024.
  EXPECT_FALSE(nat.add_port_mapping("zkremote", kClientAddress, 80, 80, "TCP"));
  EXPECT_EQ(nat.status(), UPNPNAT::STATUS_FAILED);
  EXPECT_EQ(nat.last_error(), "Fail to add port mapping (zkremote/TCP)\n");
}

}  // namespace
