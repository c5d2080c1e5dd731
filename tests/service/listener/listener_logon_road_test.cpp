// The listener on the whole logon road: the connection manager logs on to
// the stand-in logon server (which hands out the host's remote id), its owner
// reports each state to the listener as the remote client does, and the
// stand-in VPN RPC service (tests/peers/rpc_server_peer.py) sees the VPN
// Login with the host's settings on coming on line, nothing when the server
// logs the host off (re-login), and the Logout on going off line.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "protocol/rpc/rpcclient_default.h"
#include "service/listener/mac_client_event_listener.h"
#include "service/listener/vpn_rpc_logon.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "support/child_process.h"
#include "support/logon_server_peer.h"
#include "support/programs.h"
#include "support/reporting_connect_owner.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/web_api_peer.h"

namespace {

using quorv::test::kBegin;
using quorv::test::kIdle;
using quorv::test::kLoged;
using quorv::test::kLoging;

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  in >> value;
  return value;
}

TEST(ListenerLogonRoad, OnLineLogsTheVpnClientInAndOffLineOut) {
  if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
  ASSERT_TRUE(quorv::test::wait_until([] { return !rpc::rpcclient_default::queue_client_.connected(); }, 30000));
  quorv::test::TempDir dir;
  quorv::test::WebApiPeer web(dir.path());
  ASSERT_TRUE(web.running());
  ASSERT_TRUE(web.Script(R"({"/remote/get-fastcode": {"code": "0", "datas": [["fastcode", "1234567890"]]}})"));
  quorv::test::LogonServerPeer logon(dir.file("server.crt"), dir.file("server.key"), {"--host_id", "7701"});
  ASSERT_TRUE(logon.ok());
  quorv::test::ChildProcess rpc(quorv::test::python_peer("rpc_server_peer.py"));
  std::istringstream ports(rpc.wait_for("PORTS ", 60000));
  VpnRpcAddress address;
  ports >> address.request_port >> address.event_port;
  ASSERT_GT(address.event_port, 0);

  SetBuiltinHost(BuiltinHost::kWebSite, "127.0.0.1");
  const std::string config = dir.file("quorvad.conf");
  CRefObj<ConfigManagerRaw2> store = ConfigManagerRaw2::create(config);
  for (const auto& kv : {std::make_pair("user", std::string("alice")), std::make_pair("pass", std::string("p&1")),
                         std::make_pair("dvapi", web.server()),
                         std::make_pair("httpsserver", "localhost:" + std::to_string(logon.port()))}) {
    ASSERT_TRUE(store->set_value("", kv.first, kv.second.c_str()));
  }
  CRefObj<CMacClientEventListener> listener(new CMacClientEventListener("", config.c_str()));
  auto vpn = std::make_unique<VpnRpcLogon>(address, listener->VPNView());
  vpn->SetLoginDelayMs(0);
  listener->SetVpnLogon(std::move(vpn));
  listener->SetPubSubHost("pubsub.test");

  {
    quorv::test::ReportingConnectOwner owner(listener.get());
    CConnectManager::Timings timings = owner.GetTimings();
    timings.retry_ms = 600000;  // no retry within the test: the host stays in re-login
    owner.SetTimings(timings);
    ASSERT_TRUE(owner.Start());
    owner.SetConfigStore(WeakRefObj<IConfigManagerRaw>(store.get()));
    ASSERT_TRUE(owner.Logon());
    ASSERT_TRUE(owner.WaitFor({kLoging, kLoged, 0}));
    ASSERT_TRUE(quorv::test::wait_until([&] { return listener->getClientState() == kLoged; }, 10000));

    ASSERT_EQ("OK", logon.Command("logoff 3"));
    ASSERT_TRUE(owner.WaitFor({kLoged, kIdle, 0}));
    ASSERT_TRUE(quorv::test::wait_until([&] { return listener->getClientState() == kIdle; }, 10000));

    ASSERT_TRUE(owner.Logout());
    ASSERT_TRUE(owner.WaitFor({kIdle, kBegin, 0}));
    ASSERT_TRUE(listener->WaitVpnIdle(30000) && quorv::test::wait_until(
                                                    [&] { return listener->getClientState() == kBegin; }, 10000));
  }
  ASSERT_TRUE(listener->WaitVpnIdle(30000));

  // The stand-in saw the Login with the server's remote id and the stored
  // account, then only the one Logout.
  Json::Value login;
  for (std::string line; (line = rpc.wait_for("REQ 0 0 ", 30000)) != "";) {
    login = Parse(line);
    if (login["action"].asInt() == 1) break;
  }
  ASSERT_EQ(1, login["action"].asInt());
  const Json::Value& p = login["parameters"];
  EXPECT_EQ("7701", p["host_id"].asString());
  EXPECT_EQ("alice", p["code"].asString());
  EXPECT_EQ("p&1", p["auth"].asString());
  EXPECT_EQ("pubsub.test", p["smc_address"].asString());
  EXPECT_EQ(3000, p["smc_port"].asInt());
  EXPECT_EQ(2, Parse(rpc.wait_for("REQ 0 0 ", 30000))["action"].asInt());
  SetBuiltinHost(BuiltinHost::kWebSite, "");
}

}  // namespace
