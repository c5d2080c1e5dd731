// The service bridge against the Python stand-in of the service's side of
// the tray IPC, run with the service's login behaviour (--follow-login):
// polling and announcing, the hostname gate, a login held on its own
// connection, secrets kept out of every output, a service that dies and
// comes back.
#include "tray/bridge/service_client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using quorv::test::ChildProcess;
using quorv::test::TempDir;

namespace {

class ServiceBridge : public ::testing::Test {
 protected:
  void StartPeer(std::vector<std::string> options) {
    std::vector<std::string> args = {"serve", path, "--follow-login"};
    args.insert(args.end(), options.begin(), options.end());
    peer = std::make_unique<ChildProcess>(quorv::test::python_peer("tray_ipc_peer.py", args));
    ASSERT_EQ(peer->read_line(), "READY");
  }

  // Connects the bridge and records what it announces (on the worker
  // thread: no event loop is needed).
  void StartBridge(unsigned reply_timeout_ms = QServiceClient::kDefaultReplyTimeoutMs) {
    bridge = std::make_unique<QServiceClient>(nullptr, reply_timeout_ms, tmp.path().c_str());
    QObject::connect(
        bridge.get(), &QServiceClient::changeStatus, bridge.get(),
        [this](int status) {
          std::lock_guard<std::mutex> hold(lock);
          announced.push_back(status);
          told.push_back(status);
        },
        Qt::DirectConnection);
    QObject::connect(
        bridge.get(), &QServiceClient::loginDone, bridge.get(),
        [this](int status) {
          std::lock_guard<std::mutex> hold(lock);
          told.push_back(kDone + status);
        },
        Qt::DirectConnection);
    ASSERT_TRUE(bridge->Connect(path.c_str()));
    ASSERT_EQ(peer->wait_for("CONNECT "), bridge->own_path());
  }

  std::vector<int> Announced() {
    std::lock_guard<std::mutex> hold(lock);
    return announced;
  }
  ::testing::AssertionResult WaitAnnounced(std::vector<int> expected, int timeout_ms = 15000) {
    if (quorv::test::wait_until([&] { return Announced() == expected; }, timeout_ms)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "announced: " << ::testing::PrintToString(Announced());
  }
  // Announcements and ends of logins in the order they came, each end as
  // kDone + its state.
  static constexpr int kDone = 100;
  std::vector<int> Told() {
    std::lock_guard<std::mutex> hold(lock);
    return told;
  }
  ::testing::AssertionResult WaitTold(std::vector<int> expected, int timeout_ms = 15000) {
    if (quorv::test::wait_until([&] { return Told() == expected; }, timeout_ms)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "told: " << ::testing::PrintToString(Told());
  }
  // Reads the peer's lines up to the n-th further GET_STATUS request;
  // answers every line read.
  std::vector<std::string> Polls(int n) {
    std::vector<std::string> lines;
    while (n > 0) {
      std::string line = peer->read_line();
      if (line.empty()) break;
      if (line.rfind("REQUEST GET_STATUS", 0) == 0) --n;
      lines.push_back(line);
    }
    return lines;
  }
  // Own socket files of this process's clients in the temporary folder.
  int OwnSocketFiles() {
    int n = 0;
    if (DIR* d = ::opendir(tmp.path().c_str())) {
      while (dirent* e = ::readdir(d)) n += std::string(e->d_name).rfind("velkremote_ipc_", 0) == 0;
      ::closedir(d);
    }
    return n;
  }

  void TearDown() override {
    if (bridge) bridge->stop();
  }

  TempDir tmp;
  std::string path = tmp.file("service.sock");
  std::unique_ptr<ChildProcess> peer;
  std::unique_ptr<QServiceClient> bridge;
  std::mutex lock;
  std::vector<int> announced, told;
};

bool Holds(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// On line from the start: announced once, after the first poll; not again
// while the state stays; again after logout(); a stored-credentials login
// shows 2, then 1.
TEST_F(ServiceBridge, AnnouncesEachChangeOnce) {
  StartPeer({"--set", "base.hostname=h1"});
  StartBridge();
  ASSERT_TRUE(bridge->Run());
  ASSERT_TRUE(WaitAnnounced({1}));
  Polls(3);
  EXPECT_EQ(Announced(), std::vector<int>({1}));

  // A poll under way when logout() is called (its GET_STATUS asked before
  // the LOGOUT, answered after it) announces nothing: the state it read is
  // the old one, and announced after the logout it would read as the
  // outcome of a login that follows. Then the logout's 0.
  EXPECT_TRUE(bridge->setConfig("peer", "status_delay", "1500"));
  ASSERT_FALSE(peer->wait_for("REQUEST SET_SETTING").empty());  // the polls read before it are passed over
  ASSERT_FALSE(peer->wait_for("REQUEST GET_STATUS").empty());
  EXPECT_TRUE(bridge->logout());
  EXPECT_TRUE(bridge->setConfig("peer", "status_delay", "0"));
  ASSERT_TRUE(quorv::test::wait_until([&] { return Announced().back() == 0; }));
  std::vector<int> seen = Announced();
  EXPECT_EQ(seen, std::vector<int>({1, 0}));
  EXPECT_TRUE(bridge->login());
  seen.push_back(2);
  seen.push_back(1);
  ASSERT_TRUE(WaitAnnounced(seen));
  EXPECT_EQ(bridge->getConfig("base", "hostname"), "h1");
}

// State 1 waits for a hostname (one character is one); state 0 does not.
TEST_F(ServiceBridge, OnLineWaitsForTheHostname) {
  StartPeer({"--state", "1,0"});
  StartBridge();
  bridge->Run();
  const std::vector<std::string> lines = Polls(3);
  EXPECT_TRUE(Holds(lines, "key=hostname"));
  EXPECT_TRUE(Announced().empty());
  EXPECT_TRUE(bridge->setConfig("base", "hostname", "h"));
  ASSERT_TRUE(WaitAnnounced({1}));

  EXPECT_TRUE(bridge->setConfig("base", "hostname", ""));
  EXPECT_TRUE(bridge->setConfig("peer", "status", "0,-1"));
  ASSERT_TRUE(WaitAnnounced({1, 0}));
}

// An account login the service holds for 10 s: it travels on a second
// connection, the screens' exchanges and the polling go on, and the login's
// connection is given up at the reply time-out.
TEST_F(ServiceBridge, HeldLoginBlocksNothing) {
  StartPeer({"--set", "base.hostname=h1", "--set", "peer.login_delay=10000"});
  StartBridge(1500);
  bridge->Run();
  ASSERT_TRUE(WaitAnnounced({1}));
  EXPECT_TRUE(bridge->login(1, "", "user1", "s3cret"));
  ASSERT_FALSE(peer->wait_for("CONNECT ").empty());
  EXPECT_EQ(peer->wait_for("REQUEST LOGIN").rfind(" len=104", 0), 0u);
  EXPECT_EQ(OwnSocketFiles(), 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bridge->getConfig("base", "hostname"), "") << i;
  ASSERT_TRUE(WaitAnnounced({1, 2}));
  // Closed at the time-out: its own socket file goes with it.
  EXPECT_TRUE(quorv::test::wait_until([&] { return OwnSocketFiles() == 1; }, 10000));
  Polls(2);
}

// A refused account login: state 0 and the service's error; nothing of the
// password in the log or on standard output.
TEST_F(ServiceBridge, RefusedLoginAndNoSecretInOutput) {
  StartPeer({"--set", "base.hostname=h1"});
  StartBridge();
  quorv::test::LogCapture log;
  testing::internal::CaptureStdout();
  bridge->Run();
  ASSERT_TRUE(WaitAnnounced({1}));
  bridge->login(1, "", "user1", "wrong");
  ASSERT_TRUE(quorv::test::wait_until([&] { return Announced().back() == 0; }));
  EXPECT_EQ(bridge->getLoginErrorCode(), -1);
  bridge->login(1, "", "user1", "s3cret");
  ASSERT_TRUE(quorv::test::wait_until([&] { return !Announced().empty() && Announced().back() == 1; }));
  bridge->stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(out.find("wrong"), std::string::npos);
  EXPECT_FALSE(log.AnyHolds("s3cret"));
  EXPECT_TRUE(log.AnyHolds("user1"));
}

// The end of a login tells the state read after it, also when no poll
// announces it again: the service fails the login only after the bridge
// read the logout's off line, so the outcome is the same state 0. It comes
// after every announcement of a state read before it, and a login that
// another follows does not tell its end.
TEST_F(ServiceBridge, LoginDoneTellsTheStateAfterTheLogin) {
  StartPeer({"--set", "base.hostname=h1", "--login-waits-for-polls", "1"});
  StartBridge();
  bridge->Run();
  ASSERT_TRUE(WaitTold({1}));
  EXPECT_TRUE(bridge->logout());
  bridge->login(1, "", "user1", "wrong");
  ASSERT_TRUE(WaitTold({1, 0, kDone + 0}));
  EXPECT_EQ(bridge->getLoginErrorCode(), -1);
  Polls(2);
  EXPECT_EQ(Told(), std::vector<int>({1, 0, kDone + 0}));

  // A login refused before it is sent is over at once.
  bridge->login(1, "", "user1", "");
  ASSERT_TRUE(WaitTold({1, 0, kDone + 0, kDone + 0}));

  // One the service holds, and another asked for meanwhile: only the
  // second's end is told, after its on line.
  EXPECT_TRUE(bridge->setConfig("peer", "login_delay", "1000"));
  bridge->login(1, "", "user1", "wrong");
  ASSERT_NE(peer->wait_for("REQUEST LOGIN").find("password=wrong"), std::string::npos);
  bridge->login(1, "", "user1", "s3cret");
  ASSERT_NE(peer->wait_for("REQUEST LOGIN").find("password=s3cret"), std::string::npos);
  ASSERT_TRUE(WaitTold({1, 0, kDone + 0, kDone + 0, 1, kDone + 1}));
  Polls(2);
  EXPECT_EQ(Told(), std::vector<int>({1, 0, kDone + 0, kDone + 0, 1, kDone + 1}));
}

// Texts the record cannot carry, and an empty password, send nothing.
TEST_F(ServiceBridge, UnsendableLoginsSendNothing) {
  StartPeer({"--set", "base.hostname=h1"});
  StartBridge();
  bridge->Run();
  bridge->login(1, "", "user1", "");
  Polls(1);
  bridge->login(1, "", QString(32, 'a'), "s3cret");
  Polls(1);
  bridge->login(1, "", "user1", QString::fromUtf8("密码密码密码密码密码密码密码密码"));  // 48 bytes
  const std::vector<std::string> lines = Polls(2);
  EXPECT_FALSE(Holds(lines, "REQUEST LOGIN"));
  EXPECT_FALSE(Holds(lines, "CONNECT "));
  EXPECT_EQ(bridge->getGroupMembers("abc"), "");
  EXPECT_NE(peer->wait_for("REQUEST GET_VPN_MEMBERS").find(" group=0"), std::string::npos);
}

// The service dies in the middle of a poll: one announcement of 3, one
// failure line a second, no SIGPIPE; once it is back its state is
// announced and no stale own socket file is left.
TEST_F(ServiceBridge, ServiceDiesAndComesBack) {
  StartPeer({"--set", "base.hostname=h1"});
  StartBridge();
  bridge->Run();
  ASSERT_TRUE(WaitAnnounced({1}));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(bridge->setConfig("peer", "next", "die"));
  peer->wait_for("DIE");
  peer->wait();
  ASSERT_TRUE(WaitAnnounced({1, 3}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string out = testing::internal::GetCapturedStdout();
  size_t failures = 0;
  for (size_t at = 0; (at = out.find("GetServiceStatus failed\n", at)) != std::string::npos; ++at) ++failures;
  EXPECT_GE(failures, 2u) << out;
  EXPECT_EQ(Announced(), std::vector<int>({1, 3}));

  StartPeer({"--set", "base.hostname=h1", "--state", "0,0"});
  ASSERT_TRUE(WaitAnnounced({1, 3, 0}));
  EXPECT_EQ(OwnSocketFiles(), 1);
}

}  // namespace
