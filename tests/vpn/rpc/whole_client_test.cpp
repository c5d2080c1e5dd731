// The VPN client as the host service runs it: the RPC service with its own
// session client on the service's ports, driven by curl and observed through
// the Python probe's event connection, against the stand-in web API, group
// router and pub/sub server. Each test in a network namespace of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "protocol/rpc/rpc_server_default.h"
#include "session/config/builtin_hosts.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/tap_interfaces.h"
#include "support/wait_until.h"
#include "vpn/client/vpn_client_lab.h"
#include "vpn/rpc/rpc_wire.h"
#include "vpn/rpc/vpn_client_rpc.h"
#include "vpn/rpc/vpn_client_rpc_service.h"

namespace {

using namespace quorv::test;

// 172.0.0.6 as event 1 carries it: the address bytes, least significant first.
constexpr unsigned kIdentityIpNumber = 172u | 6u << 24;

bool Skip() { return !can_use_tap_cards(); }

// The service on its ports with the lab's pub/sub server and scaled timers.
struct Service {
  static constexpr unsigned long kLimitMs = 500;
  VPNClientRpcService service;  // outlives the server
  rpc::server_default server;
  bool Start(const VpnSettings& settings) {
    // The host service's time limits, lowered by its settings ([base]
    // local_request_timeout and local_idle_timeout): they hold callers who are
    // not admins, never the service's own client.
    server.set_time_limits(kLimitMs, kLimitMs);
    service.SetSettings(settings);
    if (server.add_service(&service) != 0) return false;
    service.install();
    return server.start(kVpnRpcAddress, kVpnRpcCallPort, kVpnRpcEventPort);
  }
};

// The lab, the service and the probe on its events.
struct Road {
  VpnClientLab lab;
  Service rpc;
  std::unique_ptr<EventProbe> events;
  bool Start() {
    if (!lab.Start() || !rpc.Start(lab.Settings())) return false;
    events = std::make_unique<EventProbe>(kVpnRpcCallPort, kVpnRpcEventPort);
    return events->ready();
  }
};

Json::Value Call(int action, const std::string& parameters = "") {
  return curl_action(kVpnRpcCallPort, action, parameters.empty() ? Json::Value() : parse(parameters));
}

std::string LoginParameters(const std::string& host_id, const VpnClientLab& lab) {
  return R"({"smc_address": "smc", "smc_port": 443, "host_id": ")" + host_id +
         R"(", "code": "c", "auth": "a", "dvapi": ")" + lab.web->server() + R"("})";
}

TEST(VpnWholeClient, LogsOnThroughRpcFollowsTheRouterAndThePushesAndLogsOut) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  EXPECT_EQ(run_in_net_namespace([] {
              Road road;
              LogCapture log;
              ASSERT_TRUE(road.Start());
              VpnClientLab& lab = road.lab;
              EventProbe& events = *road.events;

              // Before any logon: no groups, no members.
              EXPECT_EQ(Call(3), parse(R"({"result_code": 0, "return": true, "info": []})"));
              EXPECT_EQ(Call(4, R"({"group_id": 1})"), parse(R"({"result_code": 0, "return": false})"));

              // One group on the shared card, one of type 2 on a card of its own.
              lab.Script(LabIdentity(lab.router->port()), LabGroupList({LabGroup(1, 0), LabGroup(2, 2)}));
              EXPECT_EQ(Call(1, LoginParameters(kLabRemote, lab)), parse(R"({"result_code": 0, "return": true})"));
              Json::Value login = events.NextOf(1);
              ASSERT_FALSE(login.isNull());
              EXPECT_EQ(login["parameters"], parse("{\"ip\": " + std::to_string(kIdentityIpNumber) + "}"));
              Json::Value groups = events.NextOf(101);
              EXPECT_EQ(groups["parameters"], parse(R"({"grps": [{"id": 1, "type": 0, "name": "g1"},
                                                                 {"id": 2, "type": 2, "name": "g2"}]})"));
              EXPECT_TRUE(lab.RouterSays("LOGIN ", "result=0"));
              EXPECT_TRUE(lab.RouterSays("LOGIN ", "result=0"));
              ASSERT_TRUE(lab.Subscribed());
              EXPECT_TRUE(wait_until([] { return tap_interfaces().size() == 2; })) << "the shared card and group 2's";
              EXPECT_EQ(Call(3), parse(R"({"result_code": 0, "return": true, "info": [
                  {"id": 1, "type": 0, "name": "g1"}, {"id": 2, "type": 2, "name": "g2"}]})"));

              // The router's member list reaches event 102 and GetGrpMbrs alike.
              Json::Value members = events.NextOf(102);
              ASSERT_FALSE(members.isNull());
              const unsigned group = members["parameters"]["group_id"].asUInt();
              const Json::Value mbrs = parse(R"([{"type": "1", "name": "member7", "ip_address": "172.0.0.8",
                                                  "is_online": true}])");
              EXPECT_EQ(members["parameters"]["mbrs"], mbrs);
              Json::Value answer = Call(4, "{\"group_id\": " + std::to_string(group) + "}");
              EXPECT_EQ(answer["return"], true);
              EXPECT_EQ(answer["info"], mbrs);

              // Past the time limits: a connection of nobody's to the event
              // port is closed by them, the client's own event connection
              // (root's) stays, and the router's pushes still reach it.
              OtherUser nobody;
              ASSERT_TRUE(nobody.ok());
              ChildProcess idle(
                  nobody.PythonPeer("tray_ipc_peer.py", {"hold", "tcp:" + std::to_string(kVpnRpcEventPort), "1"}));
              ASSERT_EQ(idle.read_line(), "OPEN 1");
              std::string line;  // "CLOSED 0" as the port's greeting comes in
              do {
                line = idle.read_line();
              } while (!line.empty() && line != "CLOSED 1");
              ASSERT_EQ(line, "CLOSED 1");

              // A member's status 0 pushed by the router: is_online false.
              lab.router->Command("members 1 <members><member id=\"7\"><status>0</status></member></members>");
              for (;;) {
                Json::Value update = events.NextOf(102);
                ASSERT_FALSE(update.isNull());
                if (update["parameters"]["group_id"].asUInt() != 1) continue;
                if (update["parameters"]["mbrs"][0]["is_online"].asBool()) continue;
                EXPECT_EQ(update["parameters"]["mbrs"][0]["name"], "member7");
                break;
              }
              EXPECT_EQ(Call(4, R"({"group_id": 1})")["info"][0]["is_online"], false);

              // Group 1 left and gone from the list: closed once, event 103,
              // no second connection.
              lab.ScriptGroups(LabGroupList({LabGroup(2, 2)}));
              const int gone = events.Count(103), lists = events.Count(101);
              ASSERT_TRUE(lab.Push("remoteid:1007;leave:1"));
              while (events.Count(103) < gone + 1 || events.Count(101) < lists + 1) {
                ASSERT_FALSE(events.Next().isNull()) << "events 103 and 101 after the leave";
              }
              EXPECT_EQ(events.Last(101)["parameters"], parse(R"({"grps": [{"id": 2, "type": 2, "name": "g2"}]})"));
              EXPECT_TRUE(lab.RouterSays("CLOSED ", "client=7"));
              EXPECT_EQ(lab.router->out().wait_for("LOGIN ", 1500), "") << "the left group was opened again";
              EXPECT_EQ(Call(4, R"({"group_id": 1})")["return"], false);
              EXPECT_EQ(Call(4, R"({"group_id": 2})")["return"], true);

              // Logout: every connection closed, one line, no card left, and
              // nothing runs afterwards.
              EXPECT_EQ(Call(2), parse(R"({"result_code": 0, "return": true})"));
              EXPECT_TRUE(lab.RouterSays("CLOSED ", "client=7"));
              EXPECT_FALSE(events.NextOf(103).isNull()) << "group 2 closed";
              EXPECT_EQ(log.Count("[VPN] logout server OK"), 1);
              EXPECT_TRUE(wait_until([] { return tap_interfaces().empty(); }));
              EXPECT_EQ(lab.router->out().wait_for("LOGIN ", 1500), "") << "a group opened after the logout";
              EXPECT_EQ(lab.router->out().wait_for("CLOSED ", 100), "");
              WebApiRequest seen;
              while (lab.web->Next(&seen, 200)) {
              }
              EXPECT_FALSE(lab.web->Next(&seen, 1000)) << seen.path << " read after the logout";
              EXPECT_EQ(log.Count("[VPN] logout server OK"), 1);

              // A host id starting with "k" is answered true and nothing follows.
              const size_t seen_events = events.seen().size();
              EXPECT_EQ(Call(1, LoginParameters("k1007", lab)), parse(R"({"result_code": 0, "return": true})"));
              EXPECT_FALSE(lab.web->Next(&seen, 1000));
              EXPECT_TRUE(events.Next(1000).isNull());
              EXPECT_EQ(events.seen().size(), seen_events) << events.seen().back().toStyledString();
            }),
            0);
}

TEST(VpnWholeClient, RefusedIdentityIsReportedAndRetriedUntilLogout) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  EXPECT_EQ(run_in_net_namespace([] {
              Road road;
              LogCapture log;
              ASSERT_TRUE(road.Start());
              VpnClientLab& lab = road.lab;
              EventProbe& events = *road.events;

              lab.Script(R"({"code": "5"})", LabGroupList({1}));
              EXPECT_EQ(Call(1, LoginParameters(kLabRemote, lab))["return"], true);
              for (int attempt = 0; attempt < 2; ++attempt) {
                Json::Value error = events.NextOf(2);
                EXPECT_EQ(error["parameters"], parse(R"({"cause": "get vpn info error"})")) << attempt;
              }
              // The retry's line is written just after the error event goes out.
              EXPECT_TRUE(wait_until([&] { return log.Count("[VPN] attempt to retry after 0 seconds") >= 2; }));

              EXPECT_EQ(Call(2)["return"], true);
              WebApiRequest seen;
              while (lab.web->Next(&seen, 500)) {
              }
              EXPECT_FALSE(lab.web->Next(&seen, 1500)) << "an attempt after the logout";

              // A port given as text: false, the client stopped, event 2.
              EXPECT_EQ(Call(1, R"({"smc_port": "443", "host_id": "1007"})"),
                        parse(R"({"result_code": 0, "return": false})"));
              // (Events of the attempts before the logout may still be on their way.)
              Json::Value error;
              do {
                error = events.NextOf(2);
              } while (error["parameters"]["cause"] == "get vpn info error");
              EXPECT_FALSE(error["parameters"]["cause"].asString().empty());
              EXPECT_FALSE(lab.web->Next(&seen, 1000));
            }),
            0);
}

// Counts what the host's listener hears.
class CountingListener : public IVPNClientListener {
 public:
  void OnVPNClientError(const std::string&) override {}
  void OnVPNClientLogin(const VpnClientSession&) override { ++logins; }
  void OnVPNClientLoginError(const std::string&) override {}
  void OnVPNClientLogout() override {}
  void OnVPNClientGrpInfoUpdate(const std::vector<VpnGroupItem>& groups, const std::string&) override {
    if (groups.size() == 2) ++lists;
  }
  void OnVPNClientGrpMbrInfoUpdate(const VpnGroupItem&, const std::vector<VPNGroupMember>&,
                                   const std::string&) override {
    ++members;
  }
  std::atomic<int> logins{0}, lists{0}, members{0};
};

// Rounds of Login and Logout through the host's RPC client while the card
// carries frames and the router changes the members. QUORV_VPN_ROUNDS sets
// the number of rounds (30 for a run under the thread sanitizer).
TEST(VpnWholeClient, LoginLogoutRoundsWhileFramesFlowAndMembersChange) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  const char* env = std::getenv("QUORV_VPN_ROUNDS");
  const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 3;
  EXPECT_EQ(run_in_net_namespace([rounds] {
              VpnClientLab lab;
              ASSERT_TRUE(lab.Start());
              // The host's client sends no web-API host: the built-in one is the lab's.
              SetBuiltinHost(BuiltinHost::kWebApi, lab.web->server());
              Service rpc;
              ASSERT_TRUE(rpc.Start(lab.Settings()));
              lab.Script(LabIdentity(lab.router->port()), LabGroupList({LabGroup(1, 0), LabGroup(2, 2)}));
              // Frames: ARP and ICMP toward members that are not there.
              ChildProcess pinger({"sh", "-c", "while :; do ping -c 3 -i 0.05 -W 1 172.0.0.9 >/dev/null 2>&1; "
                                               "ping -c 1 -W 1 172.0.0.8 >/dev/null 2>&1; sleep 0.05; done"});
              CountingListener listener;
              VPNClientImpl_RPC client(kVpnRpcAddress, kVpnRpcCallPort, kVpnRpcEventPort);
              client.SetLoginDelayMs(0);
              client.Init(&listener);
              for (int round = 0; round < rounds; ++round) {
                const int lists = listener.lists, members = listener.members;
                client.Login("smc", 443, kLabRemote, "c", "a");
                ASSERT_TRUE(wait_until([&] { return listener.lists > lists; }, 30000)) << round;
                ASSERT_TRUE(wait_until([&] { return listener.members > members; }, 30000)) << round;
                const std::string status = round % 2 ? "1" : "0";
                lab.router->Command("members 1 <members><member id=\"7\"><status>" + status +
                                    "</status></member></members>");
                lab.router->Command("members 2 <members><member id=\"7\"><status>" + status +
                                    "</status></member></members>");
                client.Logout();
                EXPECT_TRUE(client.IsValid()) << round;
              }
              EXPECT_TRUE(wait_until([] { return tap_interfaces().empty(); }));
              EXPECT_EQ(listener.logins, rounds);
            }),
            0);
}

}  // namespace
