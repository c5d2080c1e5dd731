// The remote client against the stand-in logon server: a license login comes
// on line and registers the endpoint over the logged-on connection; the
// server dropping the connection withdraws the registration (re-login), the
// next on-line entry registers again; a logout withdraws it for good; the
// client's last reference stops a started client. A controller on the
// endpoint's direct roads (TCP, reliable UDP), relayed through a forward
// server or by punched UDP logs its plugin on, and the stream reaches the
// client's listener, which echoes the plugin data back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/tunnel_field.h"
#include "remote_client_fixture.h"
#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/logon_server_peer.h"
#include "support/road_controller.h"
#include "support/tcp_client.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::ControlledPeer;
using quorv::test::LogonServerPeer;
using quorv::test::Report;
using quorv::test::RoadController;
using quorv::test::TunnelField;

class RemoteClientLogonTest : public quorv::test::RemoteClientFixture {
 protected:
  void SetUp() override {
    RemoteClientFixture::SetUp();
    if (IsSkipped()) return;
    // The stand-in web API made the test CA's certificates here.
    logon_ = std::make_unique<LogonServerPeer>(dir_.file("server.crt"), dir_.file("server.key"));
    ASSERT_TRUE(logon_->ok());
    Set("httpsserver", "localhost:" + std::to_string(logon_->port()));
    Set("user", "alice");
    Set("pass", "p&ss");
    CConnectManager::Timings timings;
    timings.retry_ms = 300;
    timings.net_watch_ms = 600000;
    timings.connect_timeout_ms = 5000;
    client_->Manager().SetTimings(timings);
    // Each report records whether the endpoint was registering at that moment.
    CRemoteClient* client = client_.get();
    listener_->probe = [client] { return client->Endpoint().IsStarted(); };
    client_->SetEventListener(listener_.get());
  }

  void TearDown() override {
    RemoteClientFixture::TearDown();
    logon_.reset();
  }

  std::unique_ptr<LogonServerPeer> logon_;
};

TEST_F(RemoteClientLogonTest, RegistersOnEveryOnlineEntryAndWithdrawsOtherwise) {
  ASSERT_TRUE(client_->Start());
  EXPECT_TRUE(client_->Endpoint().IsStarted());
  EXPECT_NE(client_->Endpoint().GetTcpPort(), 0);
  ASSERT_TRUE(client_->Login());
  ASSERT_TRUE(listener_->WaitState(1));
  EXPECT_FALSE(logon_->WaitEvent("REG ").empty());
  EXPECT_EQ(Requests("/dorvanel/statuscode", 1).size(), 1u);

  // On line again with another error: the registration channel is replaced.
  client_->Manager().OnStateChanged(RC_STATUS_LOGED, RC_STATUS_LOGED, 9);
  EXPECT_FALSE(logon_->WaitEvent("REG ", 2).empty());
  EXPECT_FALSE(logon_->WaitEvent("MUX-CLOSE").empty());

  // The server drops the connection: re-login, then on line again with a
  // third registration.
  ASSERT_EQ(logon_->Command("close").rfind("OK", 0), 0u);
  ASSERT_TRUE(listener_->WaitState(1, 3));
  EXPECT_FALSE(logon_->WaitEvent("REG ", 3).empty());

  EXPECT_TRUE(client_->Logout());
  ASSERT_TRUE(listener_->WaitState(0));
  EXPECT_EQ(logon_->CountEvents("REG "), 3);

  // Registering while on line, withdrawn in re-login and off line.
  auto reports = listener_->Reports();
  auto probes = listener_->Probes();
  ASSERT_EQ(reports.size(), probes.size());
  int idle = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].first == 1) {
      EXPECT_TRUE(probes[i]) << i;
    }
    if (reports[i].first == 0 || reports[i].first == 3) {
      EXPECT_FALSE(probes[i]) << i;
    }
    if (reports[i].first == 3) ++idle;
  }
  EXPECT_GE(idle, 1);
  EXPECT_EQ(Requests("/dorvanel/statuscode", 3).size(), 3u);
}

TEST_F(RemoteClientLogonTest, LastReferenceStopsAStartedClient) {
  ASSERT_TRUE(client_->Start());
  ASSERT_TRUE(client_->Login());
  ASSERT_TRUE(listener_->WaitState(1));
  ASSERT_FALSE(logon_->WaitEvent("REG ").empty());
  unsigned short port = client_->Endpoint().GetTcpPort();
  ASSERT_NE(port, 0);

  client_ = nullptr;
  EXPECT_FALSE(logon_->WaitEvent("CLOSED").empty());
  ASSERT_TRUE(listener_->WaitState(0));
  // The listeners went with the client.
  quorv::test::TcpClient probe(port);
  EXPECT_FALSE(probe.connected());
}

TEST_F(RemoteClientLogonTest, ControllersReachTheEchoingListenerByEveryRoad) {
  listener_->plugins = new quorv::test::TestPluginManager;
  // The forward server the logon server sends the host to, TLS on the test
  // CA's certificate, and the P2P server the logon reply names.
  ChildProcess relay(
      quorv::test::python_peer("forward_relay.py", {"--tls", dir_.file("server.crt"), dir_.file("server.key")}));
  const std::string ready = relay.wait_for("READY ");
  ASSERT_FALSE(ready.empty());
  const std::string relay_host_port = ready.substr(0, ready.find(' '));
  const std::string relay_controllers = "127.0.0.1:" + ready.substr(ready.find(' ') + 1);
  ControlledPeer p2p("p2p_server.py");
  ASSERT_TRUE(p2p.ok());
  ASSERT_TRUE(logon_->Set("text", quorv::test::ToHex("p2p_addr=127.0.0.1:" + std::to_string(p2p.port()) +
                                                     ";ZKSRC_HTTPS://127.0.0.1:8443X\rp2p_sid=sid42X")));

  ASSERT_TRUE(client_->Start());
  ASSERT_TRUE(client_->Login());
  ASSERT_TRUE(listener_->WaitState(1));
  ASSERT_FALSE(logon_->WaitEvent("REG ").empty());
  ASSERT_EQ("OK",
            logon_->Command("tunnel " + quorv::test::ToHex(TunnelField("127.0.0.1:" + relay_host_port) +
                                                           TunnelField("id=9") + TunnelField("198.51.100.7:5000"))));
  ASSERT_EQ("forward?id=9 ZKREMT/1.0", relay.wait_for("PREAMBLE POST "));

  RoadController controller;
  ASSERT_TRUE(controller.ok());
  const std::string tcp = "127.0.0.1:" + std::to_string(client_->Endpoint().GetTcpPort());
  const std::string udp = "127.0.0.1:" + std::to_string(client_->Endpoint().UdpAcceptor().GetUdpPort());
  auto issue = [&] { return client_->Endpoint().Sessions()->Issue("127.0.0.1"); };
  // The direct and punched roads need a session the host issued; the
  // relayed one was vouched for by the server. A session the host never
  // issued is answered 2, exactly, and the stream closes.
  const struct {
    const char* name;
    const char* road;
    std::string address;
    std::string session;
    const char* code;
  } rows[] = {
      {"tcp", "tcp", tcp, issue(), "1"},
      {"udp", "udp", udp, issue(), "1"},
      {"relayed", "relay", relay_controllers, "relayed", "1"},
      {"punched", "punch", relay_controllers, issue(), "1"},
      {"stranger", "tcp", tcp, "0123456789abcdef0123456789abcdef", "2"},
  };
  constexpr int kEchoed = 1 << 20;
  std::vector<std::string> admitted;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    const std::string result = controller.LogOn(name, row.road, row.address, row.session);
    EXPECT_EQ(row.code, ControlledPeer::Field(result, "code")) << result;
    EXPECT_EQ("1", ControlledPeer::Field(result, "exact")) << result;
    if (std::string(row.code) == "1") {
      admitted.push_back(row.session);
      EXPECT_EQ("ECHOED conn=" + name + " bytes=" + std::to_string(kEchoed) + " exact=1",
                controller.Echo(name, kEchoed, static_cast<int>(admitted.size())));
    } else {
      EXPECT_FALSE(controller.Event("CLOSED ", name).empty());
    }
  }

  // Each admitted logon reached the listener once as a desktop plugin
  // stream with its session; the refused one never did.
  ASSERT_TRUE(listener_->plugins->WaitRegistrations(admitted.size()));
  const auto accepted = listener_->AcceptedStreams();
  ASSERT_EQ(admitted.size(), accepted.size());
  for (size_t i = 0; i < accepted.size(); ++i) {
    EXPECT_EQ(PLUGIN_NETWORK_PLUGIN, accepted[i].type) << i;
    EXPECT_EQ(admitted[i], accepted[i].session) << i;
    EXPECT_EQ("desktop", accepted[i].plugin) << i;
  }
  controller.Control("quit");
}

}  // namespace
