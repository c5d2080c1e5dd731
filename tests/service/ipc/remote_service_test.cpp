// The service's tray IPC against the tray's own client (CServiceIpcClient)
// and the Python tray client written from the record tables, run as root and
// as nobody, with small fakes for the listener and the remote client.
#include "service/ipc/remote_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ipc/service_ipc_client.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using namespace quorv;
using quorv::test::ChildProcess;
using quorv::test::TempDir;

namespace {

class FakeListener : public ITrayServiceListener {
 public:
  uint16_t getClientState() override { return 1; }
  int32_t getClientStateError() override { return 0; }
  std::string GetConfig(const std::string& section, const std::string& key) override {
    std::lock_guard<std::mutex> hold(lock);
    auto it = settings.find((section.empty() ? "base" : section) + "." + key);
    return it == settings.end() ? std::string() : it->second;
  }
  bool SetConfig(const std::string& section, const std::string& key, const std::string& value) override {
    if (key.empty()) return false;
    std::lock_guard<std::mutex> hold(lock);
    settings[(section.empty() ? "base" : section) + "." + key] = value;
    return true;
  }
  void GetVPNInfo(std::string& address, uint32_t& word0, uint32_t& word1, std::string& out) override {
    std::lock_guard<std::mutex> hold(lock);
    address = "10.8.0.5";
    word0 = 0;
    word1 = 0;
    out = groups;
  }
  std::string GetVPNMembers(uint32_t group_id) override {
    return group_id == 7 ? R"({"group_id":7,"mbrs":[{"ip_address":"10.8.0.6","is_online":1,"name":"bob","type":1}]})"
                         : "";
  }
  void ClearVPNInfo() override {
    std::lock_guard<std::mutex> hold(lock);
    groups.clear();
  }
  std::map<std::string, int64_t> getControlList() override {
    std::lock_guard<std::mutex> hold(lock);
    return control;
  }

  std::map<std::string, std::string> Settings() {
    std::lock_guard<std::mutex> hold(lock);
    return settings;
  }

  std::mutex lock;
  std::map<std::string, std::string> settings = {{"base.hostname", "h1"},     {"base.fastcode", "k123456789"},
                                                 {"base.pass", "secretpass"}, {"base.fastcodepwd", "fcp"},
                                                 {"base.password", "visit1"}, {"base.lockpsw", "lock1"},
                                                 {"base.user", "alice"},      {"forward.key", "x"}};
  std::string groups = R"({"grps":[{"id":7,"name":"office","type":1}]})";
  std::map<std::string, int64_t> control = {{"alice", 1700000000}, {"bob", -5}};
};

class FakeLogin : public ITrayLoginClient {
 public:
  bool LoginWithAccount(const char* account, const char* password) override {
    std::lock_guard<std::mutex> hold(lock);
    last_account = account;
    return std::string(account) == "alice" && std::string(password) == "s3cret";
  }
  bool Login() override {
    std::lock_guard<std::mutex> hold(lock);
    ++logins;
    return true;
  }
  int GetLoginError() override { return -7; }
  bool Logout() override {
    std::lock_guard<std::mutex> hold(lock);
    ++logouts;
    return true;
  }
  std::mutex lock;
  std::string last_account;
  int logins = 0;
  int logouts = 0;
};

class TestService : public CDorvanelRemoteService {
 public:
  using CDorvanelRemoteService::CDorvanelRemoteService;
  void Shutdown() { ::shutdown(m_socket.GetHandle(), SHUT_RDWR); }
};

class RemoteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
    ASSERT_TRUE(service.Open(path.c_str()));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    loop = std::thread([this] { service.loop(); });
    // loop() listens on its own thread; clients connect once it does.
    ASSERT_TRUE(test::wait_until([this] { return Listening(); }));
  }

  bool Listening() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  void TearDown() override {
    service.Shutdown();
    loop.join();
  }

  // The Python tray client with `args`, run as `uid` (root: as this
  // process; another uid from a copy every user can read).
  std::vector<std::string> TrayPeer(uid_t uid, const std::vector<std::string>& args) {
    if (uid == 0) return test::python_peer("tray_ipc_peer.py", args);
    return others.PythonPeer("tray_ipc_peer.py", args, uid);
  }

  // Runs the Python tray client, as nobody when `as_nobody`; every case must pass.
  void RunTray(bool as_nobody) {
    ChildProcess tray(TrayPeer(as_nobody ? test::kOtherUid : 0, {"tray", path, as_nobody ? "user" : "admin"}));
    ASSERT_TRUE(tray.running());
    int passed = 0;
    for (std::string line = tray.read_line(); line != "DONE"; line = tray.read_line()) {
      ASSERT_FALSE(line.empty()) << "the tray client stopped early";
      EXPECT_EQ(line.rfind("PASS ", 0), 0u) << line;
      ++passed;
    }
    EXPECT_GT(passed, 10);
  }

  TempDir tmp;
  test::OtherUser others;
  std::string path = tmp.file("service.sock");
  std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>();
  std::shared_ptr<FakeLogin> login = std::make_shared<FakeLogin>();
  TestService service{login, listener};
  std::thread loop;
};

TEST_F(RemoteServiceTest, TrayClientAsRootReadsAndWritesEverything) {
  test::LogCapture log;
  RunTray(false);
  EXPECT_EQ(listener->Settings()["base.password"], "newpw");
  EXPECT_EQ(login->logins, 2);  // types 3 and 5
  EXPECT_EQ(login->logouts, 1);
  EXPECT_EQ(log.Count("CRemoteServiceParser LOGIN type invalid"), 2);
  EXPECT_EQ(log.Count("CRemoteService parser login with mac"), 1);
  EXPECT_FALSE(log.AnyHolds("secretpass"));
  EXPECT_FALSE(log.AnyHolds("newpw"));
}

// How many of the captured lines hold `text`.
int LinesHolding(const test::LogCapture& log, const std::string& text) {
  int n = 0;
  for (const std::string& message : log.Messages()) n += message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Nobody is no admin: it reads the tray's keys and the VPN view, and every
// command that would steer the host is refused, logged with the uid once per
// command (the rate limit holds back the rest).
TEST_F(RemoteServiceTest, TrayClientAsNobodyOnlyReads) {
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable();
  test::LogCapture log;
  const auto before = listener->Settings();
  RunTray(true);
  EXPECT_EQ(listener->Settings(), before);
  EXPECT_EQ(login->logins, 0);
  EXPECT_EQ(login->logouts, 0);
  EXPECT_EQ(login->last_account, "");
  for (const char* line :
       {"LOGIN refused to uid 65534", "LOGOUT refused to uid 65534", "SET_SETTING of [base] user refused to uid 65534",
        "GET_SETTING of [base] pass refused to uid 65534"}) {
    EXPECT_TRUE(log.AnyHolds(line)) << line;
  }
  // Four LOGINs and seven SET_SETTINGs were refused: one line each.
  EXPECT_EQ(log.Count("CRemoteServiceParser LOGIN refused to uid 65534: not an admin"), 1);
  EXPECT_EQ(LinesHolding(log, "CRemoteServiceParser SET_SETTING of "), 1);
  EXPECT_FALSE(log.AnyHolds("secretpass"));
  EXPECT_FALSE(log.AnyHolds("visit1"));
  EXPECT_FALSE(log.AnyHolds("evil"));
  // The lock password is read as the access password is: whether it is set
  // (the client checked "********" above, before any refused read, whose
  // line would be written), never the value, and no refusal; not set, empty.
  EXPECT_FALSE(log.AnyHolds("lock1"));
  EXPECT_FALSE(log.AnyHolds("lockpsw refused"));
  listener->SetConfig("base", "lockpsw", "");
  ChildProcess get(TrayPeer(test::kOtherUid, {"get", path, "base", "lockpsw"}));
  EXPECT_EQ(get.read_line(), "VALUE 1 ");
}

// A burst of refused commands costs a few log lines, not one a command.
TEST_F(RemoteServiceTest, RefusedCommandsInABurstLogAFewLines) {
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable();
  test::LogCapture log;
  for (uid_t uid : {test::kOtherUid, static_cast<uid_t>(60001)}) {
    ChildProcess burst(TrayPeer(uid, {"burst", path, "500"}));
    EXPECT_EQ(burst.read_line(), "REFUSED 500") << uid;
  }
  EXPECT_EQ(listener->Settings().count("base.k0"), 0u);
  // Each user's first refusal is written; the 499 after it are counted.
  EXPECT_LE(LinesHolding(log, "refused to uid 65534"), 1);
  EXPECT_EQ(LinesHolding(log, "refused to uid 60001"), 1);
  EXPECT_TRUE(log.AnyHolds("SET_SETTING of [base] k0 refused to uid 60001")) << "another user has lines of its own";
}

// How many of a "hold" peer's connections the service has closed so far;
// waits until at least `at_least` (or the peer's lines stop).
int ClosedAtLeast(ChildProcess& peer, int at_least) {
  int closed = 0;
  while (closed < at_least) {
    const std::string line = peer.read_line();
    if (line.empty()) break;
    if (line.rfind("CLOSED ", 0) == 0) closed = std::stoi(line.substr(7));
  }
  return closed;
}

// Users who are not admins crowd the socket with idle connections: each gets
// at most kTrayPerUidMaxConnections, all of them together at most
// kTrayOthersMaxConnections, and root is still answered; when they leave,
// their places are given back.
TEST_F(RemoteServiceTest, IdleCrowdsOfOtherUsersLeaveRoomForAdmins) {
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable();
  ChildProcess nobody(TrayPeer(test::kOtherUid, {"hold", path, std::to_string(kIpcDefaultMaxConnections)}));
  ASSERT_EQ(nobody.read_line(), "OPEN " + std::to_string(kIpcDefaultMaxConnections));
  EXPECT_EQ(ClosedAtLeast(nobody, kIpcDefaultMaxConnections - kTrayPerUidMaxConnections),
            kIpcDefaultMaxConnections - kTrayPerUidMaxConnections);
  // More users, each within its own bound, until the others' share is used up.
  std::vector<std::unique_ptr<ChildProcess>> crowd;
  const int users = kTrayOthersMaxConnections / kTrayPerUidMaxConnections;
  for (int i = 0; i < users; ++i) {
    crowd.push_back(
        std::make_unique<ChildProcess>(TrayPeer(60001 + i, {"hold", path, std::to_string(kTrayPerUidMaxConnections)})));
    ASSERT_EQ(crowd.back()->read_line(), "OPEN " + std::to_string(kTrayPerUidMaxConnections));
  }
  // The last user's connections found no room; the others' stay open.
  EXPECT_EQ(ClosedAtLeast(*crowd.back(), kTrayPerUidMaxConnections), kTrayPerUidMaxConnections);
  EXPECT_TRUE(test::wait_until([&] { return service.others_connections() == kTrayOthersMaxConnections; }));

  for (int i = 0; i < 3; ++i) {
    CServiceIpcClient root(tmp.path().c_str());
    ASSERT_TRUE(root.connect(path.c_str())) << i;
    int error = 0, state = 0;
    EXPECT_TRUE(root.GetServiceStatus(error, state)) << i;
    EXPECT_EQ(state, 1);
  }

  // Once the crowd has gone, its places are free again: a user who is not
  // an admin is answered.
  nobody.stop();
  for (auto& user : crowd) user->stop();
  EXPECT_TRUE(test::wait_until([&] { return service.live_connections() == 0; }));
  EXPECT_EQ(service.others_connections(), 0);
  ChildProcess status(TrayPeer(test::kOtherUid, {"status", path}));
  EXPECT_EQ(status.read_line(), "STATUS 1 0");
}

// A connection whose next request does not begin in time is closed; the
// tray's client connects again on its next exchange, which succeeds.
TEST_F(RemoteServiceTest, IdleConnectionsAreClosedAndTheTrayReconnects) {
  service.set_idle_timeout_ms(300);
  CServiceIpcClient client(tmp.path().c_str());
  ASSERT_TRUE(client.connect(path.c_str()));
  int error = 0, state = 0;
  ASSERT_TRUE(client.GetServiceStatus(error, state));
  ASSERT_TRUE(test::wait_until([&] { return service.live_connections() == 0; }));
  char value[260] = {};
  EXPECT_TRUE(client.GetConfig("base", "hostname", value));
  EXPECT_STREQ(value, "h1");
  EXPECT_TRUE(client.GetServiceStatus(error, state));
  EXPECT_EQ(state, 1);

  // A connection that never sends is closed the same way.
  ChildProcess idle(TrayPeer(0, {"hold", path, "1"}));
  ASSERT_EQ(idle.read_line(), "OPEN 1");
  EXPECT_EQ(ClosedAtLeast(idle, 1), 1);
}

// The tray's own client, as root in this process.
TEST_F(RemoteServiceTest, TrayOwnClientEveryCommand) {
  test::LogCapture log;
  CServiceIpcClient client(tmp.path().c_str());
  ASSERT_TRUE(client.connect(path.c_str()));

  int error = 99, state = 99;
  ASSERT_TRUE(client.GetServiceStatus(error, state));
  EXPECT_EQ(state, 1);
  EXPECT_EQ(error, 0);

  EXPECT_TRUE(client.Login(1, "alice", "s3cret"));
  EXPECT_EQ(login->last_account, "alice");
  EXPECT_FALSE(client.Login(1, "alice", "wrong"));
  EXPECT_TRUE(client.Login(3, "", ""));
  EXPECT_FALSE(client.Login(2, "", ""));
  EXPECT_FALSE(log.AnyHolds("s3cret"));

  char value[260] = {};
  ASSERT_TRUE(client.GetConfig("base", "pass", value));
  EXPECT_STREQ(value, "secretpass");
  EXPECT_TRUE(client.SetConfig("base", "password", "p2"));
  ASSERT_TRUE(client.GetConfig("base", "password", value));
  EXPECT_STREQ(value, "p2");
  EXPECT_FALSE(client.SetConfig("base", "", "v"));  // the listener refuses an empty key
  ASSERT_TRUE(client.GetConfig("base", "missing", value));
  EXPECT_STREQ(value, "");

  // The tray's client sends GET_CONTROL_LISTS without a record.
  char names[260] = {}, times[260] = {};
  ASSERT_TRUE(client.GetControlList(names, times));
  EXPECT_STREQ(names, "alice|bob|");
  EXPECT_STREQ(times, "1700000000|-5|");

  VPN_INFO info{};
  ASSERT_TRUE(client.GetVpnInfo(info));
  EXPECT_STREQ(info.address, "10.8.0.5");
  EXPECT_STREQ(info.groups, listener->groups.c_str());
  VPN_GROUP_MEMBERS members{};
  members.group_id = 7;
  ASSERT_TRUE(client.GetVpnGroupMembers(members));
  EXPECT_EQ(members.group_id, 7u);
  EXPECT_NE(std::string(members.members).find("\"bob\""), std::string::npos);

  EXPECT_TRUE(client.Logout());
  ASSERT_TRUE(client.GetVpnInfo(info));
  EXPECT_STREQ(info.groups, "");
  EXPECT_STREQ(info.address, "10.8.0.5");
}

// Entries that do not fit the 260-byte texts are left out whole, the names
// and times lists in step; texts longer than their fields are cut.
TEST_F(RemoteServiceTest, OverlongTextsAreBounded) {
  {
    std::lock_guard<std::mutex> hold(listener->lock);
    listener->control.clear();
    // 25 names of 10 bytes, 11 with the bar.
    for (int i = 0; i < 25; ++i) listener->control[std::string("peer") + char('A' + i) + "xxxxx"] = 1000 + i;
    listener->control["z" + std::string(300, 'y')] = 1;  // never fits
    listener->groups = std::string(5000, 'g');
    listener->settings["base.long"] = std::string(400, 'v');
  }
  CServiceIpcClient client(tmp.path().c_str());
  ASSERT_TRUE(client.connect(path.c_str()));
  char names[261] = {}, times[261] = {};
  ASSERT_TRUE(client.GetControlList(names, times));
  const std::string n(names), t(times);
  size_t name_count = std::count(n.begin(), n.end(), '|');
  size_t time_count = std::count(t.begin(), t.end(), '|');
  EXPECT_EQ(name_count, 23u);  // 23 * 11 bytes fit in 259, 24 do not
  EXPECT_EQ(name_count, time_count);
  EXPECT_EQ(n.find('z'), std::string::npos);
  EXPECT_EQ(t.rfind("1024|"), std::string::npos);

  VPN_INFO info{};
  ASSERT_TRUE(client.GetVpnInfo(info));
  EXPECT_EQ(std::strlen(info.groups), 4095u);
  char value[260] = {};
  ASSERT_TRUE(client.GetConfig("base", "long", value));
  EXPECT_EQ(std::strlen(value), 259u);
}

}  // namespace
