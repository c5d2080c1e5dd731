// The VPN session client against the stand-in web API and router: the logon
// reads the identity and the groups and joins every group; a changed list
// drops and opens groups; failed reads retry until Logout; Logout closes
// every connection once. Timers are scaled down.
#include "vpn/client/base_vpn_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "../router/router_peer.h"
#include "core/codec/md5.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/tap_interfaces.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/web_api_peer.h"
#include "vpn/router/client_router_handler.h"

namespace {

using namespace quorv::test;

class RecordingClient : public CBaseVpnClient {
 public:
  RecordingClient() : CBaseVpnClient("3.1") {
    VpnSettings settings;
    settings.logon_retry_ms = 300;
    settings.keepalive_ms = 200;
    settings.refresh_retry_ms = 300;
    settings.webapi_timeout_ms = 5000;
    SetSettings(settings);
  }
  ~RecordingClient() override { Stop(); }
  void OnJoinGroup(CClientRouterHandler*) override { ++joins; }
  void OnDisconnectGroup(CClientRouterHandler*) override { ++drops; }
  void OnVPNLogin(const VpnClientSession&) override { ++logins; }
  void OnVPNLoginError(const std::string& error) override {
    if (error == "get vpn info error") ++login_errors;
  }
  void OnGroupInfoUpdate(const std::vector<VpnGroupItem>& groups) override { group_updates += 1; }
  using CBaseVpnClient::RefreshGroupsTask;
  std::atomic<int> joins{0}, drops{0}, logins{0}, login_errors{0}, group_updates{0};
};

constexpr char kKeyText[] = "session-key";
constexpr char kRemote[] = "1007";  // member 7 of the stand-in router

// The session key the identity reply gives member 7: MD5 of its id's four
// bytes, least significant first, and the key text.
std::string SessionKeyHex() {
  const uint32_t id = 1007;
  unsigned char bytes[4] = {id & 255, id >> 8 & 255, 0, 0};
  md5_state_s md5;
  md5_init_(&md5);
  md5_append(&md5, bytes, 4);
  md5_append(&md5, reinterpret_cast<const unsigned char*>(kKeyText), sizeof kKeyText - 1);
  unsigned char digest[16];
  md5_finish_(&md5, digest);
  return to_hex(std::string(reinterpret_cast<char*>(digest), 16));
}

std::string Identity(int router_port) {
  // "c2Vzc2lvbi1rZXk=" is base64 of the key text; the MAC text of member 7.
  return R"({"code": "0", "datas": [["ip", "172.0.0.6"], ["mask", "255.0.0.0"], ["dhcp", "172.0.0.1"],
      ["mac", "MDI6MDA6MDA6MDA6MDA6MDc="], ["type", "1"], ["key", "c2Vzc2lvbi1rZXk="],
      ["server", "127.0.0.1:)" +
         std::to_string(router_port) + R"("], ["p2p_address", ""], ["p2p_key", ""]]})";
}

std::string Group(int id) {
  return R"([["networkid", ")" + std::to_string(id) + R"("], ["type", "0"], ["name", "g)" + std::to_string(id) +
         R"("], ["memo", ""], ["server", ""], ["p2p_address", ""], ["p2p_key", ""], ["members", []]])";
}

std::string GroupList(std::initializer_list<int> ids) {
  std::string items;
  for (int id : ids) items += (items.empty() ? "" : ", ") + Group(id);
  return R"({"code": "0", "groups": [)" + items + "]}";
}

struct Lab {
  TempDir dir;
  std::unique_ptr<WebApiPeer> web;
  std::unique_ptr<RouterPeer> router;
  bool Start() {
    web = std::make_unique<WebApiPeer>(dir.path());
    if (!web->running()) return false;
    // The router shows a certificate of the web API's CA, which is trusted.
    TestCerts certs;
    certs.server_cert = dir.path() + "/server.crt";
    certs.server_key = dir.path() + "/server.key";
    router = std::make_unique<RouterPeer>(dir.path(), certs, "127.0.0.1:0", std::vector<uint32_t>{7},
                                          std::vector<int>{1, 2, 3, 4}, std::vector<std::string>{},
                                          std::vector<std::string>{SessionKeyHex()});
    return router->port() > 0;
  }
  void Script(const std::string& identity, const std::string& groups) {
    web->Script(R"({"/vpn/remote": )" + identity + R"(, "/vpn/grouplist": )" + groups + "}");
  }
};

bool Skip() { return !can_use_tap_cards(); }

// The next request of `path`, skipping others.
bool NextOf(WebApiPeer& web, const std::string& path, WebApiRequest* seen, int timeout_ms = 15000) {
  while (web.Next(seen, timeout_ms)) {
    if (seen->path == path) return true;
  }
  return false;
}

TEST(BaseVpnClient, RefusesIdsThatAreEmptyOrStartWithK) {
  RecordingClient client;
  EXPECT_FALSE(client.Logon("", "c", "a", "localhost:1"));
  EXPECT_FALSE(client.Logon("k123", "c", "a", "localhost:1"));
  EXPECT_FALSE(client.LoggedOn());
  EXPECT_FALSE(client.Logout());
}

TEST(BaseVpnClient, LogsOnJoinsEveryGroupFollowsTheListAndLogsOutOnce) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  EXPECT_EQ(run_in_net_namespace([] {
              Lab lab;
              ASSERT_TRUE(lab.Start());
              LogCapture log;
              RecordingClient client;
              lab.Script(Identity(lab.router->port()), GroupList({1, 2, 3}));
              // A code and an auth holding "&" and "=" arrive whole.
              ASSERT_TRUE(client.Logon(kRemote, "51&2=3", "tok&x", lab.web->server()));
              WebApiRequest seen;
              ASSERT_TRUE(NextOf(*lab.web, "/vpn/remote", &seen));
              EXPECT_EQ(seen.params, (std::vector<std::pair<std::string, std::string>>{
                                         {"auth", "tok&x"}, {"code", "51&2=3"}, {"remoteid", "1007"}}));
              ASSERT_TRUE(NextOf(*lab.web, "/vpn/grouplist", &seen));
              EXPECT_EQ(seen.params, (std::vector<std::pair<std::string, std::string>>{
                                         {"auth", "tok&x"}, {"code", "51&2=3"}, {"remoteid", "1007"}, {"ver", "3.1"}}));
              ASSERT_TRUE(wait_until([&] { return client.joins == 3; }));
              EXPECT_EQ(client.logins, 1);
              EXPECT_EQ(client.Topic(), "dv_vpn_notify_1007");
              EXPECT_EQ(client.Groups().size(), 3u);
              for (int i = 0; i < 3; ++i) EXPECT_NE(lab.router->out().wait_for("LOGIN ").find("result=0"), std::string::npos);
              EXPECT_TRUE(log.WaitFor("[VPN] attempted to refresh group, name: g2 ."));

              // A second Logon while on line does nothing more.
              ASSERT_TRUE(client.Logon(kRemote, "51&2=3", "tok&x", lab.web->server()));

              // 1, 2, 3 then 2, 3, 4: 1 goes, 2 and 3 stay, 4 comes.
              lab.Script(Identity(lab.router->port()), GroupList({2, 3, 4}));
              CRefObj<CClientRouterHandler> two = client.FindGroup(2);
              ASSERT_TRUE(client.RefreshGroups(0));
              ASSERT_TRUE(wait_until([&] { return client.joins == 4; }));
              EXPECT_TRUE(log.WaitFor("[VPN] erase group id:1"));
              EXPECT_NE(lab.router->out().wait_for("CLOSED ").find("client=7"), std::string::npos);
              EXPECT_NE(lab.router->out().wait_for("LOGIN ").find("group=4"), std::string::npos);
              EXPECT_EQ(client.GroupIds(), (std::vector<unsigned int>{2, 3, 4}));
              EXPECT_EQ(client.FindGroup(2).get(), two.get()) << "a group still listed keeps its connection";
              EXPECT_EQ(log.Count("[VPN] erase group id:2"), 0);

              // Keep-alive passes run and never drop a live group.
              EXPECT_EQ(client.logins, 1);
              two = nullptr;

              ASSERT_TRUE(client.Logout());
              EXPECT_FALSE(client.Logout());
              for (int i = 0; i < 3; ++i) EXPECT_NE(lab.router->out().wait_for("CLOSED ").find("client=7"), std::string::npos);
              EXPECT_TRUE(client.GroupIds().empty());
              EXPECT_EQ(log.Count("[VPN] logout server OK"), 1);
              EXPECT_FALSE(client.LoggedOn());
            }),
            0);
}

TEST(BaseVpnClient, FailedReadsRetryUntilLogout) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  EXPECT_EQ(run_in_net_namespace([] {
              Lab lab;
              ASSERT_TRUE(lab.Start());
              LogCapture log;
              RecordingClient client;
              // Refused, then a MAC of too few parts (the reader throws), then
              // a good identity with a refused group list, then all good.
              lab.web->Script(R"({"/vpn/remote": [{"code": "5"},
                  {"code": "0", "datas": [["mac", "MDI6MDA="], ["server", "x"]]},)" +
                              Identity(lab.router->port()) + R"(], "/vpn/grouplist": [{"code": "9"},)" +
                              GroupList({1}) + "]}");
              ASSERT_TRUE(client.Logon(kRemote, "c", "a", lab.web->server()));
              ASSERT_TRUE(wait_until([&] { return client.joins == 1; }, 20000));
              EXPECT_EQ(client.login_errors, 2);
              EXPECT_EQ(log.Count("[Config] get vpn info failed!"), 2);
              EXPECT_EQ(log.Count("[VPN] get vpn group lists failed!"), 1);
              EXPECT_EQ(log.Count("[VPN] attempt to retry after 0 seconds"), 3);

              // A failed refresh arms the next one; the next succeeds.
              lab.web->Script(R"({"/vpn/grouplist": {"code": "9"}})");
              const int updates = client.group_updates;
              EXPECT_FALSE(client.RefreshGroupsTask(60000));
              EXPECT_TRUE(log.WaitFor("[VPN] attempt to retry after 60 seconds"));
              lab.web->Script(R"({"/vpn/grouplist": )" + GroupList({1}) + "}");
              EXPECT_TRUE(wait_until([&] { return client.group_updates == updates + 1; }));
              EXPECT_EQ(client.GroupIds(), (std::vector<unsigned int>{1}));

              // Identity refused for good: attempts go on until Logout, none after.
              ASSERT_TRUE(client.Logout());
              lab.web->Script(R"({"/vpn/remote": {"code": "5"}})");
              ASSERT_TRUE(client.Logon(kRemote, "c", "a", lab.web->server()));
              const int errors = client.login_errors;
              ASSERT_TRUE(wait_until([&] { return client.login_errors >= errors + 2; }));
              client.Logout();
              const int settled = client.login_errors;
              WebApiRequest seen;
              while (lab.web->Next(&seen, 1000)) {
              }
              EXPECT_LE(client.login_errors, settled + 1) << "an attempt under way may end; no new one starts";
              EXPECT_FALSE(lab.web->Next(&seen, 1000));
            }),
            0);
}

}  // namespace
