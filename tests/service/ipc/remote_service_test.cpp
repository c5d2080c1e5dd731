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
#include <mutex>
#include <string>
#include <thread>

#include "protocol/ipc/service_ipc_client.h"
#include "support/child_process.h"
#include "support/log_capture.h"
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
                                                 {"base.password", "visit1"}, {"base.user", "alice"},
                                                 {"forward.key", "x"}};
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

  // Runs the Python tray client, as nobody when `as_nobody`; every case must pass.
  void RunTray(bool as_nobody) {
    // A copy nobody can read, whatever the checkout's modes; the system
    // interpreter, which nobody may run.
    for (const char* name : {"tray_ipc_peer.py", "peer_io.py"}) {
      ASSERT_TRUE(
          test::write_file(tmp.file(name), test::read_file(std::string(QUORV_SOURCE_DIR) + "/tests/peers/" + name)));
      ASSERT_EQ(0, ::chmod(tmp.file(name).c_str(), 0644));
    }
    std::vector<std::string> argv;
    if (as_nobody) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const std::string& arg : std::vector<std::string>{"/usr/bin/python3", tmp.file("tray_ipc_peer.py"), "tray",
                                                           path, as_nobody ? "user" : "root"})
      argv.push_back(arg);
    ChildProcess tray(argv);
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

TEST_F(RemoteServiceTest, TrayClientAsNobodySeesOnlyTheTrayKeys) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the client as nobody needs root";
  if (!test::have_program("setpriv")) GTEST_SKIP() << "setpriv not installed";
  test::LogCapture log;
  const auto before = listener->Settings();
  RunTray(true);
  auto after = listener->Settings();
  EXPECT_EQ(after["base.user"], "bob");
  after["base.user"] = before.at("base.user");
  EXPECT_EQ(after, before);  // password, credentials, hostname and [forward] untouched
  EXPECT_TRUE(log.AnyHolds("SET_SETTING of [base] pass refused to uid 65534"));
  EXPECT_TRUE(log.AnyHolds("GET_SETTING of [forward] key refused to uid 65534"));
  EXPECT_FALSE(log.AnyHolds("secretpass"));
  EXPECT_FALSE(log.AnyHolds("visit1"));
  EXPECT_FALSE(log.AnyHolds("evil"));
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
