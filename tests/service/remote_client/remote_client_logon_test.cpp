// The remote client against the stand-in logon server: a license login comes
// on line and registers the endpoint over the logged-on connection; the
// server dropping the connection withdraws the registration (re-login), the
// next on-line entry registers again; a logout withdraws it for good; the
// client's last reference stops a started client. A controller on the
// endpoint's direct road logs its plugin on and the stream reaches the
// client's listener.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "remote/endpoint/controller_sessions.h"
#include "remote_client_fixture.h"
#include "support/controlled_peer.h"
#include "support/logon_server_peer.h"
#include "support/tcp_client.h"
#include "support/wait_until.h"

namespace {

using quorv::test::ControlledPeer;
using quorv::test::LogonServerPeer;
using quorv::test::Report;
using quorv::test::wait_until;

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

TEST_F(RemoteClientLogonTest, DirectPluginLogonsReachTheListener) {
  ASSERT_TRUE(client_->Start());
  const std::string address = "127.0.0.1:" + std::to_string(client_->Endpoint().GetTcpPort());
  ControlledPeer peer("controller_peer.py", {"--control"});
  ASSERT_TRUE(peer.ok());
  const std::string issued = client_->Endpoint().Sessions()->Issue("127.0.0.2");
  const struct {
    const char* name;
    std::string session;
    const char* code;
  } rows[] = {{"unknown", "0123456789abcdef0123456789abcdef", "2"}, {"issued", issued, "1"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    ASSERT_EQ(0u, peer.Control("connect " + name + " " + address + " 127.0.0.2").find("OK"));
    ASSERT_EQ("OK", peer.Control("raw " + name + " " + quorv::test::ToHex("GET / ZKREMT_TCPP2P/1.0\r\n\r\n")));
    ASSERT_EQ("OK", peer.Control("logon " + name + " host=ZKSRC://abc/desktop session=" + row.session));
    EXPECT_EQ(row.code, ControlledPeer::Field(peer.Expect("RESULT", {{"conn", name}}), "code"));
  }
  ASSERT_TRUE(wait_until([&] { return !listener_->AcceptedStreams().empty(); }));
  auto accepted = listener_->AcceptedStreams();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].type, PLUGIN_NETWORK_PLUGIN);
  EXPECT_EQ(accepted[0].session, issued);
  EXPECT_EQ(accepted[0].plugin, "desktop");
  peer.Control("quit");
}

}  // namespace
