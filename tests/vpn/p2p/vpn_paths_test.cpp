// Two members in namespaces of their own, their router and the rendezvous
// server in a third: ping over the cards through the router, the direct
// link that then takes over, its loss and the fall-back to the router, the
// refusals of the link's accepting side, and a group with a card of its own
// configured by DHCP from the member's send thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/controlled_peer.h"
#include "support/hex.h"
#include "support/namespace_lab.h"
#include "vpn_lab.h"

namespace {

using namespace quorv::test;

bool Eventually(const std::function<bool()>& done, int ms = 30000) { return wait_until(done, ms); }

// Link set-up includes key generation and handshakes that a machine busy
// with the whole suite can stretch.
constexpr int kLinkWaitMs = 90000;

// A whole link message: 20-byte head (word 0 `marker`), then the body.
std::string LinkMessage(uint32_t type, uint32_t marker, const std::string& body) {
  std::string m(20, '\0');
  const uint32_t total = uint32_t(20 + body.size());
  std::memcpy(&m[0], &marker, 4);
  std::memcpy(&m[8], &total, 4);
  std::memcpy(&m[12], &type, 4);
  return m + body;
}

// An Ethernet frame from member 4 to member 9 that the kernel would count.
std::string FrameTo9() {
  std::string f = from_hex(
      "020009000000020004000000"
      "0800");
  f += std::string(46, '\x45');
  return f;
}

constexpr uint32_t kVpnMarker = 0x3A6E7076;

// Waits for `card` in namespace `ns` and configures it with busybox udhcpc;
// false when the card never came or no lease was had.
bool AddressByDhcp(VpnLab& lab, const std::string& ns, const std::string& card) {
  const std::string script = lab.dir() + "/udhcpc.script";
  std::ofstream(script) << "#!/bin/sh\n"
                           "[ \"$1\" = bound ] && ip addr add \"$ip/${mask:-8}\" dev \"$interface\"\n"
                           "exit 0\n";
  if (run_program({"chmod", "755", script}) != "") return false;
  if (!Eventually([&] { return lab.lab().Exec(lab.Ns(ns), {"ip", "link", "show", card}); }, 10000)) return false;
  return lab.lab().Exec(lab.Ns(ns), {"busybox", "udhcpc", "-i", card, "-n", "-q", "-t", "5", "-T", "1", "-s", script});
}

// Members a (client 4) and b (client 9) of group 55 on the shared card with
// no rendezvous server, so that every frame goes through the router. The
// member a, or null when the lab did not start or either did not join.
ChildProcess* RouterOnlyPair(VpnLab& lab) {
  if (!lab.Start({55}, false)) return nullptr;
  ChildProcess& a = lab.Member("a", 4, {"55:0"}, "172.0.0.5");
  ChildProcess& b = lab.Member("b", 9, {"55:0"}, "172.0.0.10");
  if (a.wait_for("JOINED 55 ") != "4" || b.wait_for("JOINED 55 ") != "9") return nullptr;
  return &a;
}

TEST(VpnPaths, PingGoesThroughTheRouterThenOverTheLinkAndBackWhenTheLinkIsLost) {
  if (!VpnLab::Available()) GTEST_SKIP() << "needs root, network namespaces and tap cards";
  VpnLab lab;
  ASSERT_TRUE(lab.Start({55}));
  // Scaled link timers: 3 s of silence end a link.
  ChildProcess& a = lab.Member("a", 4, {"55:0"}, "172.0.0.5", {"--liveness-ms", "3000"});
  ChildProcess& b = lab.Member("b", 9, {"55:0"}, "172.0.0.10", {"--liveness-ms", "3000"});
  ASSERT_EQ(a.wait_for("JOINED 55 "), "4");
  ASSERT_EQ(b.wait_for("JOINED 55 "), "9");

  // The first frames go through the router; the lower id asks for a link.
  ASSERT_TRUE(Eventually([&] { return lab.Ping("a", "172.0.0.10"); }));
  EXPECT_GT(lab.Relayed(4, 9), 0);
  EXPECT_GT(lab.Relayed(9, 4), 0);

  ASSERT_EQ(a.wait_for("LINKS 55 ", kLinkWaitMs), "1");
  ASSERT_EQ(b.wait_for("LINKS 55 ", kLinkWaitMs), "1");
  EXPECT_NE(lab.MemberLog("a").find("OnAuthRes done!"), std::string::npos);
  EXPECT_NE(lab.MemberLog("b").find("OnAuthReq done!"), std::string::npos);
  // The rendezvous server saw both logins with the built-in credential.
  EXPECT_EQ(ControlledPeer::Field("x " + lab.rendezvous()->wait_for("LOGIN "), "credential"),
            "SHA1:mubolexa;Kd3PqZs8WvN1yTcHf6LrA0gEiXo=");

  // Over the link the router relays nothing between the two.
  const long to9 = lab.Relayed(4, 9), to4 = lab.Relayed(9, 4);
  EXPECT_TRUE(lab.Ping("a", "172.0.0.10", 5));
  EXPECT_TRUE(lab.Ping("b", "172.0.0.5", 5));
  if (have_program("iperf3")) {
    EXPECT_TRUE(lab.Iperf("172.0.0.10", 2));
  }
  EXPECT_EQ(lab.Relayed(4, 9), to9);
  EXPECT_EQ(lab.Relayed(9, 4), to4);

  // The link is lost: UDP between the members is dropped in "n".
  ASSERT_TRUE(lab.lab().Exec(lab.Ns("n"), {"nft", "add", "table", "inet", "vqcut"}));
  ASSERT_TRUE(lab.lab().Exec(
      lab.Ns("n"), {"nft", "add", "chain", "inet", "vqcut", "cut", "{ type filter hook forward priority 0 ; }"}));
  ASSERT_TRUE(
      lab.lab().Exec(lab.Ns("n"), {"nft", "add", "rule", "inet", "vqcut", "cut", "meta", "l4proto", "udp", "drop"}));
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_EQ(a.wait_for("LINKS 55 ", kLinkWaitMs), "0");
  ASSERT_EQ(b.wait_for("LINKS 55 ", kLinkWaitMs), "0");
  ASSERT_TRUE(Eventually([&] { return lab.Ping("a", "172.0.0.10"); }, 60000));
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut);
  std::printf("replies through the router again %lld ms after the link was cut\n", static_cast<long long>(gap.count()));
  EXPECT_GT(lab.Relayed(4, 9), to9);
}

TEST(VpnPaths, WithoutARendezvousEverythingGoesThroughTheRouterAndArpIsAnsweredOnTheCard) {
  if (!VpnLab::Available()) GTEST_SKIP() << "needs root, network namespaces and tap cards";
  VpnLab lab;
  ChildProcess* a = RouterOnlyPair(lab);
  ASSERT_NE(a, nullptr);

  // a resolves b afresh: the router relays no broadcast, so only a's own
  // send thread can answer, with b's MAC from the member list.
  lab.lab().Exec(lab.Ns("a"), {"ip", "neigh", "flush", "dev", "tap0"});
  ASSERT_TRUE(Eventually([&] { return lab.Ping("a", "172.0.0.10"); }));
  EXPECT_EQ(run_program({"ip", "-n", lab.Ns("a"), "neigh", "show", "172.0.0.10", "dev", "tap0"}).substr(0, 35),
            "172.0.0.10 lladdr 02:00:09:00:00:00");

  const long to9 = lab.Relayed(4, 9);
  EXPECT_TRUE(lab.Ping("a", "172.0.0.10", 5));
  if (have_program("iperf3")) {
    EXPECT_TRUE(lab.Iperf("172.0.0.10", 2));
  }
  EXPECT_GT(lab.Relayed(4, 9), to9 + 5);
  EXPECT_EQ(a->wait_for("LINKS 55 ", 1000), "");
}

TEST(VpnPaths, TheAcceptingSideRefusesUnknownKeysUnbrokeredIdsAndUnauthenticatedFrames) {
  if (!VpnLab::Available()) GTEST_SKIP() << "needs root, network namespaces and tap cards";
  VpnLab lab;
  ASSERT_TRUE(lab.Start({55}));
  ChildProcess& a = lab.Member("a", 4, {"55:0"}, "172.0.0.5");
  ChildProcess& b = lab.Member("b", 9, {"55:0"}, "172.0.0.10");
  ASSERT_EQ(a.wait_for("JOINED 55 "), "4");
  ASSERT_EQ(b.wait_for("JOINED 55 "), "9");
  const std::string key = b.wait_for("KEY 55 ");
  ASSERT_EQ(key.size(), 32u);
  // A link between the two brings up b's stack.
  ASSERT_TRUE(Eventually([&] { return lab.Ping("a", "172.0.0.10"); }));
  const std::string port = b.wait_for("P2PPORT ");
  ASSERT_FALSE(port.empty());
  ASSERT_EQ(b.wait_for("LINKS 55 ", kLinkWaitMs), "1");

  EnterNamespace in_n(lab.Ns("n"));
  ASSERT_TRUE(in_n.entered());
  ControlledPeer peer("rudp_peer.py", {"--bind", "0.0.0.0"});
  ASSERT_TRUE(peer.ok());
  const std::string id = peer.Control("connect 10.33.2.2 " + port + " 0").substr(3);
  ASSERT_FALSE(peer.Expect("CONNECTED " + id).empty());

  auto send = [&](const std::string& message) {
    EXPECT_EQ(peer.Control("sendhex " + id + " 1 " + to_hex(message)), "OK");
  };
  auto result = [&]() { return ControlledPeer::Field(peer.Expect("RECV " + id), "hex"); };
  const long before = lab.RxPackets("b", "tap0");
  ASSERT_GE(before, 0);

  // Frames before any authentication reach no card.
  send(LinkMessage(0x80007, kVpnMarker, FrameTo9()));
  // An unknown key: result 1.
  std::string request(4, '\0');
  const uint32_t claimed = 4;
  std::memcpy(&request[0], &claimed, 4);
  send(LinkMessage(0x80103, kVpnMarker, request + std::string(16, '\x5a')));
  EXPECT_EQ(result(), "000000000000000018000000040108000000000001000000");
  // b's real key, but a client id the router never brokered with b: result 1.
  const uint32_t stranger = 77;
  std::memcpy(&request[0], &stranger, 4);
  send(LinkMessage(0x80103, kVpnMarker, request + from_hex(key)));
  EXPECT_EQ(result(), "000000000000000018000000040108000000000001000000");
  // Still nothing reaches the card.
  send(LinkMessage(0x80007, kVpnMarker, FrameTo9()));
  peer.Drain(500);
  EXPECT_EQ(lab.RxPackets("b", "tap0"), before);
  EXPECT_EQ(b.wait_for("LINKS 55 ", 1000), "");
}

TEST(VpnPaths, AGroupWithACardOfItsOwnGetsItsAddressByDhcpAndOnlyItsOwnFrames) {
  if (!VpnLab::Available() || !have_program("busybox")) GTEST_SKIP() << "needs root, namespaces, tap cards, busybox";
  VpnLab lab;
  ASSERT_TRUE(lab.Start({56}));
  ChildProcess& a = lab.Member("a", 4, {"56:2"}, "");
  ChildProcess& b = lab.Member("b", 9, {"56:2"}, "");
  ASSERT_EQ(a.wait_for("JOINED 56 "), "4");
  ASSERT_EQ(b.wait_for("JOINED 56 "), "9");
  // The group's own card is the second one; its send thread answers DHCP.
  for (const char* ns : {"a", "b"}) ASSERT_TRUE(AddressByDhcp(lab, ns, "tap1")) << ns;
  EXPECT_NE(run_program({"ip", "-n", lab.Ns("a"), "-4", "addr", "show", "tap1"}).find("172.0.0.5/8"),
            std::string::npos);
  EXPECT_NE(run_program({"ip", "-n", lab.Ns("b"), "-4", "addr", "show", "tap1"}).find("172.0.0.10/8"),
            std::string::npos);

  const long shared_before = lab.RxPackets("b", "tap0");
  ASSERT_TRUE(Eventually([&] { return lab.Ping("a", "172.0.0.10"); }));
  ASSERT_EQ(b.wait_for("LINKS 56 ", kLinkWaitMs), "1");
  EXPECT_TRUE(lab.Ping("a", "172.0.0.10", 5, "tap1"));
  // Frames of the group, by router or by link, reach its own card only.
  EXPECT_EQ(lab.RxPackets("b", "tap0"), shared_before);
}

TEST(VpnPaths, EachGroupsLinkFramesReachOnlyThatGroupsCard) {
  if (!VpnLab::Available() || !have_program("busybox")) GTEST_SKIP() << "needs root, namespaces, tap cards, busybox";
  VpnLab lab;
  ASSERT_TRUE(lab.Start({55, 56}));
  // Group 55 on the shared card, addressed 10.200.0.0/24 with static
  // neighbours (its answerer knows only the group plan); group 56 on a card
  // of its own, 172.0.0.0/8 by DHCP.
  ChildProcess& a = lab.Member("a", 4, {"55:0", "56:2"}, "10.200.0.5", {"--mask", "255.255.255.0"});
  ChildProcess& b = lab.Member("b", 9, {"55:0", "56:2"}, "10.200.0.10", {"--mask", "255.255.255.0"});
  for (ChildProcess* m : {&a, &b}) {
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(m->wait_for("JOINED ").empty());
  }
  // The group's own card is the second one; its send thread answers DHCP.
  for (const char* ns : {"a", "b"}) ASSERT_TRUE(AddressByDhcp(lab, ns, "tap1")) << ns;
  ASSERT_TRUE(lab.lab().Exec(lab.Ns("a"), {"ip", "neigh", "replace", "10.200.0.10", "lladdr", "02:00:09:00:00:00",
                                           "dev", "tap0", "nud", "permanent"}));
  ASSERT_TRUE(lab.lab().Exec(lab.Ns("b"), {"ip", "neigh", "replace", "10.200.0.5", "lladdr", "02:00:04:00:00:00", "dev",
                                           "tap0", "nud", "permanent"}));

  // The own card's group brokers its link first, the shared card's group last.
  ASSERT_TRUE(Eventually([&] { return lab.Ping("a", "172.0.0.10"); }));
  ASSERT_TRUE(Eventually([&] { return b.wait_for("LINKS 56 ", 1000) == "1"; }, kLinkWaitMs));
  ASSERT_TRUE(Eventually([&] { return lab.Ping("a", "10.200.0.10"); }));
  ASSERT_TRUE(Eventually([&] { return b.wait_for("LINKS 55 ", 1000) == "1"; }, kLinkWaitMs));
  ASSERT_TRUE(lab.Ping("a", "172.0.0.10", 2));

  // Frames of group 56 over its link reach b's own card, none the shared one,
  // and the shared card's group still has its own link.
  EXPECT_TRUE(lab.Ping("a", "10.200.0.10", 2));
  const long shared = lab.RxPackets("b", "tap0"), own = lab.RxPackets("b", "tap1");
  const long via55 = lab.Relayed(4, 9);
  EXPECT_TRUE(lab.Ping("a", "172.0.0.10", 5));
  EXPECT_EQ(lab.RxPackets("b", "tap0"), shared);
  EXPECT_GE(lab.RxPackets("b", "tap1"), own + 5);
  EXPECT_EQ(lab.Relayed(4, 9), via55);
}

// A packet socket on `card` of the calling thread's namespace for frames of
// one EtherType; -1 when it could not be made.
int PacketSocket(const std::string& card, uint16_t ether_type) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ether_type));
  if (fd < 0) return -1;
  const int room = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ether_type);
  at.sll_ifindex = static_cast<int>(::if_nametoindex(card.c_str()));
  if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(VpnPaths, ABurstThroughTheRouterArrivesWholeAndInOrder) {
  if (!VpnLab::Available()) GTEST_SKIP() << "needs root, network namespaces and tap cards";
  VpnLab lab;
  ChildProcess* a = RouterOnlyPair(lab);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(Eventually([&] { return lab.Ping("a", "172.0.0.10"); }));

  constexpr uint16_t kType = 0x88b5;  // local experimental
  int out = -1, in = -1;
  {
    EnterNamespace in_a(lab.Ns("a"));
    ASSERT_TRUE(in_a.entered());
    out = PacketSocket("tap0", kType);
  }
  {
    EnterNamespace in_b(lab.Ns("b"));
    ASSERT_TRUE(in_b.entered());
    in = PacketSocket("tap0", kType);
  }
  ASSERT_GE(out, 0);
  ASSERT_GE(in, 0);

  // Frames of every size from the smallest to a full card MTU, numbered,
  // sent as fast as the card takes them (at most a window ahead of what
  // arrived, so that the card's own queue never overflows): the send thread
  // finds many waiting at once and writes them together.
  auto frame = [](uint32_t n) {
    std::string f = from_hex("020009000000020004000000") + "\x88\xb5";
    f.append(reinterpret_cast<const char*>(&n), 4);
    const size_t size = 60 + (n * 389) % (1214 - 60 + 1);
    for (size_t i = f.size(); i < size; ++i) f.push_back(static_cast<char>(n * 7 + i));
    return f;
  };
  constexpr uint32_t kFrames = 3000, kWindow = 256;
  std::vector<std::string> got;
  uint32_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  char buffer[2048];
  int quiet = 0;  // polls in a row that found nothing: 50 end the wait for missing frames
  while (got.size() < kFrames && quiet < 50 && std::chrono::steady_clock::now() < deadline) {
    while (sent < kFrames && sent - got.size() < kWindow) {
      const std::string f = frame(sent);
      if (::send(out, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) break;
      ++sent;
    }
    pollfd ready{in, POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) {
      ++quiet;
      continue;
    }
    quiet = 0;
    ssize_t n;
    while ((n = ::recv(in, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) got.emplace_back(buffer, static_cast<size_t>(n));
  }
  ::close(out);
  ::close(in);

  ASSERT_EQ(got.size(), kFrames) << "sent " << sent;
  for (uint32_t n = 0; n < kFrames; ++n) {
    ASSERT_EQ(to_hex(got[n]), to_hex(frame(n))) << "frame " << n;
  }
  EXPECT_GE(lab.Relayed(4, 9), static_cast<long>(kFrames));
}

}  // namespace
