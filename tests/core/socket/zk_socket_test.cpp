// CZKSocket against itself and against socat over TCP, UDP and Unix-domain
// sockets on the loopback interface.
#include "core/socket/zk_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/file_log.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using quorv::test::ChildProcess;
using quorv::test::have_program;
using quorv::test::TempDir;

namespace {

mode_t LstatMode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

unsigned short LocalPort(const CZKSocket& s) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(s.GetHandle(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A connected pair over loopback TCP: `client` and the accepted `server`.
struct TcpPair {
  CZKSocket listener, client, server;
  TcpPair() {
    EXPECT_TRUE(listener.Create(0, SOCK_STREAM, "127.0.0.1"));
    EXPECT_TRUE(listener.Listen(4));
    EXPECT_TRUE(client.Create(0, SOCK_STREAM, nullptr));
    char text[16] = {};
    EXPECT_TRUE(client.Connect("127.0.0.1", LocalPort(listener), nullptr, text));
    EXPECT_STREQ("127.0.0.1", text);
    sockaddr_in from{};
    int len = sizeof from;
    EXPECT_TRUE(listener.Accept(server, &from, &len));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), from.sin_addr.s_addr);
  }
};

}  // namespace

TEST(ZkSocket, TcpTransfersWholeBlocksBothWays) {
  TcpPair p;
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::thread writer(
      [&] { EXPECT_EQ(static_cast<int>(big.size()), p.client.SendLen(big.data(), static_cast<int>(big.size()))); });
  std::string got(big.size(), '\0');
  EXPECT_EQ(static_cast<int>(big.size()), p.server.ReceiveLen(got.data(), static_cast<int>(got.size())));
  writer.join();
  EXPECT_EQ(big, got);

  // The peer closes: ReceiveLen answers what arrived before the end.
  p.server.SendLen("abc", 3);
  p.server.Close();
  EXPECT_EQ(-1, p.server.GetHandle());
  char buf[10];
  EXPECT_EQ(3, p.client.ReceiveLen(buf, sizeof buf));
}

TEST(ZkSocket, ReadOneLineCases) {
  struct Case {
    std::string sent;
    int max;
    int answer;
    std::string line;
  } cases[] = {
      {"abc\r\n", 64, 5, "abc"}, {"abc\n", 64, 4, "abc"},
      {"\r\n", 64, 2, ""},       {"abcdef\n", 4, 4, "abcd"},  // max reached: no terminator, the rest stays
      {"tail", 64, 4, "tail"},                                // peer closes without a line feed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    TcpPair p;
    p.client.SendLen(c.sent.data(), static_cast<int>(c.sent.size()));
    p.client.Close();
    char buf[65];
    memset(buf, 'Z', sizeof buf);
    ASSERT_EQ(c.answer, p.server.ReadOneLine(buf, c.max));
    EXPECT_EQ(c.line, std::string(buf, c.line.size()));
    if (c.answer < c.max) EXPECT_EQ('\0', buf[c.line.size()]);
    else EXPECT_EQ('Z', buf[c.max]);
  }
  // Nothing at all before the close: an error, not an empty line.
  TcpPair p;
  p.client.Close();
  char buf[8];
  EXPECT_EQ(-1, p.server.ReadOneLine(buf, sizeof buf));
}

TEST(ZkSocket, SendToClosedPeerIsAnErrorNotASignal) {
  // SIGPIPE gets its default action here (whatever start-up this program
  // links): without MSG_NOSIGNAL the test would die below.
  struct sigaction fatal {
  }, before{};
  fatal.sa_handler = SIG_DFL;
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &fatal, &before));
  TcpPair p;
  p.server.Close();
  std::string block(65536, 'a');
  int r = 0;
  for (int i = 0; i < 100 && r >= 0; ++i) r = p.client.Send(block.data(), static_cast<int>(block.size()));
  EXPECT_EQ(-1, r);
  EXPECT_TRUE(p.client.GetLastError() == EPIPE || p.client.GetLastError() == ECONNRESET) << p.client.GetLastError();
  EXPECT_LE(p.client.SendLen(block.data(), static_cast<int>(block.size())), 0);
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(ZkSocket, ConnectFailuresAndDescriptorOwnership) {
  CZKSocket s;
  ASSERT_TRUE(s.Create(0, SOCK_STREAM, "not-an-address"));  // binds all interfaces
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(s.GetHandle(), reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(INADDR_ANY, addr.sin_addr.s_addr);
  EXPECT_FALSE(s.Create(0, SOCK_STREAM, nullptr));  // already open
  EXPECT_EQ(-1, s.GetLastError());

  EXPECT_FALSE(s.Connect("127.0.0.1", static_cast<unsigned short>(quorv::test::free_tcp_port())));
  EXPECT_EQ(ECONNREFUSED, s.GetLastError());
  EXPECT_FALSE(s.Connect(static_cast<const char*>(nullptr), static_cast<unsigned short>(80)));
  EXPECT_FALSE(s.Connect(static_cast<sockaddr_in*>(nullptr), 0));

  CZKSocket other;
  EXPECT_FALSE(other.Connect("name.invalid", static_cast<unsigned short>(80)));
  EXPECT_EQ(-1, other.GetLastError());

  // A name with one address: index -1 stays -1, an index past the end is reset.
  CZKSocket listener;
  ASSERT_TRUE(listener.Create(0, SOCK_STREAM, "127.0.0.1"));
  ASSERT_TRUE(listener.Listen(4));
  for (int start : {-1, 3}) {
    CZKSocket c;
    ASSERT_TRUE(c.Create(0, SOCK_STREAM, nullptr));
    int index = start;
    char text[16] = {};
    EXPECT_TRUE(c.Connect("localhost", LocalPort(listener), &index, text));
    EXPECT_EQ(start == -1 ? -1 : 0, index);
    EXPECT_STREQ("127.0.0.1", text);
  }

  // Detach hands the descriptor over: the object no longer closes it.
  int fd = s.Detach();
  EXPECT_EQ(-1, s.GetHandle());
  s.Close();
  EXPECT_EQ(0, ::close(fd));

  // A port already bound elsewhere: Create fails and holds no descriptor.
  CZKSocket busy;
  EXPECT_FALSE(busy.Create(LocalPort(listener), SOCK_STREAM, "127.0.0.1"));
  EXPECT_EQ(EADDRINUSE, busy.GetLastError());
  EXPECT_EQ(-1, busy.GetHandle());
}

TEST(ZkSocket, UnixDomainServerWithSocatClient) {
  if (!have_program("socat")) GTEST_SKIP() << "socat missing";
  TempDir dir;
  std::string path = dir.file("srv.sock");
  quorv::test::write_file(path, "stale");  // an old file of that name is replaced
  CZKSocket server;
  ASSERT_TRUE(server.Create(path.c_str(), false));
  ASSERT_TRUE(server.Listen(4));
  ChildProcess socat({"sh", "-c", "printf 'hello\\r\\n' | socat -t 5 - UNIX-CONNECT:" + path});
  CZKSocket conn;
  ASSERT_TRUE(server.Accept(conn));
  ASSERT_EQ(1, conn.DataReadable(10));
  char line[32];
  EXPECT_EQ(7, conn.ReadOneLine(line, sizeof line));
  EXPECT_STREQ("hello", line);
  EXPECT_EQ(conn.SendLen("back\n", 5), 5);
  EXPECT_EQ("back", socat.read_line());

  std::string too_long = dir.file(std::string(200, 'n'));
  CZKSocket bad;
  EXPECT_FALSE(bad.Create(too_long.c_str(), false));
  EXPECT_EQ(-1, bad.GetHandle());
}

TEST(ZkSocket, UnixDomainClientAgainstSocatEcho) {
  if (!have_program("socat")) GTEST_SKIP() << "socat missing";
  TempDir dir;
  std::string path = dir.file("echo.sock");
  ChildProcess socat({"socat", "UNIX-LISTEN:" + path + ",fork", "EXEC:cat"});
  ASSERT_TRUE(quorv::test::wait_until([&] { return ::access(path.c_str(), F_OK) == 0; }));
  CZKSocket client;
  ASSERT_TRUE(client.Create(dir.file("client.sock").c_str(), false));
  ASSERT_TRUE(client.Connect(path.c_str(), false));
  EXPECT_EQ(6, client.SendLen("ping\r\n", 6));
  char line[16];
  EXPECT_EQ(6, client.ReadOneLine(line, sizeof line));
  EXPECT_STREQ("ping", line);

  CZKSocket nobody;
  ASSERT_TRUE(nobody.Create(dir.file("c2.sock").c_str(), false));
  EXPECT_FALSE(nobody.Connect(dir.file("missing.sock").c_str(), false));
  EXPECT_EQ(ENOENT, nobody.GetLastError());
}

TEST(ZkSocket, UdpAgainstSocatEcho) {
  if (!have_program("socat")) GTEST_SKIP() << "socat missing";
  // socat echoes each datagram back to its sender.
  CZKSocket probe;
  ASSERT_TRUE(probe.Create(0, SOCK_DGRAM, "127.0.0.1"));
  unsigned short echo_port = LocalPort(probe);
  probe.Close();
  ChildProcess socat(
      {"socat", "-T", "20", "UDP4-RECVFROM:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork", "PIPE"});

  CZKSocket udp;
  ASSERT_TRUE(udp.Create(0, SOCK_DGRAM, "127.0.0.1"));
  char buf[64];
  char from[16] = {};
  unsigned short from_port = 0;
  // The echo server may not be bound yet: resend until it answers.
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    ASSERT_EQ(5, udp.SendTo("hello", 5, echo_port, "127.0.0.1"));
    pollfd p{udp.GetHandle(), POLLIN, 0};
    answered = ::poll(&p, 1, 100) > 0;
  }
  ASSERT_TRUE(answered);
  ASSERT_EQ(5, udp.ReceiveFrom(buf, sizeof buf, from, from_port));
  EXPECT_EQ("hello", std::string(buf, 5));
  EXPECT_STREQ("127.0.0.1", from);
  EXPECT_EQ(echo_port, from_port);

  // The same through a name and through the static form on a bare descriptor;
  // late echoes of the retries above are skipped.
  ASSERT_EQ(4, CZKSocket::SendTo(udp.GetHandle(), "name", 4, echo_port, "localhost"));
  sockaddr_in addr{};
  int len = 0;
  int n = 0;
  for (int i = 0; i < 200 && n != 4; ++i) {
    ASSERT_EQ(1, udp.DataReadable(10));
    n = udp.ReceiveFrom(buf, sizeof buf, &addr, &len);
  }
  EXPECT_EQ("name", std::string(buf, 4));
  EXPECT_EQ(static_cast<int>(sizeof addr), len);
  EXPECT_EQ(htons(echo_port), addr.sin_port);

  EXPECT_EQ(-1, udp.SendTo("x", 1, echo_port, "name.invalid"));
  EXPECT_EQ(-1, udp.GetLastError());
}

// A datagram socket's port is its own: another socket that asks to share it
// (SO_REUSEADDR, as any local program may) is refused, and so ephemeral ports
// are never handed out twice. A listener's port is still free again at once
// while its last connection waits in time-wait.
TEST(ZkSocket, ADatagramPortIsNotSharedAListenersIsFreeAgainAtOnce) {
  CZKSocket udp;
  ASSERT_TRUE(udp.Create(0, SOCK_DGRAM, "127.0.0.1"));
  const unsigned short port = LocalPort(udp);
  int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  int on = 1;
  ASSERT_EQ(0, ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(0, ::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  EXPECT_EQ(EADDRINUSE, errno);
  ::close(other);

  unsigned short listen_port = 0;
  {
    TcpPair pair;
    listen_port = LocalPort(pair.listener);
    pair.server.Close();  // the host's end closes first and waits in time-wait
    char byte;
    pollfd p{pair.client.GetHandle(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 10000));
    ASSERT_EQ(0, ::recv(pair.client.GetHandle(), &byte, 1, 0));
  }
  CZKSocket again;
  EXPECT_TRUE(again.Create(listen_port, SOCK_STREAM, "127.0.0.1"));
  EXPECT_TRUE(again.Listen(4));
}

// A caller that is not root, at a path holding a directory of its own with
// a file system mounted on it, which only root may detach: the bind fails
// with the cause the binding met there (the directory busy), not with the
// error of a later call that tried to free the path.
TEST(ZkSocket, AFailedBindAtAPathReportsWhatStoppedIt) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
              ASSERT_EQ(0, ::mount("zk-socket-test", "/tmp", "tmpfs", 0, "mode=1777")) << strerror(errno);
              const std::string path = "/tmp/busy.sock";
              ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));
              ASSERT_EQ(0, ::chown(path.c_str(), quorv::test::kOtherUid, quorv::test::kOtherUid));
              ASSERT_EQ(0, ::mount("mounted", path.c_str(), "tmpfs", 0, "mode=0755")) << strerror(errno);
              const pid_t pid = ::fork();
              ASSERT_GE(pid, 0);
              if (pid == 0) {
                const uid_t user = quorv::test::kOtherUid;
                if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(1);
                CZKSocket socket;
                ::_exit(socket.Create(path.c_str()) ? 0 : socket.GetLastError());
              }
              int status = 0;
              ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
              ASSERT_TRUE(WIFEXITED(status)) << status;
              EXPECT_EQ(EBUSY, WEXITSTATUS(status)) << strerror(WEXITSTATUS(status));
              EXPECT_TRUE(S_ISDIR(LstatMode(path)));
            }));
}

// An accept its owner ends by shutting the listener down from another thread
// (a server's stop) fails without an error line; an accept that fails
// otherwise (here on a socket that does not listen) is still an error.
TEST(ZkSocket, AnAcceptEndedByShutdownIsNoErrorOtherFailuresAre) {
  quorv::test::LogCapture log;
  TempDir dir;
  CZKSocket listener;
  ASSERT_TRUE(listener.Create(dir.file("listening.sock").c_str()));
  ASSERT_TRUE(listener.Listen(4));
  bool accepted = true;
  std::thread accepting([&] {
    CZKSocket client;
    accepted = listener.Accept(client);
  });
  listener.Shutdown();
  accepting.join();
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(listener.WasShutDown());
  EXPECT_FALSE(log.AnyHolds("[zksocket] accept failed")) << log.Messages().size() << " lines";

  CZKSocket idle;
  ASSERT_TRUE(idle.Create(dir.file("idle.sock").c_str()));
  CZKSocket client;
  EXPECT_FALSE(idle.Accept(client));
  EXPECT_EQ(log.Count("[zksocket] accept failed with " + std::to_string(EINVAL), LOG_LEVEL_ERROR), 1);
}
