// CServiceIpcClient against the Python stand-in of the service's tray IPC
// (every command byte for byte, refused texts, bad replies, reconnection,
// two threads on one client) and against socat sending garbage.
#include "protocol/ipc/service_ipc_client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

using namespace quorv;
using quorv::test::ChildProcess;
using quorv::test::TempDir;

namespace {

// True only for a socket file itself. lstat does not follow symlinks, so a link to a socket counts
// as no socket. A missing path makes lstat fail, which gives false rather than an error.
bool is_socket(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Each test gets a fresh temp dir, a Python peer serving a socket in it, and a client connected in
// SetUp. Members are built in declaration order, so tmp must precede path, path the peer, and the
// peer the client.
class ServiceIpcClientTest : public ::testing::Test {
 protected:
  // The peer prints READY once it listens, and CONNECT with the client's own path once it accepts.
  // Reading both here keeps them out of the lines each test takes with next_request.
  void SetUp() override {
    ASSERT_TRUE(peer.running());
    ASSERT_EQ(peer.read_line(), "READY");
    ASSERT_TRUE(client.connect(path.c_str()));
    // Kept so a test can tell a reconnection, which brings a new own path, from the first
    // connection.
    own = client.own_path();
    ASSERT_EQ(peer.read_line(), "CONNECT " + own);
  }

  // The next line of the peer, which must be the line of one request.
  std::string next_request() { return peer.read_line(); }

  TempDir tmp;
  std::string path = tmp.file("service.sock");
  // Started as a child process when the fixture is built, before SetUp runs. It gets only the
  // socket path.
  ChildProcess peer{test::python_peer("tray_ipc_peer.py", {"serve", path})};
  // The client makes its own socket file in the temp directory, under the prefix checked in
  // EveryCommandRoundTrips.
  CServiceIpcClient client{tmp.path().c_str()};
  std::string own;
};

TEST_F(ServiceIpcClientTest, EveryCommandRoundTrips) {
  // rfind at position 0 is a prefix test. The own path must start with the temp dir, the fixed
  // name, this process id and an underscore. What follows is not checked.
  EXPECT_EQ(own.rfind(tmp.path() + "/velkremote_ipc_" + std::to_string(::getpid()) + "_", 0), 0u) << own;

  // The peer prints every decoded field of a request, so these lines check each command through
  // the peer's own parser.
  EXPECT_TRUE(client.Login(1, "K-123", "alice", "s3cret"));
  EXPECT_EQ(next_request(),
            "REQUEST LOGIN len=104 extra=0 header=ok padding=ok type=1 result=0 account=alice password=s3cret "
            "text=K-123 error=0");
  // The request line is read and dropped so that the next expectation lines up with the next
  // request.
  EXPECT_FALSE(client.Login(1, "alice", "wrong"));
  next_request();
  // With type 3 the texts travel empty, as the peer line shows, and the login still succeeds.
  EXPECT_TRUE(client.Login(3, "ignored", "ignored"));
  EXPECT_EQ(next_request(),
            "REQUEST LOGIN len=104 extra=0 header=ok padding=ok type=3 result=0 account= password= text= error=0");

  EXPECT_TRUE(client.Logout());
  EXPECT_EQ(next_request(), "REQUEST LOGOUT len=0 extra=0 header=ok padding=ok");

  // Both start at 99 so that the checks prove the reply wrote them.
  int error = 99, state = 99;
  EXPECT_TRUE(client.GetServiceStatus(error, state));
  EXPECT_EQ(next_request(), "REQUEST GET_STATUS len=0 extra=0 header=ok padding=ok");
  EXPECT_EQ(state, 1);
  EXPECT_EQ(error, 0);

  EXPECT_TRUE(client.SetConfig("peer", "status", "3,-7"));
  next_request();
  EXPECT_TRUE(client.GetServiceStatus(error, state));
  next_request();
  EXPECT_EQ(state, 3);
  EXPECT_EQ(error, -7);

  EXPECT_TRUE(client.SetConfig("base", "startrun", "true"));
  EXPECT_EQ(next_request(),
            "REQUEST SET_SETTING len=325 extra=0 header=ok padding=ok result=0 section=base key=startrun value=true");
  char value[260];
  EXPECT_TRUE(client.GetConfig("base", "startrun", value));
  EXPECT_EQ(next_request(),
            "REQUEST GET_SETTING len=325 extra=0 header=ok padding=ok result=0 section=base key=startrun value=");
  EXPECT_STREQ(value, "true");
  EXPECT_FALSE(client.SetConfig("base", "", "x"));  // the service answers result 0
  next_request();

  // Set before the call. The request echoes them, and the checks after show that the reply leaves
  // them as they were.
  VPN_INFO info{};
  info.reserved[0] = 0x11111111;
  info.reserved[1] = 0x22222222;
  EXPECT_TRUE(client.GetVpnInfo(info));
  EXPECT_EQ(next_request(), "REQUEST GET_VPN len=4120 extra=0 header=ok padding=ok reserved=11111111,22222222");
  EXPECT_EQ(info.reserved[0], 0x11111111u);
  EXPECT_EQ(info.reserved[1], 0x22222222u);
  EXPECT_EQ(ipc_field_text(info.address), "10.8.0.5");
  EXPECT_EQ(ipc_field_text(info.groups), R"({"grps":[{"id":7,"name":"office","type":1}]})");

  VPN_GROUP_MEMBERS members{};
  members.group_id = 7;
  EXPECT_TRUE(client.GetVpnGroupMembers(members));
  EXPECT_EQ(next_request(), "REQUEST GET_VPN_MEMBERS len=4100 extra=0 header=ok padding=ok group=7");
  EXPECT_EQ(members.group_id, 7u);
  EXPECT_NE(ipc_field_text(members.members).find("\"name\":\"bob\""), std::string::npos);
  // Reset so that a members text left from group 7 cannot pass the empty check for group 8.
  members = VPN_GROUP_MEMBERS{};
  members.group_id = 8;
  EXPECT_TRUE(client.GetVpnGroupMembers(members));
  next_request();
  EXPECT_EQ(ipc_field_text(members.members), "");

  char names[260], times[260];
  EXPECT_TRUE(client.GetControlList(names, times));
  EXPECT_EQ(next_request(), "REQUEST GET_CONTROL_LISTS len=524 extra=0 header=ok padding=ok");
  EXPECT_STREQ(names, "alice|bob|");
  EXPECT_STREQ(times, "1700000000|-5|");

  // Returns the number the peer answers with: 42 for version 41.
  EXPECT_EQ(client.CompareVersion(41), 42);
  EXPECT_EQ(next_request(), "REQUEST COMPARE_VERSION len=4 extra=0 header=ok padding=ok version=41");
  // KILLSERVER is its own peer line, not a REQUEST. The connection outlives it, as the Logout
  // below shows.
  EXPECT_EQ(client.KillServer(), 0);
  EXPECT_EQ(next_request(), "KILLSERVER");

  // Still the first connection.
  EXPECT_TRUE(client.Logout());
  EXPECT_EQ(next_request(), "REQUEST LOGOUT len=0 extra=0 header=ok padding=ok");
  EXPECT_EQ(client.own_path(), own);
}

TEST_F(ServiceIpcClientTest, TextsThatDoNotFitAreRefusedUnsent) {
  // Each fitting text is one shorter than a refused one: 31 against 32, and 259 against 260.
  const std::string s31(31, 'a'), s32(32, 'a'), s259(259, 'v'), s260(260, 'v'), s34(34, 'c');
  char value[260];
  EXPECT_FALSE(client.Login(1, "", "pw"));
  EXPECT_FALSE(client.Login(1, "alice", ""));
  // A null account is refused like an empty one.
  EXPECT_FALSE(client.Login(1, nullptr, "pw"));
  EXPECT_FALSE(client.Login(1, s32.c_str(), "pw"));
  EXPECT_FALSE(client.Login(1, "alice", s32.c_str()));
  EXPECT_FALSE(client.Login(1, s34.c_str(), "alice", "pw"));
  EXPECT_FALSE(client.SetConfig(s32.c_str(), "key", "v"));
  EXPECT_FALSE(client.SetConfig("base", s32.c_str(), "v"));
  EXPECT_FALSE(client.SetConfig("base", "key", s260.c_str()));
  EXPECT_FALSE(client.GetConfig("base", s32.c_str(), value));

  // Nothing went out: the next request the peer sees is this one, and the
  // longest texts that fit travel whole.
  EXPECT_TRUE(client.SetConfig(s31.c_str(), s31.c_str(), s259.c_str()));
  // Had any refused call written to the socket, its line would come first and this comparison
  // would fail.
  EXPECT_EQ(next_request(), "REQUEST SET_SETTING len=325 extra=0 header=ok padding=ok result=0 section=" + s31 +
                                " key=" + s31 + " value=" + s259);
  EXPECT_TRUE(client.GetConfig(s31.c_str(), s31.c_str(), value));
  next_request();
  // 259 characters plus the NUL fill the 260-byte buffer exactly.
  EXPECT_EQ(std::string(value), s259);
}

// Replies the client must refuse, each followed by an exchange that works on
// the same connection.
TEST_F(ServiceIpcClientTest, WrongRepliesAreRefusedAndTheConnectionStays) {
  int error = 99, state = 99;
  char value[260];

  // The "next" control spoils the peer's reply to the following request only. The control
  // request's own line is counted at the end.
  ASSERT_TRUE(client.SetConfig("peer", "next", "wrong_length"));
  // A refused reply leaves both outputs at 99.
  EXPECT_FALSE(client.GetServiceStatus(error, state));
  EXPECT_EQ(state, 99);
  EXPECT_EQ(error, 99);

  ASSERT_TRUE(client.SetConfig("peer", "next", "wrong_length"));
  EXPECT_FALSE(client.Logout());  // a LOGOUT reply with a payload

  ASSERT_TRUE(client.SetConfig("peer", "next", "other_name"));
  EXPECT_FALSE(client.GetConfig("base", "startrun", value));

  ASSERT_TRUE(client.SetConfig("peer", "next", "short_version"));
  // -3 marks a short version reply. It differs from the -1 a closed client returns in
  // OwnSocketFileGoesWithTheConnection.
  EXPECT_EQ(client.CompareVersion(1), -3);

  EXPECT_TRUE(client.GetServiceStatus(error, state));
  EXPECT_EQ(state, 1);
  EXPECT_EQ(client.CompareVersion(1), 2);
  EXPECT_EQ(client.own_path(), own);
  // Ten lines: four controls, four refused exchanges, one status and one version. Every one must
  // be a REQUEST, so no CONNECT line, which would mean a reconnection, slipped in.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(next_request().rfind("REQUEST ", 0), 0u);
  // No second connection was made.
  EXPECT_TRUE(client.Logout());
  EXPECT_EQ(next_request(), "REQUEST LOGOUT len=0 extra=0 header=ok padding=ok");
}

TEST_F(ServiceIpcClientTest, ReconnectsWithANewOwnPath) {
  int error, state;
  // The server closes after answering.
  ASSERT_TRUE(client.SetConfig("peer", "next", "close"));
  next_request();
  EXPECT_TRUE(client.Logout());
  next_request();
  // The peer prints CLOSED when it closes. The client only finds out on its next exchange.
  ASSERT_EQ(peer.read_line(), "CLOSED");
  // This call reconnects on its own before sending, so it succeeds and a CONNECT line comes before
  // its request.
  EXPECT_TRUE(client.GetServiceStatus(error, state));
  std::string second = peer.read_line();
  ASSERT_EQ(second.rfind("CONNECT ", 0), 0u);
  // Drops the 8 characters of "CONNECT ".
  second = second.substr(8);
  EXPECT_NE(second, own);
  EXPECT_EQ(second, client.own_path());
  // Reconnecting removes the previous own socket file.
  EXPECT_FALSE(is_socket(own)) << "the old own socket file is left behind";
  EXPECT_EQ(next_request(), "REQUEST GET_STATUS len=0 extra=0 header=ok padding=ok");

  // A badly marked reply closes the socket; the next exchange reconnects.
  ASSERT_TRUE(client.SetConfig("peer", "next", "bad_magic"));
  next_request();
  // The bad reply fails the call and closes the socket, so IsConnected is false until the next
  // exchange reconnects.
  EXPECT_FALSE(client.GetServiceStatus(error, state));
  next_request();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.GetServiceStatus(error, state));
  std::string third = peer.read_line();
  ASSERT_EQ(third.rfind("CONNECT ", 0), 0u);
  EXPECT_NE(third.substr(8), second);
  EXPECT_FALSE(is_socket(second));
}

TEST_F(ServiceIpcClientTest, OwnSocketFileGoesWithTheConnection) {
  EXPECT_TRUE(is_socket(own));
  EXPECT_TRUE(client.close());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(is_socket(own));
  // -1 here is the not-connected result.
  EXPECT_EQ(client.KillServer(), -1);
  EXPECT_EQ(client.CompareVersion(1), -1);

  // Nothing listens at nobody.sock, so both connects fail and no own path is kept.
  CServiceIpcClient lost(tmp.path().c_str());
  EXPECT_FALSE(lost.connect(tmp.file("nobody.sock").c_str()));
  EXPECT_FALSE(lost.connect(nullptr));
  EXPECT_EQ(lost.own_path(), "");
  EXPECT_FALSE(lost.Logout());  // no path to reconnect to

  // Neither client left an own socket file behind.
  DIR* dir = ::opendir(tmp.path().c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = ::readdir(dir)) {
    EXPECT_NE(std::string(entry->d_name).rfind("velkremote_ipc_", 0), 0u) << entry->d_name;
  }
  ::closedir(dir);
}

// Both threads use one client for 200 rounds each. A reply taken by the wrong thread would give a
// wrong state or value, and that counts as a failure.
TEST_F(ServiceIpcClientTest, TwoThreadsOnOneClientNeverInterleave) {
  // Set once so that every GetConfig should read studio. The 400 request lines that follow are
  // never read.
  ASSERT_TRUE(client.SetConfig("base", "hostname", "studio"));
  next_request();
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::thread poller([&] {
    for (int i = 0; i < kRounds; ++i) {
      int error = -1, state = -1;
      // State 1 is the peer's default status, as EveryCommandRoundTrips shows.
      if (!client.GetServiceStatus(error, state) || state != 1) ++failures;
    }
  });
  std::thread gui([&] {
    char value[260];
    for (int i = 0; i < kRounds; ++i) {
      if (!client.GetConfig("base", "hostname", value) || std::string(value) != "studio") ++failures;
    }
  });
  poller.join();
  gui.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client.own_path(), own);
}

// While the service is down any local user may bind its socket path in /tmp.
// The client talks only to a server run by root or by its own user: a
// squatter running as nobody never sees the account and password of a LOGIN.
TEST(ServiceIpcClientSquatterTest, ServerOfAnotherUserIsRefused) {
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable();
  test::OtherUser nobody;
  ASSERT_TRUE(nobody.ok());
  TempDir tmp;
  // 0755 lets the other user pass through the temp dir to reach shared.
  ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
  const std::string shared = tmp.file("shared");  // world-writable like /tmp
  // mkdir's mode is masked by the umask, so chmod sets the sticky, world-writable bits again.
  ASSERT_EQ(0, ::mkdir(shared.c_str(), 01777));
  ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
  const std::string path = shared + "/service.sock";
  ChildProcess squatter(nobody.PythonPeer("tray_ipc_peer.py", {"serve", path}));
  ASSERT_EQ(squatter.read_line(), "READY");

  test::LogCapture log;
  CServiceIpcClient client(tmp.path().c_str());
  // Refused because the server's uid is neither root nor the client's own. The log line below
  // names that uid.
  EXPECT_FALSE(client.connect(path.c_str()));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.Login(1, "alice", "s3cret"));
  EXPECT_TRUE(log.AnyHolds("CIpcClient refused the server at " + path + ": it runs as uid 65534"));
  // The refused client keeps no own path.
  EXPECT_EQ(client.own_path(), "");

  // A client told to accept that user talks to it (and the squatter hears it).
  CServiceIpcClient trusting(tmp.path().c_str(), {65534});
  ASSERT_TRUE(trusting.connect(path.c_str()));
  EXPECT_TRUE(trusting.Login(3, "", ""));
  // Lines up to the trusting client's request: connections only, no request.
  for (std::string line = squatter.read_line(); line.rfind("REQUEST LOGIN", 0) != 0; line = squatter.read_line()) {
    ASSERT_EQ(line.rfind("CONNECT ", 0), 0u) << line;
  }
}

// socat streams 600 'A' bytes from a file to whoever connects. It never sends a valid reply.
TEST(ServiceIpcClientSocatTest, GarbageReplyFails) {
  if (!test::have_program("socat")) GTEST_SKIP() << "socat not installed";
  TempDir tmp;
  std::string path = tmp.file("garbage.sock");
  test::write_file(tmp.file("garbage"), std::string(600, 'A'));
  ChildProcess socat({"socat", "-u", "OPEN:" + tmp.file("garbage"), "UNIX-LISTEN:" + path});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // socat prints no ready line, so the test polls every 20 ms, for at most 10 s, until the socket
  // file exists.
  while (!is_socket(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  CServiceIpcClient client(tmp.path().c_str());
  ASSERT_TRUE(client.connect(path.c_str()));
  int error = 5, state = 5;
  // The garbage reply fails the call and leaves state at 5.
  EXPECT_FALSE(client.GetServiceStatus(error, state));
  EXPECT_EQ(state, 5);
}

}  // namespace
