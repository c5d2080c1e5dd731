// UPNPNAT against the Python gateway stand-in (tests/peers/upnp_gateway.py)
// on 127.0.0.1: the description forms a real gateway may serve, the failure
// texts, the exact SSDP and SOAP texts, and replies that stop short.
#include "protocol/upnp/upnp_nat.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/hex.h"
#include "support/net_namespace.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::python_peer;

constexpr int kPeerWaitMs = 20000;

// One stand-in gateway; the UPNPNAT it makes searches it instead of the
// multicast group.
struct Gateway {
  explicit Gateway(std::vector<std::string> args) : child(python_peer("upnp_gateway.py", args)) {
    std::string ready = child.wait_for("READY ", kPeerWaitMs);
    unsigned udp = 0, http = 0;
    if (sscanf(ready.c_str(), "%u %u", &udp, &http) == 2) {
      udp_port = static_cast<unsigned short>(udp);
      http_port = static_cast<unsigned short>(http);
    }
  }
  void aim(UPNPNAT& nat, int timeout_s) const {
    nat.init(timeout_s, 1);
    nat.set_search_address("127.0.0.1", udp_port);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port) + path; }
  // The next line the peer printed with this prefix, without the prefix.
  std::string next(const std::string& prefix) { return child.wait_for(prefix, kPeerWaitMs); }

  ChildProcess child;
  unsigned short udp_port = 0;
  unsigned short http_port = 0;
};

TEST(UpnpNatTest, ParseUrlSplitsHostPortAndPath) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    unsigned short port;
    const char* path;
  };
  const Case cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", true, "192.168.1.1", 5000, "/rootDesc.xml"},
      {"http://192.168.1.1/ctl/IPConn", true, "192.168.1.1", 80, "/ctl/IPConn"},
      {"HTTP://10.0.0.138:49152/", true, "10.0.0.138", 49152, "/"},
      {"http://10.0.0.1:8080/a:b/c", true, "10.0.0.1", 8080, "/a:b/c"},
      {"192.168.1.1:5000/rootDesc.xml", false, "", 0, ""},
      {"http://192.168.1.1:5000", false, "", 0, ""},
      {"http://192.168.1.1", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    std::string host = "unset";
    std::string path = "unset";
    unsigned short port = 1;
    ASSERT_EQ(parseUrl(c.url, host, &port, path), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
  std::string host, path;
  EXPECT_FALSE(parseUrl(nullptr, host, nullptr, path));
}

TEST(UpnpNatTest, DiscoveryFindsTheControlAddressOfEveryDescriptionForm) {
  struct Case {
    const char* variant;
    const char* control_path;  // on the stand-in's own port
    const char* service;
  };
  const char* ip = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const char* ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  const Case cases[] = {
      {"relative", "/ctl/IPConn", ip},  // base ends in "/", control starts with one: one "/" joins them
      {"noslash", "/ctl/IPConn", ip},   // neither has one: one is put between
      {"absolute", "/abs/IPConn", ip},  // an absolute control address is used as it is
      {"nobase", "/ctl/IPConn", ip},    // no URLBase: scheme, host and port of the description URL
      {"ppp", "/ctl/PPPConn", ppp},     // WANPPPConnection after WANIPConnection wins
      {"ipother", "/ctl/IPConn", ip},   // a later service of another type changes nothing
      {"case", "/ctl/IPConn", ip},      // element names in other letter cases, padded texts
      {"decoy", "/ctl/IPConn", ip},     // a first answer from a device that is no gateway
  };
  for (const Case& c : cases) {
    Gateway gateway({c.variant});
    ASSERT_NE(gateway.udp_port, 0) << c.variant;
    UPNPNAT nat;
    gateway.aim(nat, 5);
    ASSERT_TRUE(nat.discovery()) << c.variant << ": " << nat.last_error();
    EXPECT_EQ(nat.status(), UPNPNAT::STATUS_CONTROL_KNOWN) << c.variant;
    EXPECT_EQ(nat.control_url(), gateway.url(c.control_path)) << c.variant;
    EXPECT_EQ(nat.service_type(), c.service) << c.variant;
    EXPECT_EQ(nat.description().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.variant;
  }
  // The base URL keeps the URLBase's host and port even when the control
  // address is absolute, and loses its trailing "/".
  Gateway gateway({"absolute"});
  UPNPNAT nat;
  gateway.aim(nat, 5);
  ASSERT_TRUE(nat.discovery()) << nat.last_error();
  EXPECT_EQ(nat.base_url(), "http://127.0.0.1:9");
}

TEST(UpnpNatTest, DescriptionFailuresNameTheStepThatFailed) {
  struct Case {
    const char* variant;
    const char* error;
  };
  const Case cases[] = {
      {"noigd", "Fail to find device \"urn:schemas-upnp-org:device:InternetGatewayDevice:1 \"\n"},
      {"nowan", "Fail to find device \"urn:schemas-upnp-org:device:WANDevice:1 \"\n"},
      {"noservice", "can't find  \" SERVICE_WANIP \" or \" SERVICE_WANPPP \" service.\n"},
      {"notxml", "The device descripe XML file is not a valid XML file. Cann't find root element.\n"},
      // An endless body is cut at the size bound and then fails to parse.
      {"huge", "The device descripe XML file is not a valid XML file. Cann't find root element.\n"},
      // Nesting that overflowed the stack inside the XML reader, and a cut
      // character that made it read past the text: both refused.
      {"deep", "The device descripe XML file is not a valid XML file. Cann't find root element.\n"},
      {"cututf8", "The device descripe XML file is not a valid XML file. Cann't find root element.\n"},
  };
  // A search whose description fails keeps listening for other gateways until
  // its time is up, so each case lasts its whole search time: they run side by
  // side, each with its own gateway.
  constexpr size_t kCases = std::size(cases);
  std::vector<std::unique_ptr<Gateway>> gateways;
  for (const Case& c : cases) {
    gateways.push_back(std::make_unique<Gateway>(std::vector<std::string>{c.variant}));
    ASSERT_NE(gateways.back()->udp_port, 0) << c.variant;
  }
  struct Outcome {
    bool found = true;
    int status = 0;
    std::string error;
    size_t description_size = 0;
  };
  std::vector<Outcome> outcomes(kCases);
  std::vector<std::thread> searches;
  for (size_t i = 0; i < kCases; ++i) {
    searches.emplace_back([&gateway = *gateways[i], &outcome = outcomes[i]] {
      UPNPNAT nat;
      gateway.aim(nat, 5);
      outcome.found = nat.discovery();
      outcome.status = nat.status();
      outcome.error = nat.last_error();
      outcome.description_size = nat.description().size();
    });
  }
  for (std::thread& search : searches) search.join();
  for (size_t i = 0; i < kCases; ++i) {
    const char* variant = cases[i].variant;
    EXPECT_FALSE(outcomes[i].found) << variant;
    EXPECT_EQ(outcomes[i].status, UPNPNAT::STATUS_FAILED) << variant;
    EXPECT_EQ(outcomes[i].error, cases[i].error) << variant;
    EXPECT_LE(outcomes[i].description_size, kUpnpMaxReplyBytes) << variant;
  }
}

// Any host on the LAN may answer a search: a LOCATION off the link the
// search went out on is no gateway's and is never fetched.
TEST(UpnpNatTest, AnswersNamingAnOffLinkDescriptionAreIgnored) {
  Gateway gateway({"offlink"});
  ASSERT_NE(gateway.udp_port, 0);
  UPNPNAT nat;
  gateway.aim(nat, 2);
  EXPECT_FALSE(nat.discovery());
  EXPECT_EQ(nat.status(), UPNPNAT::STATUS_FAILED);
  EXPECT_EQ(nat.last_error(), "No UPnP gateway answered the search.\n");
  EXPECT_EQ(nat.description_url(), "");
}

// An answer must also come from the link the search went out on: in a
// namespace whose search goes out on a link of its own (10.88.0.1/24), the same
// gateway is found when it answers from that link and ignored when its
// answer comes from 127.0.0.1.
TEST(UpnpNatTest, AnswersFromOffTheSearchedLinkAreIgnored) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  int status = quorv::test::run_in_net_namespace([] {
    ASSERT_TRUE(
        quorv::test::shell("ip link add d0 type veth peer name d1 && ip addr add 10.88.0.1/24 dev d0 && ip link set d0 "
                           "up && ip link set d1 up"));
    for (bool from_loopback : {false, true}) {
      SCOPED_TRACE(from_loopback ? "answer from 127.0.0.1" : "answer from the link");
      std::vector<std::string> args = {"relative", "--host", "10.88.0.1"};
      if (from_loopback) args.insert(args.end(), {"--answer-from", "127.0.0.1"});
      Gateway gateway(args);
      ASSERT_NE(gateway.udp_port, 0);
      UPNPNAT nat;
      nat.init(2, 1);
      nat.set_search_address("10.88.0.1", gateway.udp_port);
      EXPECT_EQ(nat.discovery(), !from_loopback) << nat.last_error();
      if (from_loopback) {
        EXPECT_EQ(nat.last_error(), "No UPnP gateway answered the search.\n");
      }
    }
  });
  EXPECT_EQ(status, 0) << "see the failures inside the namespace above";
}

TEST(UpnpNatTest, SearchSendsTheEightTargetsInOrderAndGivesUpWhenNobodyAnswers) {
  Gateway gateway({"silent"});
  ASSERT_NE(gateway.udp_port, 0);
  UPNPNAT nat;
  gateway.aim(nat, 5);
  EXPECT_FALSE(nat.discovery());
  EXPECT_EQ(nat.status(), UPNPNAT::STATUS_FAILED);
  EXPECT_EQ(nat.last_error(), "No UPnP gateway answered the search.\n");

  const char* targets[] = {
      "ssdp:all",
      "upnp:rootdevice",
      "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
      "urn:schemas-upnp-org:service:WANIPConnection:1",
      "urn:schemas-upnp-org:device:WANConnectionDevice:1",
      "urn:schemas-upnp-org:device:WANDevice:1",
      "urn:schemas-upnp-org:service:Layer3Forwarding:1",
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
  };
  for (const char* target : targets) {
    std::string expected = std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n") +
                           "MAN: \"ssdp:discover\"\r\nMX: 3\r\nST: " + target + "\r\n\r\n";
    EXPECT_EQ(quorv::test::from_hex(gateway.next("SEARCH ")), expected);
  }
}

TEST(UpnpNatTest, MappingRequestsCarryTheExactSoapTexts) {
  Gateway gateway({"relative"});
  ASSERT_NE(gateway.udp_port, 0);
  UPNPNAT nat;
  gateway.aim(nat, 5);
  ASSERT_TRUE(nat.discovery()) << nat.last_error();

  const std::string port = std::to_string(gateway.http_port);
  const std::string envelope_open =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
      "<s:Body>\r\n";
  const std::string envelope_close = "</s:Body>\r\n</s:Envelope>\r\n";
  auto request = [&](const std::string& action, const std::string& body) {
    return "POST /ctl/IPConn HTTP/1.1\r\nHOST: 127.0.0.1:" + port +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " + std::to_string(body.size()) +
           " \r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#" + action + "\"\r\n\r\n" + body;
  };

  ASSERT_TRUE(nat.add_port_mapping("zkremote", "192.168.1.20", 40000, 40001, "UDP")) << nat.last_error();
  EXPECT_EQ(nat.status(), UPNPNAT::STATUS_MAPPING_ADDED);
  std::string add_body = envelope_open +
                         "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
                         "<NewRemoteHost></NewRemoteHost>\r\n"
                         "<NewExternalPort>40000</NewExternalPort>\r\n"
                         "<NewProtocol>UDP</NewProtocol>\r\n"
                         "<NewInternalPort>40001</NewInternalPort>\r\n"
                         "<NewInternalClient>192.168.1.20</NewInternalClient>\r\n"
                         "<NewEnabled>1</NewEnabled>\r\n"
                         "<NewPortMappingDescription>zkremote</NewPortMappingDescription>\r\n"
                         "<NewLeaseDuration>0</NewLeaseDuration>\r\n"
                         "</u:AddPortMapping>\r\n" +
                         envelope_close;
  EXPECT_EQ(quorv::test::from_hex(gateway.next("REQUEST ")), request("AddPortMapping", add_body));

  ASSERT_TRUE(nat.del_port_mapping("zkremote", "192.168.1.20", 40000, 40001, "UDP")) << nat.last_error();
  EXPECT_EQ(nat.status(), UPNPNAT::STATUS_MAPPING_DELETED);
  std::string del_body = envelope_open +
                         "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
                         "<NewRemoteHost></NewRemoteHost>\r\n"
                         "<NewExternalPort>40000</NewExternalPort>\r\n"
                         "<NewProtocol>UDP</NewProtocol>\r\n"
                         "</u:DeletePortMapping>\r\n" +
                         envelope_close;
  EXPECT_EQ(quorv::test::from_hex(gateway.next("REQUEST ")), request("DeletePortMapping", del_body));
}

TEST(UpnpNatTest, RefusedMappingsFailWithTheirTexts) {
  // The fault's text holds "200 OK": only the status line counts.
  Gateway gateway({"ppp", "--soap-status", "500"});
  ASSERT_NE(gateway.udp_port, 0);
  UPNPNAT nat;
  gateway.aim(nat, 5);
  ASSERT_TRUE(nat.discovery()) << nat.last_error();

  EXPECT_FALSE(nat.add_port_mapping("dvvpn", "10.1.2.3", 5000, 5000, "TCP"));
  EXPECT_EQ(nat.status(), UPNPNAT::STATUS_FAILED);
  EXPECT_EQ(nat.last_error(), "Fail to add port mapping (dvvpn/TCP)\n");
  EXPECT_NE(quorv::test::from_hex(gateway.next("REQUEST "))
                .find("SOAPAction: \"urn:schemas-upnp-org:service:WANPPPConnection:1#"
                      "AddPortMapping\"\r\n"),
            std::string::npos);

  EXPECT_FALSE(nat.del_port_mapping("dvvpn", "10.1.2.3", 5000, 5000, "TCP"));
  EXPECT_EQ(nat.status(), UPNPNAT::STATUS_FAILED);
  EXPECT_EQ(nat.last_error(), "Fail to delete port mapping (dvvpn/TCP)\n");
}

TEST(UpnpNatTest, ConnectionFailuresAndMissingControlAddress) {
  UPNPNAT nat;
  nat.init(5, 1);
  EXPECT_FALSE(nat.add_port_mapping("zkremote", "10.0.0.2", 1, 1, "UDP"));
  EXPECT_EQ(nat.status(), UPNPNAT::STATUS_FAILED);
  EXPECT_EQ(nat.last_error(), "Fail to parseURl: \n");

  const int closed_port = quorv::test::free_tcp_port();
  ASSERT_GT(closed_port, 0);
  const std::string port = std::to_string(closed_port);
  struct Case {
    const char* host;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1", "Fail to connect to 127.0.0.1:" + port + " (using TCP)\n"},  // refused
      {"localhost", "Fail to connect to localhost:" + port + " (using TCP)\n"},  // no name lookup
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(nat.tcp_connect(c.host, static_cast<unsigned short>(closed_port), 2000)) << c.host;
    EXPECT_EQ(nat.status(), UPNPNAT::STATUS_FAILED) << c.host;
    EXPECT_EQ(nat.last_error(), c.error) << c.host;
  }
}

TEST(UpnpNatTest, RepliesEndWhereTheMessageEndsOnKeptOpenConnections) {
  // The stand-in keeps each connection open for 10 s after answering (the
  // description chunked); the client's time-out is longer, so only a client
  // that stops at the end of the message closes first.
  Gateway gateway({"relative", "--hold", "10"});
  ASSERT_NE(gateway.udp_port, 0);
  UPNPNAT nat;
  gateway.aim(nat, 30);
  ASSERT_TRUE(nat.discovery()) << nat.last_error();
  EXPECT_EQ(nat.control_url(), gateway.url("/ctl/IPConn"));
  EXPECT_EQ(gateway.next("CLOSED "), "client");

  ASSERT_TRUE(nat.add_port_mapping("zkremote", "10.0.0.2", 4000, 4000, "UDP")) << nat.last_error();
  EXPECT_EQ(gateway.next("CLOSED "), "client");
}

}  // namespace
