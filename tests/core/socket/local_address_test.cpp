/*
 * Checks local address detection inside a private network namespace built from veth pairs. It
 * covers listing interface addresses against iproute's output and finding the source address a
 * test connection to a server uses. It also covers falling back to the first candidate when that
 * connection comes from loopback or fails, parsing "host:port" text, and host-name candidates on a
 * machine with only loopback. Each body runs in a child namespace, and the parent checks only its
 * exit status, so failures are reported from inside the child.
 */
#include "core/socket/local_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/net_namespace.h"

namespace {

using quorv::test::ListenerNamespace;
using quorv::test::override_file;
using quorv::test::run_in_net_namespace;
using quorv::test::shell;

// Inside the test's namespace: a0 (10.200.3.1/24, its peer a1 without address, so
// nothing answers there) comes first in the interface list; v0 (10.200.1.1/24) links
// to the listener's namespace, where v1 holds 10.200.1.2/24 and port kPort listens.
constexpr int kPort = 5555;
// Only kPort listens in the peer namespace, so a connection here is refused rather than left
// unanswered.
constexpr int kClosedPort = 5556;
const char kFirstCandidate[] = "10.200.3.1";
const char kRouted[] = "10.200.1.1";
const char kServer[] = "10.200.1.2";

// a0 is created before v0 so that it comes first in the interface list. An ASSERT here returns
// from this helper only, so the calling test goes on after a failed step.
void make_networks(const ListenerNamespace& peer) {
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(
      shell("ip link add a0 type veth peer name a1 && ip addr add 10.200.3.1/24 dev a0 && "
            "ip link set a0 up && ip link set a1 up"));
  // "netns <pid>" moves v1 into the listener's namespace at creation; only v0 stays here.
  ASSERT_TRUE(shell("ip link add v0 type veth peer name v1 netns " + std::to_string(peer.pid()) +
                    " && ip addr add 10.200.1.1/24 dev v0 && ip link set v0 up"));
  ASSERT_TRUE(peer.shell("ip addr add 10.200.1.2/24 dev v1 && ip link set v1 up && ip link set lo up"));
}

// IPv4 addresses as `ip -4 -o addr` lists them.
std::list<std::string> ip_addr_list() {
  std::istringstream lines(quorv::test::run_program({"ip", "-4", "-o", "addr", "show"}));
  std::list<std::string> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name, family, cidr;
    fields >> index >> name >> family >> cidr;
    out.push_back(cidr.substr(0, cidr.find('/')));
  }
  return out;
}

// A listening socket on 127.0.0.1; answers its port.
int loopback_listener(int& fd) {
  // fd is set before any check, so the caller owns and closes it even when -1 is returned.
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  return ntohs(a.sin_port);
}

// GTEST_SKIP returns from the test body, so this must come first in each test.
#define REQUIRE_NET_NAMESPACE() \
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a network namespace"

TEST(LocalAddress, InterfaceListMatchesIproute) {
  REQUIRE_NET_NAMESPACE();
  int status = run_in_net_namespace([] {
    ListenerNamespace peer(kPort);
    make_networks(peer);
    std::list<std::string> expected = ip_addr_list();
    // iproute lists lo first, so the unfiltered list must begin with loopback.
    ASSERT_EQ(expected.front(), "127.0.0.1");

    std::list<std::string> all{"kept"};
    ASSERT_TRUE(DetectLocalIPByIOCtrl(all, false));
    expected.push_front("kept");  // found addresses are appended
    EXPECT_EQ(all, expected);

    std::list<std::string> skipped;
    // true drops loopback, leaving a0 then v0 in interface order.
    ASSERT_TRUE(DetectLocalIPByIOCtrl(skipped, true));
    EXPECT_EQ(skipped, (std::list<std::string>{kFirstCandidate, kRouted}));
  });
  EXPECT_EQ(status, 0) << "see the failures inside the namespace above";
}

TEST(LocalAddress, TestConnectionGivesTheRoutedAddress) {
  REQUIRE_NET_NAMESPACE();
  int status = run_in_net_namespace([] {
    ListenerNamespace peer(kPort);
    make_networks(peer);
    ASSERT_TRUE(override_file("/etc/hosts", "127.0.0.1 localhost\n10.200.1.2 server.quorv.test\n"));
    ASSERT_TRUE(override_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));

    std::string ip;
    EXPECT_TRUE(test_connection("0.0.0.0", kServer, kPort, ip));
    EXPECT_EQ(ip, kRouted);
    ip.clear();
    EXPECT_TRUE(test_connection(nullptr, "server.quorv.test", kPort, ip));
    EXPECT_EQ(ip, kRouted);
    ip = "unchanged";
    // A name that does not resolve fails without touching ip.
    EXPECT_FALSE(test_connection(nullptr, "nowhere.invalid", kPort, ip));
    EXPECT_EQ(ip, "unchanged");

    ip.clear();
    EXPECT_TRUE(DetectLocalIP(ip, kServer, kPort));
    EXPECT_EQ(ip, kRouted);
    ip.clear();
    // DetectLocalIP2 takes the server as one "host:port" string; names resolve through the hosts
    // file.
    EXPECT_TRUE(DetectLocalIP2(ip, std::string(kServer) + ":" + std::to_string(kPort)));
    EXPECT_EQ(ip, kRouted);
    ip.clear();
    EXPECT_TRUE(DetectLocalIP2(ip, "server.quorv.test:" + std::to_string(kPort)));
    EXPECT_EQ(ip, kRouted);
  });
  EXPECT_EQ(status, 0) << "see the failures inside the namespace above";
}

TEST(LocalAddress, LoopbackOrFailedTestGivesFirstCandidate) {
  REQUIRE_NET_NAMESPACE();
  int status = run_in_net_namespace([] {
    ListenerNamespace peer(kPort);
    make_networks(peer);
    int fd = -1;
    int port = loopback_listener(fd);
    ASSERT_GT(port, 0);

    // The test connection to 127.0.0.1 comes from 127.0.0.1: the first candidate instead.
    std::string ip;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(DetectLocalIP(ip, "127.0.0.1", static_cast<unsigned short>(port)));
    // The loopback fallback prints nothing, unlike the failed-connection fallback below.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ip, kFirstCandidate);

    // A refused connection is a failed test, not a local address.
    ip = "unchanged";
    EXPECT_FALSE(test_connection("0.0.0.0", kServer, kClosedPort, ip));
    EXPECT_EQ(ip, "unchanged");
    testing::internal::CaptureStdout();
    // DetectLocalIP still succeeds after the refused test connection: it prints a message and
    // gives a0's address.
    EXPECT_TRUE(DetectLocalIP(ip, kServer, kClosedPort));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "test connect server failed, return first ip\n");
    EXPECT_EQ(ip, kFirstCandidate);

    // Nothing answers on a0's network: the attempt runs out of time.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in silent{};
    silent.sin_family = AF_INET;
    silent.sin_port = htons(80);
    inet_pton(AF_INET, "10.200.3.9", &silent.sin_addr);
    ip = "unchanged";
    // This overload takes socket addresses and a limit of 300, and fails when the limit passes.
    EXPECT_FALSE(test_connection(local, silent, 300, ip));
    EXPECT_EQ(ip, "unchanged");
    ::close(fd);
  });
  EXPECT_EQ(status, 0) << "see the failures inside the namespace above";
}

TEST(LocalAddress, AddressTextAndCommand) {
  REQUIRE_NET_NAMESPACE();
  int status = run_in_net_namespace([] {
    ListenerNamespace peer(kPort);
    make_networks(peer);
    std::string address = std::string(kServer) + ":" + std::to_string(kPort);

    std::string ip = "unchanged";
    // Text without ':' has no port and fails.
    EXPECT_FALSE(DetectLocalIP2(ip, kServer));
    EXPECT_FALSE(DetectLocalIP2(ip, std::string(130, 'x') + ":80"));  // ':' beyond the 127-character cut
    EXPECT_EQ(ip, "unchanged");

    // The command is never run: its output does not count and its effects
    // do not happen.
    char marker[] = "/tmp/quorv-detect-XXXXXX";
    ASSERT_TRUE(::mkdtemp(marker) != nullptr);
    const std::string ran = std::string(marker) + "/ran";
    for (const std::string& command :
         {std::string("echo 10.9.9.9"), "touch " + ran + "; echo 10.9.9.9", std::string()}) {
      ip.clear();
      EXPECT_TRUE(DetectLocalIP2(ip, address, command)) << command;
      EXPECT_EQ(ip, kRouted) << command;
    }
    EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "the command ran";
    ::rmdir(marker);
    ip = "unchanged";
    // Without a port the text fails whatever the command is.
    EXPECT_FALSE(DetectLocalIP2(ip, "no-port", "echo garbage"));
    EXPECT_EQ(ip, "unchanged");

    // The routed local address comes from a connected UDP socket: a server
    // that refuses, or one that is not there at all, still gives it at once.
    for (const std::string& target :
         {std::string(kServer) + ":" + std::to_string(kClosedPort), std::string("10.200.1.9:80")}) {
      ip.clear();
      testing::internal::CaptureStdout();
      EXPECT_TRUE(DetectLocalIP2(ip, target)) << target;
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << target;
      EXPECT_EQ(ip, kRouted) << target;
    }
  });
  EXPECT_EQ(status, 0) << "see the failures inside the namespace above";
}

// With only the loopback interface, the host name's addresses are the candidates.
TEST(LocalAddress, LoopbackOnlyMachineUsesHostName) {
  REQUIRE_NET_NAMESPACE();
  int status = run_in_net_namespace([] {
    // No veth pairs here, so only lo exists. quorvhost maps to a routable address, loophost only
    // to loopback.
    ASSERT_TRUE(override_file("/etc/hosts", "127.0.0.1 localhost\n10.77.0.5 quorvhost\n127.0.0.1 loophost\n"));
    ASSERT_TRUE(override_file("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
    // The length passed matches the name's characters: 9 for "quorvhost", 8 and 11 below.
    ASSERT_EQ(::sethostname("quorvhost", 9), 0);
    int fd = -1;
    int port = loopback_listener(fd);
    ASSERT_GT(port, 0);

    std::list<std::string> list;
    // Finding no non-loopback interface still counts as success, with an empty list.
    EXPECT_TRUE(DetectLocalIPByIOCtrl(list, true));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(DetectLocalIPByGetHostName(list, true));
    EXPECT_EQ(list, std::list<std::string>{"10.77.0.5"});

    std::string ip;
    // The loopback test connection falls back to the first host-name candidate, 10.77.0.5.
    EXPECT_TRUE(DetectLocalIP(ip, "127.0.0.1", static_cast<unsigned short>(port)));
    EXPECT_EQ(ip, "10.77.0.5");

    // A host name that gives only the loopback address leaves no candidate.
    ASSERT_EQ(::sethostname("loophost", 8), 0);
    list.clear();
    EXPECT_TRUE(DetectLocalIPByGetHostName(list, true));
    EXPECT_TRUE(list.empty());
    // Without skipping, the loopback address is kept as a candidate.
    EXPECT_TRUE(DetectLocalIPByGetHostName(list, false));
    EXPECT_EQ(list, std::list<std::string>{"127.0.0.1"});
    ip = "unchanged";
    // With no candidate left, detection fails and ip is left as it was.
    EXPECT_FALSE(DetectLocalIP(ip, "127.0.0.1", static_cast<unsigned short>(port)));
    EXPECT_EQ(ip, "unchanged");

    // "unknownhost" is not in the hosts file and no name server answers, so the lookup itself
    // fails.
    ASSERT_EQ(::sethostname("unknownhost", 11), 0);
    EXPECT_FALSE(DetectLocalIPByGetHostName(list, true));
    ::close(fd);
  });
  EXPECT_EQ(status, 0) << "see the failures inside the namespace above";
}

}  // namespace
