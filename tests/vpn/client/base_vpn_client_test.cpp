// The VPN session client against the stand-in web API and router: the logon
// reads the identity and the groups and joins every group; a changed list
// drops and opens groups; failed reads retry until Logout; Logout closes
// every connection once. Timers are scaled down.
#include "vpn/client/base_vpn_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/tap_interfaces.h"
#include "support/temp_dir.h"
#include "support/timer_turn.h"
#include "support/wait_until.h"
#include "support/web_api_peer.h"
#include "vpn/client/vpn_client_lab.h"
#include "vpn/router/client_router_handler.h"

namespace {

using namespace quorv::test;

class RecordingClient : public CBaseVpnClient {
 public:
  explicit RecordingClient(int pubsub_port = 1) : CBaseVpnClient("3.1") { SetSettings(LabSettings(pubsub_port)); }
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

using Lab = VpnClientLab;

bool Skip() { return !can_use_tap_cards(); }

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
              RecordingClient client(lab.pubsub->port());
              lab.Script(LabIdentity(lab.router->port()), LabGroupList({1, 2, 3}));
              // A code and an auth holding "&" and "=" arrive whole.
              ASSERT_TRUE(client.Logon(kLabRemote, "51&2=3", "tok&x", lab.web->server()));
              WebApiRequest seen;
              ASSERT_TRUE(NextOf(*lab.web, "/vpn/remote", &seen));
              EXPECT_EQ(seen.params, (std::vector<std::pair<std::string, std::string>>{
                                         {"auth", "tok&x"}, {"code", "51&2=3"}, {"remoteid", "1007"}}));
              ASSERT_TRUE(NextOf(*lab.web, "/vpn/grouplist", &seen));
              EXPECT_EQ(seen.params, (std::vector<std::pair<std::string, std::string>>{
                                         {"auth", "tok&x"}, {"code", "51&2=3"}, {"remoteid", "1007"}, {"ver", "3.1"}}));
              ASSERT_TRUE(wait_until([&] { return client.joins == 3; }));
              EXPECT_EQ(client.logins, 1);
              EXPECT_EQ(client.Topic(), kLabTopic);
              EXPECT_EQ(client.Groups().size(), 3u);
              for (int i = 0; i < 3; ++i) EXPECT_NE(lab.router->out().wait_for("LOGIN ").find("result=0"), std::string::npos);
              EXPECT_TRUE(log.WaitFor("[VPN] attempted to refresh group, name: g2 ."));

              // A second Logon while on line does nothing more.
              ASSERT_TRUE(client.Logon(kLabRemote, "51&2=3", "tok&x", lab.web->server()));

              // 1, 2, 3 then 2, 3, 4: 1 goes, 2 and 3 stay, 4 comes.
              lab.Script(LabIdentity(lab.router->port()), LabGroupList({2, 3, 4}));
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
              RecordingClient client(lab.pubsub->port());
              // Refused, then a MAC of too few parts (the reader throws), then
              // a good identity with a refused group list, then all good.
              lab.web->Script(R"({"/vpn/remote": [{"code": "5"},
                  {"code": "0", "datas": [["mac", "MDI6MDA="], ["server", "x"]]},)" +
                              LabIdentity(lab.router->port()) + R"(], "/vpn/grouplist": [{"code": "9"},)" +
                              LabGroupList({1}) + "]}");
              ASSERT_TRUE(client.Logon(kLabRemote, "c", "a", lab.web->server()));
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
              lab.web->Script(R"({"/vpn/grouplist": )" + LabGroupList({1}) + "}");
              EXPECT_TRUE(wait_until([&] { return client.group_updates == updates + 1; }));
              EXPECT_EQ(client.GroupIds(), (std::vector<unsigned int>{1}));
            }),
            0);
}

// Identity refused for good: attempts go on until Logout and none starts
// after it returns, whether Logout comes between two attempts (the retry is
// armed) or while one waits for its answer. The timer clock is the test's, so
// a retry left armed would run at the next move of it.
void LogoutEndsTheAttempts(int answer_delay_ms) {
  FakeClock clock;
  Lab lab;
  ASSERT_TRUE(lab.Start());
  RecordingClient client(lab.pubsub->port());
  lab.web->Script(R"({"/vpn/remote": {"code": "5", "delay_ms": )" + std::to_string(answer_delay_ms) + "}}");
  ASSERT_TRUE(client.Logon(kLabRemote, "before", "a", lab.web->server()));
  WebApiRequest seen;
  ASSERT_TRUE(NextOf(*lab.web, "/vpn/remote", &seen));
  if (answer_delay_ms == 0) ASSERT_TRUE(wait_until([&] { return client.login_errors == 1; }));
  // With a delayed answer the attempt is still under way: Logout waits for it.
  client.Logout();
  EXPECT_EQ(client.login_errors, 1);
  clock.Advance(10 * LabSettings(0).logon_retry_ms);
  ASSERT_TRUE(TimerTurn(*client.Timer()));
  EXPECT_EQ(client.login_errors, 1);
  // The next request is a new logon's, not a retry of the old one.
  lab.web->Script(R"({"/vpn/remote": {"code": "5"}})");
  ASSERT_TRUE(client.Logon(kLabRemote, "after", "a", lab.web->server()));
  ASSERT_TRUE(NextOf(*lab.web, "/vpn/remote", &seen));
  EXPECT_EQ(seen.params,
            (std::vector<std::pair<std::string, std::string>>{{"auth", "a"}, {"code", "after"}, {"remoteid", "1007"}}));
  client.Logout();
}

TEST(BaseVpnClient, NoLogonAttemptStartsAfterLogout) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  for (const int answer_delay_ms : {0, 500}) {
    EXPECT_EQ(run_in_net_namespace([answer_delay_ms] { LogoutEndsTheAttempts(answer_delay_ms); }), 0)
        << "answer delay " << answer_delay_ms << " ms";
  }
}

TEST(BaseVpnClient, PushSplitKeepsEveryNonEmptyPiece) {
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"7|8|", {"7", "8"}}, {"|||", {}}, {"", {}}, {"12", {"12"}}, {"|5||6", {"5", "6"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    CBaseVpnClient::CVPNSubscriber::split(pieces, c.text);
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

// No request of `path` comes within `ms`.
bool NoneOf(WebApiPeer& web, const std::string& path, int ms) {
  WebApiRequest seen;
  return !NextOf(web, path, &seen, ms);
}

TEST(BaseVpnClient, PushesOnTheTopicCloseLeftGroupsAndRefreshOnce) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  EXPECT_EQ(run_in_net_namespace([] {
              Lab lab;
              ASSERT_TRUE(lab.Start());
              LogCapture log;
              RecordingClient client(lab.pubsub->port());
              lab.Script(LabIdentity(lab.router->port()), LabGroupList({1, 7, 8}));
              ASSERT_TRUE(client.Logon(kLabRemote, "c", "a", lab.web->server()));
              ASSERT_TRUE(lab.Subscribed());
              ASSERT_TRUE(wait_until([&] { return client.joins == 3; }));
              WebApiRequest seen;
              ASSERT_TRUE(NextOf(*lab.web, "/vpn/grouplist", &seen));

              // Pushes that are not for this host, or say nothing, change nothing.
              const struct {
                const char* channel;
                const char* text;
              } ignored[] = {
                  {"dv_vpn_notify_1008", "join:2"},    // another host's topic
                  {"dv_vpn_notify_10071", "join:2"},   // longer than the topic
                  {"dv_vpn_notify_100", "join:2"},     // shorter
                  {kLabTopic, ""},                     // no data
                  {kLabTopic, "remoteid:1007"},        // no change named
                  {kLabTopic, "join:;leave:;update:"}, // empty lists
              };
              for (const auto& push : ignored) ASSERT_TRUE(lab.Push(push.text, push.channel)) << push.channel;
              EXPECT_TRUE(NoneOf(*lab.web, "/vpn/grouplist", 1500));
              EXPECT_EQ(log.Count("[VPN] recv notify :join:2"), 0) << "only the host's topic is read";
              EXPECT_TRUE(log.WaitFor("[VPN] recv notify :remoteid:1007"));

              // A join reads the list once and opens what is new.
              lab.ScriptGroups(LabGroupList({1, 7, 8, 9}));
              ASSERT_TRUE(lab.Push("remoteid:1007;join:9"));
              ASSERT_TRUE(NextOf(*lab.web, "/vpn/grouplist", &seen));
              ASSERT_TRUE(wait_until([&] { return client.joins == 4; }));
              EXPECT_TRUE(lab.RouterSays("LOGIN ", "group=9"));
              EXPECT_TRUE(NoneOf(*lab.web, "/vpn/grouplist", 1000));

              // An update reads the list once more; nothing new, nothing opens.
              ASSERT_TRUE(lab.Push("update:1"));
              ASSERT_TRUE(NextOf(*lab.web, "/vpn/grouplist", &seen));
              EXPECT_TRUE(NoneOf(*lab.web, "/vpn/grouplist", 1000));
              EXPECT_EQ(client.joins, 4);

              // A leave of "7|8|" closes 7 and 8 at once, then one refresh
              // that no longer names them opens nothing for them.
              lab.ScriptGroups(LabGroupList({1, 9}));
              const int drops = client.drops;
              ASSERT_TRUE(lab.Push("remoteid:1007;leave:7|8|"));
              ASSERT_TRUE(NextOf(*lab.web, "/vpn/grouplist", &seen));
              ASSERT_TRUE(wait_until([&] { return client.drops == drops + 2; }));
              for (int i = 0; i < 2; ++i) EXPECT_TRUE(lab.RouterSays("CLOSED ", "client=7"));
              EXPECT_TRUE(NoneOf(*lab.web, "/vpn/grouplist", 1000));
              EXPECT_EQ(client.GroupIds(), (std::vector<unsigned int>{1, 9}));
              EXPECT_EQ(client.joins, 4) << "no group was opened again";
              EXPECT_EQ(client.drops, drops + 2);

              // A group left while still listed is closed and opened once more:
              // one connection at the router, never two.
              ASSERT_TRUE(lab.Push("leave:9"));
              ASSERT_TRUE(wait_until([&] { return client.joins == 5 && client.drops == drops + 3; }));
              EXPECT_TRUE(lab.RouterSays("LOGIN ", "group=9"));
              ASSERT_TRUE(NextOf(*lab.web, "/vpn/grouplist", &seen));
              EXPECT_TRUE(NoneOf(*lab.web, "/vpn/grouplist", 1000));
              EXPECT_EQ(client.joins, 5);
              EXPECT_EQ(client.GroupIds(), (std::vector<unsigned int>{1, 9}));

              // Logout leaves the topic and stops listening.
              ASSERT_TRUE(client.Logout());
              EXPECT_FALSE(lab.pubsub->Expect("RECV", {{"type", "5"}}).empty());
              ASSERT_TRUE(lab.Push("join:1"));
              EXPECT_TRUE(NoneOf(*lab.web, "/vpn/grouplist", 1000));
            }),
            0);
}

}  // namespace
