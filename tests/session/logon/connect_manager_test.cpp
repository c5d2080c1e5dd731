// The connection manager end to end: a test owner (as the host service builds
// it) against the stand-in logon server and the stand-in web API, both over
// TLS with certificates of a test CA; timings scaled down. The timers (the
// retry, the login time-out, the on-line channel's silence) run on a fake
// clock that the tests move, so that absences are proven without sleeping.
#include "session/logon/connect_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/task_bind.h"
#include "core/buffer/mem_alloctor.h"
#include "core/codec/md5.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_field.h"
#include "session/config/config_manager_raw.h"
#include "session/hostinfo/query_host_info_impl.h"
#include "session/webapi/save_modifytime_config.h"
#include "support/child_process.h"
#include "support/connect_owner.h"
#include "support/fake_clock.h"
#include "support/logon_server_peer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/wait_until.h"
#include "support/web_api_peer.h"

namespace {

using quorv::test::FakeClock;
using quorv::test::FromHex;
using quorv::test::LogonServerPeer;
using quorv::test::StateChange;
using quorv::test::TempDir;
using quorv::test::TestConnectOwner;
using quorv::test::WebApiPeer;
using quorv::test::WebApiRequest;

using quorv::test::kBegin;
using quorv::test::kIdle;
using quorv::test::kLoged;
using quorv::test::kLoging;

// Short enough for tests, long enough that nothing runs out on a loaded
// machine before it is meant to.
constexpr unsigned long kRetryMs = 700;

CConnectManager::Timings TestTimings() {
  CConnectManager::Timings t;
  t.retry_ms = kRetryMs;
  t.net_watch_ms = 60000;
  t.connect_timeout_ms = 5000;
  return t;
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The text of a login message (after its 20-byte head), from the event.
std::string LoginText(const std::string& event) {
  std::string bytes = FromHex(event.substr(event.find(' ') + 1));
  return bytes.size() > 20 ? bytes.substr(20) : std::string();
}

std::string Param(const WebApiRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.params) {
    if (k == name) return v;
  }
  return "<absent>";
}

class ConnectManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
    web_ = std::make_unique<WebApiPeer>(dir_.path());
    ASSERT_TRUE(web_->running());
    // The stand-in web API made the test CA and its certificates here.
    cert_ = dir_.file("server.crt");
    key_ = dir_.file("server.key");
    // The local-address test connection stays on this machine.
    SetBuiltinHost(BuiltinHost::kWebSite, "127.0.0.1");
    store_ = ConfigManagerRaw2::create(dir_.file("quorv.conf"));
    Set("dvapi", web_->server());
    Set("user", "alice");
    Set("pass", "p&ss=1");
    Set("account", "acct-7");
    Set("mac", "00:11:22:33:44:55");
    ScriptWeb(R"({"/remote/get-fastcode": {"code": "0", "datas": [["fastcode", "1234567890 extra"],
                   ["password", "fpw"], ["lastmodifytime", "1700000000"], ["sysserviceid", "svc-9"]]},
                  "/dorvanel/remote-info.update": {"code": "0", "datas": [["time", "111"],
                   ["configmodifiedtime", "222"]]}})");
  }

  void TearDown() override {
    owner_.reset();
    SetBuiltinHost(BuiltinHost::kWebSite, "");
  }

  // Moves the clock one retry interval once a retry is armed, so that it
  // runs. False when none was armed.
  bool FireRetry() {
    if (!quorv::test::wait_until([&] { return owner_->RetryPending(); })) return false;
    clock_.Advance(kRetryMs);
    return true;
  }
  // Lets `n` retry intervals pass one at a time, each followed by the
  // reactors running what fell due: what has not begun then never will.
  void PassRetryIntervals(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(kRetryMs);
      ASSERT_TRUE(owner_->Settle());
    }
  }

  void Set(const char* key, const std::string& value) { ASSERT_TRUE(store_->set_value("", key, value.c_str())); }
  std::string Get(const char* section, const char* key) { return GetConfigField(store_.get(), section, key); }
  void ScriptWeb(const std::string& json) { ASSERT_TRUE(web_->Script(json)); }

  void StartLogonServer(std::vector<std::string> args = {}, const std::string& cert = "", const std::string& key = "") {
    logon_ = std::make_unique<LogonServerPeer>(cert.empty() ? cert_ : cert, key.empty() ? key_ : key, args);
    ASSERT_TRUE(logon_->ok());
    Set("httpsserver", "localhost:" + std::to_string(logon_->port()));
  }

  // Built, started, then handed the store, as the host service does.
  void StartOwner(const CConnectManager::Timings& timings = TestTimings(), bool with_store = true) {
    owner_ = std::make_unique<TestConnectOwner>();
    owner_->SetTimings(timings);
    ASSERT_TRUE(owner_->Start());
    if (with_store) owner_->SetConfigStore(WeakRefObj<IConfigManagerRaw>(store_.get()));
  }

  // Requests to `path` that the stand-in received so far (waiting up to
  // `timeout_ms` for the first).
  std::vector<WebApiRequest> Requests(const std::string& path, int timeout_ms = 5000) {
    WebApiRequest r;
    while (web_->Next(&r, timeout_ms)) {
      seen_.push_back(r);
      timeout_ms = 200;
    }
    std::vector<WebApiRequest> out;
    for (const auto& s : seen_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }

  FakeClock clock_;  // first made, last gone: it drives the owner's timers
  TempDir dir_;
  std::string cert_, key_;
  std::unique_ptr<WebApiPeer> web_;
  std::unique_ptr<LogonServerPeer> logon_;
  CRefObj<ConfigManagerRaw2> store_;
  std::unique_ptr<TestConnectOwner> owner_;
  std::vector<WebApiRequest> seen_;
};

TEST_F(ConnectManagerTest, LogsOnFetchesTheFastCodeAndStoresWhatTheServersHandOut) {
  StartLogonServer({"--host_id", "4242", "--value", "77", "--public_ip", "198.51.100.9", "--text",
                    "vpn=vpn.example:443X\rp2p_addr=a:1;ZKSRC_HTTPS://b:2;ZKREMT_HTTP://c:3X\rp2p_sid=sid42X"});
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kLoged, 0}));
  EXPECT_EQ(owner_->Changes(), (std::vector<StateChange>{{kBegin, kLoging, 0}, {kLoging, kLoged, 0}}));
  EXPECT_EQ(owner_->CurrentState(), RC_STATUS_LOGED);
  EXPECT_FALSE(owner_->RetryPending());

  // The fast-code request and what its answer left behind.
  auto fast = Requests("/remote/get-fastcode");
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(fast[0].method, "GET");
  EXPECT_EQ(Param(fast[0], "code"), "alice");
  EXPECT_EQ(Param(fast[0], "key"), "acct-7");
  EXPECT_EQ(Param(fast[0], "fastcode"), "");
  EXPECT_EQ(Param(fast[0], "mac"), md5_encode2("00:11:22:33:44:55"));
  EXPECT_EQ(Param(fast[0], "isforced"), "<absent>");
  EXPECT_EQ(Get("", "fastcode"), "1234567890");  // the first word only
  EXPECT_EQ(Get("", "fastcodepwd"), "fpw");
  EXPECT_EQ(Get("", "sysserviceid"), "svc-9");
  EXPECT_EQ(owner_->last_modify_time(), "1700000000");
  EXPECT_GE(owner_->InfoUpdates(), 1);

  // The login request carried the account and the fresh fast code, and the
  // preamble named the server as configured.
  std::string login = LoginText(logon_->WaitEvent("LOGIN"));
  EXPECT_EQ(login.rfind("code=alice&psw=p&ss=1&fastcode=1234567890&fastpwd=fpw&ver=31789&pcname=", 0), 0u) << login;
  std::string preamble = FromHex(logon_->WaitEvent("PREAMBLE").substr(9));
  EXPECT_EQ(preamble,
            "POST multiplex ZKREMT_HTTPS/1.0\r\nHost: localhost:" + std::to_string(logon_->port()) + "\r\n\r\n");

  // Values of the login response.
  EXPECT_EQ(owner_->host_id(), "4242");
  EXPECT_EQ(Get("", "remoteid"), "4242");
  EXPECT_EQ(owner_->vpn_server(), "vpn.example:443");
  EXPECT_EQ(owner_->p2p_sid(), "sid42");
  EXPECT_EQ(owner_->p2p_server(),
            (std::map<std::string, std::string>{{"udp", "a:1"}, {"http", "c:3"}, {"https", "b:2"}}));
  EXPECT_EQ(owner_->ResponseWord(), 77);
  EXPECT_EQ(owner_->PublicAddress(), inet_addr("198.51.100.9"));
  EXPECT_NE(owner_->OnlineSince(), 0u);

  // The server names the host: stored, and the owner told.
  int updates = owner_->InfoUpdates();
  ASSERT_EQ(logon_->Command("name " + quorv::test::ToHex("studio pc") + " " + quorv::test::ToHex("desk & co")), "OK");
  // The channel stores both values, then tells the owner.
  EXPECT_TRUE(owner_->WaitForInfoUpdates(updates + 1));
  EXPECT_EQ(Get("", "hostname"), "studio pc");
  EXPECT_EQ(Get("", "hostdesc"), "desk & co");

  // Log messages travel on the on-line channel.
  EXPECT_TRUE(owner_->SendLog(7, "peer a&b joined"));
  EXPECT_EQ(logon_->WaitEvent("LOG "), "LOG id=7; desc=peer%20a%26b%20joined");
}

TEST_F(ConnectManagerTest, UploadsStatusAndHostInformationWithValuesWhole) {
  StartLogonServer({"--host_id", "4242"});
  Set("fastcode", "");
  ASSERT_TRUE(store_->set_value("common", "EnableRemoteControl", "1"));
  ASSERT_TRUE(store_->set_value("login", "UseWindowUser", "7"));
  ASSERT_TRUE(store_->set_value("common", "EnableVpn", "0"));
  CQueryHostInfoImplLinux host_info(dir_.file("quorv.conf").c_str());
  host_info.AddnewAttribute(ATTRTYPE_PLUGIN, "desktop", "a<b & c=d", "1.0.0.0");
  StartOwner();
  owner_->host_info = &host_info;
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kLoged, 0}));

  auto uploads = Requests("/dorvanel/remote-info.update");
  for (int i = 0; i < 50 && uploads.empty(); ++i) uploads = Requests("/dorvanel/remote-info.update", 200);
  ASSERT_EQ(uploads.size(), 1u);
  const WebApiRequest& up = uploads[0];
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.params_error, "");
  // Values holding "&" and "=" arrive whole; the wire order is by name.
  EXPECT_EQ(Param(up, "auth"), "p&ss=1");
  EXPECT_EQ(Param(up, "code"), "alice");
  std::string config = Param(up, "config");
  EXPECT_NE(config.find("<column name=\"desktop\" version=\"1.0.0.0\">a&lt;b &amp; c=d</column>"), std::string::npos)
      << config;
  EXPECT_EQ(Param(up, "fastcode"), "1234567890");
  EXPECT_EQ(Param(up, "fastcodeauth"), "fpw");
  EXPECT_EQ(Param(up, "mask"), "62");
  EXPECT_EQ(Param(up, "statuscode"), "19");  // 1 + EnableRemoteControl 2 + UseWindowUser 16
  EXPECT_EQ(Param(up, "zkversion"), "31789");
  EXPECT_EQ(Param(up, "version"), "7.5.39.31789");
  EXPECT_EQ(Param(up, "cpu"), "UnKnown");
  EXPECT_EQ(Param(up, "memory"), "UnKnown");
  EXPECT_NE(Param(up, "pcname"), "<absent>");
  EXPECT_NE(Param(up, "osname"), "<absent>");
  std::vector<std::string> names = up.ParamNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  // The answer's modification time: "configmodifiedtime" wins over "time".
  for (int i = 0; i < 100 && Get("", "ConfigModifiedTime").empty(); ++i) Pause(50);
  EXPECT_EQ(Get("", "ConfigModifiedTime"), "222");
}

TEST_F(ConnectManagerTest, AnAccessCodeHostSendsNoAccount) {
  // A host id that begins with "k" is an access code's: no code, auth or config.
  StartOwner();
  owner_->set_host_id("k123");
  owner_->update_remote_info("<x/>");
  auto uploads = Requests("/dorvanel/remote-info.update");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(Param(uploads[0], "code"), "<absent>");
  EXPECT_EQ(Param(uploads[0], "auth"), "<absent>");
  EXPECT_EQ(Param(uploads[0], "config"), "<absent>");
  EXPECT_EQ(Param(uploads[0], "statuscode"), "1");
}

TEST_F(ConnectManagerTest, RefusedCredentialsEndOffLineWithoutRetry) {
  StartLogonServer({"--result", "2"});
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kBegin, 2}));
  PassRetryIntervals(3);
  EXPECT_EQ(owner_->Changes(), (std::vector<StateChange>{{kBegin, kLoging, 0}, {kLoging, kBegin, 2}}));
  EXPECT_FALSE(owner_->RetryPending());
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), 1);

  // The next attempt keeps the error while its connection fails before
  // connecting.
  Set("httpsserver", "localhost:" + std::to_string(quorv::test::free_tcp_port()));
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kIdle, 2}));
}

TEST_F(ConnectManagerTest, LoginResultsDecideBetweenRetryAndStop) {
  struct Case {
    int result;
    StateChange told;  // after (0, 2, 0)
    bool retry;
  };
  const Case cases[] = {
      {0, {kLoging, kLoged, 0}, false}, {16, {kLoging, kLoged, 16}, false},  // logged on
      {1, {kLoging, kBegin, 2}, false}, {4, {kLoging, kBegin, 2}, false},    // refused
      {5, {kLoging, kBegin, 2}, false}, {6, {kLoging, kIdle, 0}, true},      // busy
      {3, {kLoging, kIdle, 1}, true},   {10, {kLoging, kIdle, 1}, true},     // retried
      {11, {kLoging, kIdle, 1}, true},  {12, {kLoging, kIdle, 1}, true},    {0x77, {kLoging, kIdle, 1}, true},
  };
  StartLogonServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    ASSERT_TRUE(logon_->Set("result", std::to_string(c.result)));
    CConnectManager::Timings t = TestTimings();
    t.retry_ms = 60000;  // armed, never run within the case
    StartOwner(t);
    ASSERT_TRUE(owner_->Logon());
    ASSERT_TRUE(owner_->WaitFor(c.told));
    EXPECT_EQ(owner_->Changes().front(), StateChange({kBegin, kLoging, 0}));
    EXPECT_EQ(owner_->Changes().size(), 2u);
    // A retry is armed right after the owner was told; on line and off line
    // none is left by then.
    if (c.retry) {
      EXPECT_TRUE(quorv::test::wait_until([&] { return owner_->RetryPending(); }));
    } else {
      EXPECT_FALSE(owner_->RetryPending());
    }
    owner_.reset();
  }
}

TEST_F(ConnectManagerTest, ServerDownThenBackOneConnectionPerRetry) {
  StartLogonServer();
  const std::string live = "localhost:" + std::to_string(logon_->port());
  Set("httpsserver", "localhost:" + std::to_string(quorv::test::free_tcp_port()));
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  // Never connected: the error stays 0 and a retry is armed each time.
  ASSERT_TRUE(owner_->WaitFor({kLoging, kIdle, 0}));
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(FireRetry());
    ASSERT_TRUE(owner_->WaitFor({kIdle, kIdle, 0}, n));
  }
  EXPECT_TRUE(quorv::test::wait_until([&] { return owner_->RetryPending(); }));
  EXPECT_TRUE(quorv::test::wait_until([&] { return owner_->RetryCount() >= 3; }));
  Set("httpsserver", live);
  ASSERT_TRUE(FireRetry());
  ASSERT_TRUE(owner_->WaitFor({kIdle, kLoged, 0}));
  EXPECT_EQ(owner_->RetryCount(), 0);
  EXPECT_FALSE(owner_->RetryPending());
  // Logged on: no retry runs any more, so the server sees no second
  // connection.
  PassRetryIntervals(3);
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), 1);
  EXPECT_EQ(owner_->CurrentState(), RC_STATUS_LOGED);
}

TEST_F(ConnectManagerTest, AServerThatClosesIsRetriedOnceEachInterval) {
  StartLogonServer({"--response", "close"});
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(FireRetry());
    ASSERT_TRUE(owner_->WaitFor({kIdle, kIdle, 0}, n));
  }
  ASSERT_TRUE(logon_->Set("response", "ok"));
  ASSERT_TRUE(FireRetry());
  ASSERT_TRUE(owner_->WaitFor({kIdle, kLoged, 0}));
  PassRetryIntervals(3);
  // One connection from the logon, one for each entry into re-login.
  int idle = 0;
  for (const auto& c : owner_->Changes()) idle += c.new_state == kIdle;
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), idle + 1);
  EXPECT_EQ(logon_->CountEvents("CLOSED"), idle);
  EXPECT_EQ(owner_->CurrentState(), RC_STATUS_LOGED);
}

// A server that ends every connection half an interval after it came, for
// five intervals, then lets the host log on: one connection per interval and
// none once on line. A retry timer that re-armed itself would fire again one
// interval after it first fired, while the next retry is still half an
// interval away.
TEST_F(ConnectManagerTest, AServerEndingEveryConnectionGetsOneConnectionPerInterval) {
  StartLogonServer({"--response", "none"});
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ASSERT_FALSE(logon_->WaitEvent("LOGIN", n).empty());
    EXPECT_EQ(logon_->CountEvents("CONNECTION"), n);
    clock_.Advance(kRetryMs / 2);
    ASSERT_EQ(logon_->Command("close"), "OK");
    ASSERT_TRUE(owner_->WaitForState(kIdle, n));
    ASSERT_TRUE(quorv::test::wait_until([&] { return owner_->RetryPending(); }));
    // One interval after this connection's retry fired: nothing is due.
    clock_.Advance(kRetryMs / 2);
    ASSERT_TRUE(owner_->Settle());
    if (n == 5) {
      ASSERT_TRUE(logon_->Set("response", "ok"));
    }
    clock_.Advance(kRetryMs / 2);
  }
  ASSERT_TRUE(owner_->WaitFor({kIdle, kLoged, 0}));
  PassRetryIntervals(5);
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), 6);
  EXPECT_EQ(logon_->CountEvents("CLOSED"), 5);
  EXPECT_EQ(owner_->CurrentState(), RC_STATUS_LOGED);
}

TEST_F(ConnectManagerTest, SilenceOnTheOnlineChannelDisconnectsAndRetries) {
  StartLogonServer({"--silent"});
  CConnectManager::Timings t = TestTimings();
  t.online_timeout_ms = 800;
  StartOwner(t);
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kLoged, 0}));
  // Nothing arrives after the on-line answer: the channel and the connection
  // close, and the retry logs on again.
  ASSERT_FALSE(logon_->WaitEvent("ONLINE-ANSWER").empty());
  ASSERT_TRUE(owner_->Settle());
  EXPECT_EQ(owner_->CurrentState(), RC_STATUS_LOGED);  // not silent for long enough yet
  clock_.Advance(t.online_timeout_ms);
  ASSERT_TRUE(owner_->WaitFor({kLoged, kIdle, 0}));
  ASSERT_FALSE(logon_->WaitEvent("CLOSED 1").empty());
  ASSERT_TRUE(FireRetry());
  ASSERT_TRUE(owner_->WaitFor({kIdle, kLoged, 0}));
  EXPECT_FALSE(logon_->WaitEvent("CONNECTION 2").empty());
}

// The stand-in's own keep-alives (its default; sent often here, as the
// manager's clock is the test's): each counts as traffic and draws the host's
// answer, and the channel stays across three time-outs.
TEST_F(ConnectManagerTest, ServerKeepAlivesHoldTheOnlineChannelAcrossTimeOuts) {
  StartLogonServer({"--keepalive_ms", "50"});
  CConnectManager::Timings t = TestTimings();
  t.online_timeout_ms = 800;
  StartOwner(t);
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kLoged, 0}));
  ASSERT_FALSE(logon_->WaitEvent("ONLINE-ANSWER").empty());
  // Half a time-out at a time: the host's n-th answer shows it read a
  // keep-alive after the n-th step (it answers once its last write is a
  // quarter of the time-out old).
  for (int n = 1; n <= 6; ++n) {
    clock_.Advance(t.online_timeout_ms / 2);
    ASSERT_FALSE(logon_->WaitEvent("KEEPALIVE", n).empty()) << n;
  }
  ASSERT_TRUE(owner_->Settle());
  EXPECT_EQ(owner_->CurrentState(), RC_STATUS_LOGED);
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), 1);
  EXPECT_EQ(logon_->CountEvents("CLOSED"), 0);
}

TEST_F(ConnectManagerTest, LogoffFromTheServerEndsTheConnectionAndRetries) {
  StartLogonServer();
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kLoged, 0}));
  ASSERT_EQ(logon_->Command("logoff 3"), "OK");
  ASSERT_TRUE(owner_->WaitFor({kLoged, kIdle, 0}));
  ASSERT_TRUE(FireRetry());
  ASSERT_TRUE(owner_->WaitFor({kIdle, kLoged, 0}));
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), 2);
}

TEST_F(ConnectManagerTest, FastCode1101IsClearedAndTheAccountLogsOnWithoutIt) {
  Set("fastcode", "9999999999");
  Set("fastcodepwd", "old");
  ScriptWeb(R"({"/remote/get-fastcode": {"code": "1101", "message": "expired"}})");
  StartLogonServer();
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kLoged, 0}));
  EXPECT_EQ(Get("", "fastcode"), "");
  EXPECT_EQ(Get("", "fastcodepwd"), "");
  auto fast = Requests("/remote/get-fastcode");
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(Param(fast[0], "fastcode"), "9999999999");
  std::string login = LoginText(logon_->WaitEvent("LOGIN"));
  EXPECT_EQ(login.rfind("code=alice&psw=p&ss=1&ver=", 0), 0u) << login;
}

TEST_F(ConnectManagerTest, FailedFastCodeWithoutAccountWaitsForTheRetry) {
  Set("user", "");
  Set("pass", "");
  ScriptWeb(R"({"/remote/get-fastcode": {"code": "5", "message": "no"}})");
  StartLogonServer();
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kIdle, 1}));
  EXPECT_TRUE(quorv::test::wait_until([&] { return owner_->RetryPending(); }));
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), 0);

  // GetFastCode itself tells its event the web API's code.
  struct Event : IOperatedEvent, CReference {
    long AddRef() override { return CReference::AddRef(); }
    long Release() override { return CReference::Release(); }
    void on_Operated(int result) override { got = result; }
    int got = -99;
  };
  CRefObj<Event> event(new Event);
  std::string code, password;
  EXPECT_FALSE(owner_->GetFastCode(code, password, true, event.get()));
  EXPECT_EQ(event->got, 5);
  auto fast = Requests("/remote/get-fastcode");
  ASSERT_GE(fast.size(), 2u);
  EXPECT_EQ(Param(fast.back(), "isforced"), "1");
}

TEST_F(ConnectManagerTest, AnUntrustedCertificateRefusesTheLogon) {
  StartLogonServer({}, dir_.file("wrong-server.crt"), dir_.file("wrong-server.key"));
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kIdle, 0}));
  ASSERT_FALSE(logon_->WaitEvent("CONNECTION").empty());
  EXPECT_EQ(logon_->CountEvents("LOGIN"), 0);
  EXPECT_EQ(logon_->CountEvents("PREAMBLE"), 0);
  EXPECT_NE(owner_->CurrentState(), RC_STATUS_LOGED);
}

TEST_F(ConnectManagerTest, LogoutThenLogonWhileLoggingOnEndsInOneConnection) {
  StartLogonServer({"--response_delay_ms", "600"});
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  ASSERT_FALSE(logon_->WaitEvent("LOGIN").empty());
  ASSERT_TRUE(owner_->Logout());
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kLoged, 0}));
  PassRetryIntervals(3);
  EXPECT_EQ(owner_->CurrentState(), RC_STATUS_LOGED);
  EXPECT_FALSE(owner_->RetryPending());
  EXPECT_EQ(owner_->Changes(),
            (std::vector<StateChange>{
                {kBegin, kLoging, 0}, {kLoging, kBegin, 0}, {kBegin, kLoging, 0}, {kLoging, kLoged, 0}}));
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), 2);
  EXPECT_EQ(logon_->CountEvents("CLOSED"), 1);
}

TEST_F(ConnectManagerTest, WithoutAConfiguredServerTheBuiltInOneIsUsed) {
  StartLogonServer();
  const std::string live = "localhost:" + std::to_string(logon_->port());
  Set("httpsserver", "");
  SetBuiltinHost(BuiltinHost::kLogon, live);
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  bool online = owner_->WaitFor({kLoging, kLoged, 0});
  SetBuiltinHost(BuiltinHost::kLogon, "");
  ASSERT_TRUE(online);
  EXPECT_EQ(FromHex(logon_->WaitEvent("PREAMBLE").substr(9)),
            "POST multiplex ZKREMT_HTTPS/1.0\r\nHost: " + live + "\r\n\r\n");
}

TEST_F(ConnectManagerTest, LogonAndLogoutOnlyActWhereTheStateAllows) {
  StartLogonServer();
  const std::string live = "localhost:" + std::to_string(logon_->port());
  StartOwner();
  // Logout while off-line: nothing.
  ASSERT_TRUE(owner_->Logout());
  Pause(200);
  EXPECT_TRUE(owner_->Changes().empty());

  // From re-login a logon starts at once and is told as (0, 2, 0).
  Set("httpsserver", "localhost:" + std::to_string(quorv::test::free_tcp_port()));
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kIdle, 0}));
  Set("httpsserver", live);
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kLoged, 0}));
  auto changes = owner_->Changes();
  EXPECT_EQ(StateChange({kBegin, kLoging, 0}), changes.at(2));
  EXPECT_EQ(TestConnectOwner::Count(changes, {kIdle, kLoging, 0}), 0);

  // Logon while on line: nothing more.
  size_t before = owner_->Changes().size();
  ASSERT_TRUE(owner_->Logon());
  Pause(300);
  EXPECT_EQ(owner_->Changes().size(), before);
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), 1);

  // Logout from on line: off-line, the connection closed, no retry.
  ASSERT_TRUE(owner_->Logout());
  ASSERT_TRUE(owner_->WaitFor({kLoged, kBegin, 0}));
  EXPECT_FALSE(logon_->WaitEvent("CLOSED 1").empty());
  PassRetryIntervals(3);
  EXPECT_EQ(owner_->CurrentState(), RC_STATUS_BEGIN);
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), 1);
}

TEST_F(ConnectManagerTest, LogoutFromReloginStopsTheRetryAndItsConnection) {
  StartLogonServer({"--response", "none"});
  CConnectManager::Timings t = TestTimings();
  t.login_timeout_ms = 500;
  StartOwner(t);
  ASSERT_TRUE(owner_->Logon());
  // The login time-out (on the second reactor) ends the first attempt.
  ASSERT_FALSE(logon_->WaitEvent("LOGIN").empty());
  clock_.Advance(t.login_timeout_ms);
  ASSERT_TRUE(owner_->WaitFor({kLoging, kIdle, 0}));
  // The retry's connection hangs at the login; a logout then ends it.
  ASSERT_TRUE(FireRetry());
  ASSERT_FALSE(logon_->WaitEvent("LOGIN", 2).empty());
  ASSERT_TRUE(owner_->Logout());
  ASSERT_TRUE(owner_->WaitFor({kIdle, kBegin, 0}));
  ASSERT_TRUE(logon_->Set("response", "ok"));
  PassRetryIntervals(3);
  EXPECT_EQ(owner_->CurrentState(), RC_STATUS_BEGIN);
  EXPECT_FALSE(owner_->RetryPending());
  EXPECT_EQ(logon_->CountEvents("CONNECTION"), 2);
}

TEST_F(ConnectManagerTest, WithoutAStoreTheLogonWaitsForTheRetry) {
  StartLogonServer();
  StartOwner(TestTimings(), false);
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kIdle, 1}));
  // Once the store is handed over, the retry logs on.
  owner_->SetConfigStore(WeakRefObj<IConfigManagerRaw>(store_.get()));
  ASSERT_TRUE(FireRetry());
  // The logon's own result is the error code of the on-line state.
  ASSERT_TRUE(owner_->WaitFor({kIdle, kLoged, 0}));
}

TEST_F(ConnectManagerTest, TunnelsForTheTransportOnlyWhileLoggedOn) {
  StartLogonServer();
  StartOwner();
  IBaseStream* tunnel = reinterpret_cast<IBaseStream*>(1);
  EXPECT_FALSE(owner_->Connect(&tunnel, nullptr));
  EXPECT_EQ(tunnel, nullptr);
  EXPECT_TRUE(owner_->SendLog(1, "dropped"));  // no channel: nothing sent, still true

  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kLoged, 0}));
  ASSERT_TRUE(owner_->Connect(&tunnel, nullptr));
  ASSERT_NE(tunnel, nullptr);
  CRefObj<IBaseStream> held(tunnel);
  tunnel->Release();
  // The second tunnel of the connection, after the on-line channel.
  EXPECT_FALSE(logon_->WaitEvent("MUX-OPEN", 2).empty());
  EXPECT_EQ(logon_->CountEvents("LOG id=1"), 0);
  held->Disconnect(0);
}

TEST_F(ConnectManagerTest, StopLogsOutAndRefusesNothingFromItsOwnReactor) {
  StartLogonServer();
  StartOwner();
  ASSERT_TRUE(owner_->Logon());
  ASSERT_TRUE(owner_->WaitFor({kLoging, kLoged, 0}));
  EXPECT_TRUE(owner_->Stop());
  EXPECT_EQ(owner_->Changes().back(), StateChange({kLoged, kBegin, 0}));
  EXPECT_FALSE(logon_->WaitEvent("CLOSED 1").empty());

  // Stop called from a task of the first reactor returns instead of joining
  // itself.
  owner_ = std::make_unique<TestConnectOwner>();
  ASSERT_TRUE(owner_->Start());
  std::promise<bool> stopped;
  struct Stopper {
    TestConnectOwner* owner;
    std::promise<bool>* result;
    void operator()() { result->set_value(owner->Stop()); }
  };
  CRefObj<ITask> task(ITaskBind(Stopper{owner_.get(), &stopped}));
  owner_->FirstReactor().SetTimer(task.get(), 0, true);
  std::future<bool> answer = stopped.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(answer.get());  // the first reactor could not stop itself
}

// ---- Pieces without servers ------------------------------------------------------

class ConnectManagerFields : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = ConfigManagerRaw2::create(dir_.file("quorv.conf"));
    manager_.SetConfigStore(WeakRefObj<IConfigManagerRaw>(store_.get()));
  }
  TempDir dir_;
  CRefObj<ConfigManagerRaw2> store_;
  CConnectManager manager_;
};

TEST_F(ConnectManagerFields, StatusCodeHasOneBitPerSwitch) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    int statuscode;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 1},      {"common", "EnableRemoteControl", "1", 3},
      {"common", "EnableVpn", "1", 5},     {"login", "UseCustomPassword", "12", 9},
      {"login", "UseWindowUser", "1", 17}, {"common", "EnableRemoteWakeup", "1", 33},
      {"common", "EnableVpn", "0", 1},     {"common", "EnableVpn", "on", 1},  // not a number: off
  };
  for (const Case& c : cases) {
    TempDir dir;
    CRefObj<ConfigManagerRaw2> store = ConfigManagerRaw2::create(dir.file("quorv.conf"));
    if (c.key) {
      ASSERT_TRUE(store->set_value(c.section, c.key, c.value));
    }
    manager_.SetConfigStore(WeakRefObj<IConfigManagerRaw>(store.get()));
    int mask = -1, statuscode = -1;
    EXPECT_EQ(manager_.GenerateStatuscode(mask, statuscode), 0);
    EXPECT_EQ(mask, 62);
    EXPECT_EQ(statuscode, c.statuscode) << (c.key ? c.key : "none");
  }
}

TEST_F(ConnectManagerFields, ValuesAreReadUpTo1023Characters) {
  ASSERT_TRUE(store_->set_value("", "user", std::string(1023, 'u').c_str()));
  ASSERT_TRUE(store_->set_value("", "pass", std::string(1024, 'p').c_str()));
  ASSERT_TRUE(store_->set_value("", "fastcode", std::string(1025, 'f').c_str()));
  EXPECT_EQ(manager_.auth_user(), std::string(1023, 'u'));
  EXPECT_EQ(manager_.auth_password(), "");
  EXPECT_EQ(manager_.fastcode(), "");
  EXPECT_EQ(manager_.common_field_impl(nullptr), "");
  EXPECT_TRUE(manager_.set_field_impl("common", "EnableVpn", "1"));
  EXPECT_EQ(manager_.get_field_impl("common", "EnableVpn"), "1");
  EXPECT_FALSE(manager_.set_field_impl("common", nullptr, "1"));
  EXPECT_FALSE(manager_.set_field_impl("common", "x", nullptr));

  // The store is held weakly: once it is gone, nothing is read or written.
  store_ = nullptr;
  EXPECT_EQ(manager_.auth_user(), "");
  EXPECT_FALSE(manager_.set_field_impl("", "user", "x"));
}

TEST_F(ConnectManagerFields, ModificationTimeFromTheUploadAnswer) {
  CRefObj<ISaveConfigEvent> event(new CSaveModifytimeConfig<CConnectManager>(&manager_));
  event->on_SaveConfig(false, {{"time", "1"}});
  EXPECT_EQ(manager_.common_field_impl("ConfigModifiedTime"), "");
  event->on_SaveConfig(true, {{"time", "5"}});
  EXPECT_EQ(manager_.common_field_impl("ConfigModifiedTime"), "5");
  event->on_SaveConfig(true, {{"configmodifiedtime", "9"}, {"time", "6"}});
  EXPECT_EQ(manager_.common_field_impl("ConfigModifiedTime"), "9");
  event->on_SaveConfig(true, {{"other", "7"}});
  EXPECT_EQ(manager_.common_field_impl("ConfigModifiedTime"), "9");
}

TEST_F(ConnectManagerFields, KeepAliveMessageIsOneSharedBuffer) {
  CRefObj<IBuffer> a = CConnectManager::GenTcpKeepAliveMessage();
  CRefObj<IBuffer> b = CConnectManager::GenTcpKeepAliveMessage();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  ASSERT_EQ(a->GetSize(), 40u);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a->GetPointer());
  const unsigned char head[20] = {0, 0, 0, 0, 0x40, 0x10, 0, 0, 40, 0, 0, 0, 0x11, 0x11, 0x01, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 20), std::string(reinterpret_cast<const char*>(head), 20));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p) + 20, 20), std::string(20, '\0'));
}

}  // namespace
