// Who a local caller is and whether it is an admin: the kernel's word on a
// Unix socket's peer and on the owner of a loopback TCP connection's far end
// (a connection of this process's, and one of nobody's through setpriv), and
// the admin test through the real password and group databases.
#include "platform/local_admin.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/peer_credentials.h"
#include "support/child_process.h"
#include "support/other_user.h"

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
  ::close(accepted);
  ::close(own);

  // A connection of nobody's.
  if (quorv::test::other_user_unavailable().empty()) {
    quorv::test::ChildProcess nobody(quorv::test::OtherUser::Command({QUORV_PYTHON, "-c",
                                                                      "import socket, time\n"
                                                                      "s = socket.create_connection(('127.0.0.1', " +
                                                                          std::to_string(port) +
                                                                          "))\n"
                                                                          "print('CONNECTED', flush=True)\n"
                                                                          "time.sleep(30)\n"}));
    ASSERT_EQ(nobody.read_line(), "CONNECTED");
    const int theirs = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(theirs, 0);
    ASSERT_TRUE(quorv::platform::query_peer_credentials(theirs, peer));
    EXPECT_EQ(peer.uid, quorv::test::kOtherUid);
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

}  // namespace
