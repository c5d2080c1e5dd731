// The listener's VPN side over the real RPC client, against the stand-in of
// the VPN client's RPC service (tests/peers/rpc_server_peer.py): state
// reports become "Login" and "Logout" calls with the host's settings, and the
// service's events fill the VPN view the tray and the setup page show.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/rpc/rpcclient_default.h"
#include "service/listener/mac_client_event_listener.h"
#include "service/listener/vpn_rpc_logon.h"
#include "support/child_process.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::wait_until;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  in >> value;
  return value;
}

class VpnRpcLogonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One event channel per process: the previous test's must be gone.
    ASSERT_TRUE(wait_until([] { return !rpc::rpcclient_default::queue_client_.connected(); }, 30000));
    peer = std::make_unique<ChildProcess>(quorv::test::python_peer("rpc_server_peer.py"));
    std::istringstream ports(peer->wait_for("PORTS ", 60000));
    ports >> request_port >> event_port;
    ASSERT_GT(event_port, 0);
    ASSERT_TRUE(quorv::test::write_file(dir.file("quorvad.conf"), "[base]\nremoteid=r-1\nuser=u-1\npass=p 1&\n"));
    listener = new CMacClientEventListener("", dir.file("quorvad.conf").c_str());
    VpnRpcAddress address;
    address.request_port = static_cast<unsigned short>(request_port);
    address.event_port = static_cast<unsigned short>(event_port);
    auto vpn = std::make_unique<VpnRpcLogon>(address, listener->VPNView());
    vpn->SetLoginDelayMs(0);
    listener->SetVpnLogon(std::move(vpn));
    listener->SetPubSubHost("pubsub.test");
  }
  void TearDown() override {
    listener = nullptr;
    if (peer) peer->stop();
  }
  // The next request of the service's function `action` the stand-in saw.
  Json::Value NextCall(int action) {
    for (;;) {
      const std::string line = peer->wait_for("REQ 0 0 ", 30000);
      if (line.empty()) return Json::Value();
      Json::Value body = Parse(line);
      if (body["action"].asInt() == action) return body["parameters"];
    }
  }
  // Has the stand-in push an event of `id` to the listener's event channel.
  void Push(int id, const std::string& body) {
    Json::Value parameters(Json::objectValue);
    parameters["mode"] = "event";
    parameters["id"] = id;
    parameters["body"] = Parse(body);
    rpc::rpcclient_default caller;
    caller.connect("127.0.0.1", static_cast<unsigned short>(request_port), 5000, "default");
    rpc::protocol::response response;
    caller.call("VPNClientRpcService", "Push", parameters, response, 5000);
    caller.stop();
  }
  std::string Members(unsigned group) {
    char out[1024];
    listener->GetVPNMembers(group, out, sizeof out);
    return out;
  }

  quorv::test::TempDir dir;
  std::unique_ptr<ChildProcess> peer;
  int request_port = 0, event_port = 0;
  CRefObj<CMacClientEventListener> listener;
};

TEST_F(VpnRpcLogonTest, StateReportsBecomeLoginAndLogoutCalls) {
  listener->OnStateChanged(1, 0);
  listener->OnStateChanged(1, 5);  // a new error code logs in again
  listener->OnStateChanged(3, 0);
  listener->OnStateChanged(0, 0);
  ASSERT_TRUE(listener->WaitVpnIdle(60000));
  for (int i = 0; i < 2; ++i) {
    const Json::Value login = NextCall(1);
    EXPECT_EQ("pubsub.test", login["smc_address"].asString());
    EXPECT_EQ(3000, login["smc_port"].asInt());
    EXPECT_EQ("r-1", login["host_id"].asString());
    EXPECT_EQ("u-1", login["code"].asString());
    EXPECT_EQ("p 1&", login["auth"].asString());
  }
  const std::string rest = peer->wait_for("REQ 0 0 ", 30000);
  EXPECT_EQ(2, Parse(rest)["action"].asInt()) << rest;  // then the one Logout
}

TEST_F(VpnRpcLogonTest, EventsFillTheVpnViewAndTheSetupPageState) {
  std::string state;
  listener->GetVPNState(state);
  EXPECT_EQ("OFFLINE", state);
  // On line without a remote id: no VPN call, so the service has not answered.
  ASSERT_TRUE(quorv::test::write_file(dir.file("quorvad.conf"), "[base]\nuser=u-1\n"));
  listener->OnStateChanged(1, 0);
  listener->GetVPNState(state);
  EXPECT_EQ("Bound account to use", state);
  ASSERT_TRUE(listener->SetConfig("base", "remoteid", "r-1"));
  listener->OnStateChanged(1, 1);
  ASSERT_TRUE(listener->WaitVpnIdle(60000));
  listener->GetVPNState(state);
  EXPECT_EQ("Have no join VPN Groups", state);

  Push(1, R"({"ip": 50462986})");  // 10.1.2.3, lowest byte first
  Push(101, R"({"grps": [{"id": 4, "type": 0, "name": "four <b>"}, {"id": 5, "type": 0, "name": "five"}]})");
  Push(102, R"({"group_id": 4, "mbrs": [{"type": "1", "name": "m&1", "ip_address": "10.1.2.9", "is_online": true},
                                        {"type": "1", "name": "m2", "ip_address": "10.1.2.8", "is_online": false}]})");
  ASSERT_TRUE(wait_until([&] { return !Members(4).empty(); }, 30000));
  char address[64], groups[4096];
  unsigned word0 = 1, word1 = 1;
  listener->GetVPNInfo(address, sizeof address, word0, word1, groups, sizeof groups);
  EXPECT_STREQ("10.1.2.3", address);
  EXPECT_EQ("five", Parse(groups)["grps"][1]["name"].asString());
  EXPECT_EQ("m&1", Parse(Members(4))["mbrs"][0]["name"].asString());
  EXPECT_EQ("", Members(5));

  listener->GetVPNState(state);
  EXPECT_EQ(
      "<table border=0  bordercolor='#809020'  width=400 cellpadding='3' style='border-collapse:collapse;' "
      "align='center'>"
      "<tr class='h'><th bgcolor='#809020' colspan='3'>four &lt;b&gt;</th></tr>\n\n"
      "<tr><td>m&amp;1</td>\n<td>Online</td>\n<td>10.1.2.9</td>\n</tr>"
      "<tr><td>m2</td>\n<td>Outline</td>\n<td>10.1.2.8</td>\n</tr>\n\n"
      "<tr class='h'><th bgcolor='#809020' colspan='3'>five</th></tr>\n\n\n\n"
      "</table>",
      state);

  // A new group list drops the member lists; the address stays.
  Push(101, R"({"grps": [{"id": 5, "type": 0, "name": "five"}]})");
  ASSERT_TRUE(wait_until([&] { return Members(4).empty(); }, 30000));
  listener->GetVPNInfo(address, sizeof address, word0, word1, groups, sizeof groups);
  EXPECT_STREQ("10.1.2.3", address);
  EXPECT_EQ(1u, Parse(groups)["grps"].size());
}

}  // namespace
