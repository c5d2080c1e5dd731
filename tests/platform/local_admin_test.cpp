// Who a local caller is and whether it is an admin: the kernel's word on a
// Unix socket's peer and on the owner of a loopback TCP connection's far end
// (a connection of this process's, and one of nobody's through setpriv, open
// and after its owner closed it), and the admin test through the real
// password and group databases (and, in a private mount, a group file of the
// test's own).
#include "platform/local_admin.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/peer_credentials.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/socket_table.h"
#include "support/wait_until.h"

namespace {

using quorv::platform::PeerCredentials;

// A listening socket on 127.0.0.1 and its port.
int Listen(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

std::string Endpoint(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if ((peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

TEST(PeerCredentials, LoopbackTcpPeersAreTheOwnersOfTheConnectingSockets) {
  unsigned short port = 0;
  const int listener = Listen(port);
  ASSERT_GE(listener, 0);

  // A connection of this process's.
  const int own = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(own, reinterpret_cast<sockaddr*>(&to), sizeof to));
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  PeerCredentials peer;
  ASSERT_TRUE(quorv::platform::query_peer_credentials(accepted, peer));
  EXPECT_EQ(peer.uid, ::geteuid());
  ASSERT_TRUE(quorv::platform::query_tcp_peer_credentials(Endpoint(accepted, false), Endpoint(accepted, true), peer));
  EXPECT_EQ(peer.uid, ::geteuid());

  // No such connection, another host, and text that is no endpoint.
  for (const auto& ends : {std::make_pair(Endpoint(accepted, false), std::string("127.0.0.1:1")),
                           std::make_pair(Endpoint(accepted, false), std::string("10.1.2.3:40000")),
                           std::make_pair(std::string("localhost:80"), Endpoint(accepted, true))}) {
    EXPECT_FALSE(quorv::platform::query_tcp_peer_credentials(ends.first, ends.second, peer)) << ends.second;
    EXPECT_FALSE(peer.valid);
  }

  // Once the client has closed after our end acknowledged its FIN, the table
  // still lists the client's end, as a time-wait entry of uid 0 that no
  // process holds: that identifies nobody, least of all root.
  const std::string here = Endpoint(accepted, false), there = Endpoint(accepted, true);
  ASSERT_EQ(0, ::shutdown(own, SHUT_WR));
  ASSERT_TRUE(quorv::test::wait_until([&] {
    for (const auto& row : quorv::test::tcp_table()) {
      if (row.local == there && row.peer == here) return row.state == TCP_FIN_WAIT2;
    }
    return false;
  }));
  ::close(own);
  ASSERT_TRUE(quorv::test::wait_until([&] { return quorv::test::tcp_end_in_time_wait(there, here); }));
  EXPECT_FALSE(quorv::platform::query_tcp_peer_credentials(here, there, peer));
  EXPECT_FALSE(peer.valid);
  EXPECT_FALSE(quorv::platform::query_peer_credentials(accepted, peer));
  EXPECT_FALSE(quorv::platform::is_local_admin(peer));
  ::close(accepted);

  // A connection of nobody's, open, then closed by nobody in the same way.
  if (quorv::test::other_user_unavailable().empty()) {
    quorv::test::OtherUser others;
    ASSERT_TRUE(others.ok());
    quorv::test::ChildProcess nobody(others.PythonPeer(
        "send_and_close.py", {std::to_string(port), quorv::test::to_hex("request"), "1", "1", "0", "0", "1"}));
    const std::string nobody_port = nobody.wait_for("READY ");
    ASSERT_FALSE(nobody_port.empty());
    const int theirs = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(theirs, 0);
    ASSERT_TRUE(quorv::platform::query_peer_credentials(theirs, peer));
    EXPECT_EQ(peer.uid, quorv::test::kOtherUid);
    EXPECT_FALSE(quorv::platform::is_local_admin(peer));
    const std::string our_end = Endpoint(theirs, false), their_end = Endpoint(theirs, true);
    EXPECT_EQ(their_end, "127.0.0.1:" + nobody_port);
    ASSERT_TRUE(quorv::platform::query_tcp_peer_credentials(our_end, their_end, peer));
    EXPECT_EQ(peer.uid, quorv::test::kOtherUid);

    ASSERT_EQ(0, ::kill(nobody.pid(), SIGUSR1));
    ASSERT_EQ(nobody.wait_for("CLOSED "), nobody_port);
    ASSERT_TRUE(quorv::test::wait_until([&] { return quorv::test::tcp_end_in_time_wait(their_end, our_end); }));
    EXPECT_FALSE(quorv::platform::query_tcp_peer_credentials(our_end, their_end, peer));
    EXPECT_FALSE(peer.valid);
    EXPECT_FALSE(quorv::platform::is_local_admin(peer));
    ::close(theirs);
  }
  ::close(listener);
}

TEST(PeerCredentials, UnixPeersAsTheKernelRecordedThem) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  PeerCredentials peer;
  ASSERT_TRUE(quorv::platform::query_peer_credentials(pair[0], peer));
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_EQ(peer.pid, ::getpid());
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_FALSE(quorv::platform::query_peer_credentials(-1, peer));
  EXPECT_FALSE(peer.valid);
}

// Root always; another user only while the admin group is one of its groups
// (its primary group here); a uid the password database does not know, and
// an unidentified caller, never.
TEST(LocalAdmin, RootAndTheMembersOfTheAdminGroup) {
  const passwd* nobody = ::getpwuid(65534);
  const group* primary = nobody ? ::getgrgid(nobody->pw_gid) : nullptr;
  if (!primary) GTEST_SKIP() << "no user 65534 with a named primary group here";
  const std::string primary_name = primary->gr_name;
  EXPECT_EQ(quorv::platform::admin_group(), quorv::platform::kDefaultAdminGroup);
  EXPECT_TRUE(quorv::platform::is_local_admin(0));
  EXPECT_FALSE(quorv::platform::is_local_admin(65534));

  quorv::platform::set_admin_group(primary_name);
  EXPECT_TRUE(quorv::platform::is_local_admin(65534));
  EXPECT_FALSE(quorv::platform::is_local_admin(static_cast<uid_t>(4000000)));  // in no database
  EXPECT_FALSE(quorv::platform::is_local_admin(PeerCredentials{}));
  quorv::platform::set_admin_group("no-such-group-here");
  EXPECT_FALSE(quorv::platform::is_local_admin(65534));
  EXPECT_TRUE(quorv::platform::is_local_admin(0));

  quorv::platform::set_admin_group("");
  EXPECT_EQ(quorv::platform::admin_group(), quorv::platform::kDefaultAdminGroup);
}

std::string FileText(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// An admin group that exists and that nobody is not in: only its members
// (here one listed in the group file, not through its primary group) and root
// are admins. Made in a private mount's password and group files.
TEST(LocalAdmin, AnExistingGroupMakesOnlyItsMembersAdmins) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a private mount";
  if (::getpwuid(65534) == nullptr) GTEST_SKIP() << "no user 65534 here";
  const int status = quorv::test::run_in_net_namespace([] {
    constexpr uid_t kMember = 61723;  // also the member's own group
    constexpr gid_t kAdmins = 61724;
    ASSERT_EQ(::getpwuid(kMember), nullptr);
    ASSERT_EQ(::getgrgid(kMember), nullptr);
    ASSERT_EQ(::getgrgid(kAdmins), nullptr);
    ASSERT_TRUE(quorv::test::override_file(
        "/etc/passwd", FileText("/etc/passwd") + "quorvtest-member:x:61723:61723::/nonexistent:/usr/sbin/nologin\n"));
    ASSERT_TRUE(quorv::test::override_file(
        "/etc/group",
        FileText("/etc/group") + "quorvtest-member:x:61723:\nquorvtest-admins:x:61724:quorvtest-member\n"));
    const group* admins = ::getgrnam("quorvtest-admins");
    ASSERT_NE(admins, nullptr);
    EXPECT_EQ(admins->gr_gid, kAdmins);

    quorv::platform::set_admin_group("quorvtest-admins");
    EXPECT_TRUE(quorv::platform::is_local_admin(kMember));
    EXPECT_FALSE(quorv::platform::is_local_admin(65534));
    EXPECT_TRUE(quorv::platform::is_local_admin(0));
    quorv::platform::set_admin_group("");
    EXPECT_FALSE(quorv::platform::is_local_admin(kMember));
  });
  EXPECT_EQ(0, status);
}

}  // namespace
