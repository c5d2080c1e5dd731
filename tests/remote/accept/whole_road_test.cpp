// Whole roads of a plugin session, a row per road: the controlling peer
// stand-in (tests/peers/controller_peer.py --control) reaches the host
// directly (a forward or a TCP-P2P head) or through a forward server
// stand-in (tests/peers/forward_relay.py) whose tunnels the registration
// opened, or over a multi-channel stream whose forward channel takes one of
// those roads and whose P2P channel (a direct TCP-P2P connection) joins
// mid-transfer; the classification installs the plugin stream, the logon is
// gated by the controller sessions unless the forward channel came through a
// relay, 8 MiB go each way through an echo plugin, and the session's start
// and end reach the stand-in logon server (tests/peers/logon_server.py) as
// log events through a logged-on connection manager.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "remote/accept/decide_tcp_client_type.h"
#include "remote/accept/multiplex_acceptor.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "support/child_process.h"
#include "support/connect_owner.h"
#include "support/controlled_peer.h"
#include "support/decider_acceptor.h"
#include "support/log_capture.h"
#include "support/logon_server_peer.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"
#include "support/web_api_peer.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::ControlledPeer;
using quorv::test::DeciderAcceptor;
using quorv::test::TestPluginManager;

// The controller the registration server names for its tunnels; its direct
// connections come from the same address.
constexpr char kController[] = "127.0.0.2:5000";

struct Road {
  const char* name;
  const char* head;  // of the connection, or of the multi-channel stream's forward channel
  bool relayed;
  bool multi;
};

// A multi-channel stream's channel heads name its session.
std::string WithSession(const std::string& head, const std::string& id) {
  return head.substr(0, head.size() - 2) + "MultiChannelSession: " + id + "\r\n\r\n";
}
constexpr char kP2PHead[] = "GET / ZKREMT_TCPP2P/1.0\r\n\r\n";

class WholeRoad : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
    // The connection manager logs on to the stand-in logon server (with the
    // web API stand-in's test certificates), so events have a channel.
    web_ = std::make_unique<quorv::test::WebApiPeer>(dir_.path());
    ASSERT_TRUE(web_->running());
    SetBuiltinHost(BuiltinHost::kWebSite, "127.0.0.1");
    store_ = ConfigManagerRaw2::create(dir_.file("quorv.conf"));
    for (const auto& kv : std::vector<std::pair<const char*, std::string>>{
             {"dvapi", web_->server()}, {"user", "alice"}, {"pass", "pw"}, {"account", "acct"}}) {
      ASSERT_TRUE(store_->set_value("", kv.first, kv.second.c_str()));
    }
    logon_ = std::make_unique<quorv::test::LogonServerPeer>(dir_.file("server.crt"), dir_.file("server.key"));
    ASSERT_TRUE(logon_->ok());
    ASSERT_TRUE(store_->set_value("", "httpsserver", ("localhost:" + std::to_string(logon_->port())).c_str()));
    owner_ = std::make_unique<quorv::test::TestConnectOwner>();
    ASSERT_TRUE(owner_->Start());
    owner_->SetConfigStore(WeakRefObj<IConfigManagerRaw>(store_.get()));
    ASSERT_TRUE(owner_->Logon());
    ASSERT_TRUE(owner_->WaitForState(quorv::test::kLoged));

    manager_ = new TestPluginManager;  // the echo plugin
    endpoint_ = std::make_unique<CRemtCtrlClient>(owner_.get());
    endpoint_->SetPluginManager(CRefObj<IPluginManagerRaw>(manager_.get()));
    endpoint_->SetSessions(
        std::make_shared<CControllerSessions>(CControllerSessions::Settings(), [this] { return now_.load(); }));
    endpoint_->SetAcceptDeadline(&reactor_, 30000);
    acceptor_ = std::make_unique<DeciderAcceptor>(endpoint_.get());
    ASSERT_TRUE(reactor_.Run(1));
    ASSERT_TRUE(acceptor_->StartListen("127.0.0.1", 0, &reactor_));
    address_ = acceptor_->GetAddress();
    direct_ = address_;

    if (GetParam().relayed) {
      relay_ = std::make_unique<ChildProcess>(quorv::test::python_peer("forward_relay.py"));
      const std::string ready = relay_->wait_for("READY ");
      ASSERT_FALSE(ready.empty());
      carrier_ = new CSockStream(IBaseStream::connecting);
      CMultiplexAcceptor* tunnel = StreamDecorator<CMultiplexAcceptor>(static_cast<IBaseStream*>(carrier_.get()));
      tunnel->SetName(kController);
      tunnel->SetEndpoint(endpoint_.get());
      ASSERT_TRUE(CSockConnector::Connect(carrier_, ("127.0.0.1:" + ready.substr(0, ready.find(' '))).c_str(),
                                          &reactor_, 10000, 0, kInfiniteMs));
      ASSERT_FALSE(relay_->wait_for("HOST-CONNECTED ").empty());
      address_ = "127.0.0.1:" + ready.substr(ready.find(' ') + 1);
    }
    peer_ = std::make_unique<ControlledPeer>("controller_peer.py", std::vector<std::string>{"--control"});
    ASSERT_TRUE(peer_->ok());
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& m : log_.Messages()) std::fprintf(stderr, "LOG %s\n", m.c_str());
    }
    if (peer_) peer_->Control("quit");
    if (manager_) manager_->Stop();
    if (acceptor_) acceptor_->Stop();
    if (carrier_) carrier_->Disconnect(0);
    reactor_.Stop();
    endpoint_.reset();
    if (owner_) owner_->Stop();
    SetBuiltinHost(BuiltinHost::kWebSite, "");
  }

  // Connects NAME from `source`, sends the road's head and a logon. A
  // multi-channel road's session is named after the connection.
  void Logon(const std::string& name, const std::string& source, const std::string& session) {
    if (GetParam().multi) {
      const std::string head = quorv::test::ToHex(WithSession(GetParam().head, "mc-" + name));
      ASSERT_EQ(0u, peer_->Control("mcforward " + name + " " + address_ + " " + head + " " + source).find("OK"));
    } else {
      ASSERT_EQ(0u, peer_->Control("connect " + name + " " + address_ + " " + source).find("OK"));
      ASSERT_EQ("OK", peer_->Control("raw " + name + " " + quorv::test::ToHex(GetParam().head)));
    }
    ASSERT_EQ("OK", peer_->Control("logon " + name + " host=ZKSRC://abc/desktop session=" + session));
  }
  std::string ResultOf(const std::string& name) {
    return ControlledPeer::Field(peer_->Expect("RESULT", {{"conn", name}}), "code");
  }

  quorv::test::LogCapture log_;
  quorv::test::TempDir dir_;
  std::unique_ptr<quorv::test::WebApiPeer> web_;
  std::unique_ptr<quorv::test::LogonServerPeer> logon_;
  CRefObj<ConfigManagerRaw2> store_;
  std::unique_ptr<quorv::test::TestConnectOwner> owner_;
  std::atomic<uint64_t> now_{1000000};
  CRefObj<TestPluginManager> manager_;
  CReactor reactor_;  // outlives the endpoint, whose deadlines it runs
  std::unique_ptr<CRemtCtrlClient> endpoint_;
  std::unique_ptr<DeciderAcceptor> acceptor_;
  std::unique_ptr<ChildProcess> relay_;
  CRefObj<CSockStream> carrier_;
  std::unique_ptr<ControlledPeer> peer_;
  std::string address_;  // where the road starts
  std::string direct_;   // the host's listener
};

TEST_P(WholeRoad, GatedByRoadThenEightMiBEachWayWithStartAndEndEvents) {
  const Road road = GetParam();
  const std::string expiring = endpoint_->Sessions()->Issue("127.0.0.5");
  now_ += 31 * 60 * 1000;  // unused past its life
  const std::string issued = endpoint_->Sessions()->Issue("127.0.0.2");
  // A relayed road needs no session: the server vouched for the controller.
  const char* refused = road.relayed ? "1" : "2";
  const struct {
    const char* name;
    const char* source;
    std::string session;
  } gated[] = {
      {"none", "127.0.0.3", ""},
      {"unknown", "127.0.0.3", "0123456789abcdef0123456789abcdef"},
      {"expired", "127.0.0.5", expiring},
  };
  for (const auto& row : gated) {
    SCOPED_TRACE(row.name);
    Logon(row.name, row.source, row.session);
    EXPECT_EQ(refused, ResultOf(row.name));
    if (!road.relayed) {
      EXPECT_FALSE(peer_->Expect("CLOSED", {{"conn", row.name}}).empty());
    }
  }

  Logon("issued", "127.0.0.2", issued);
  ASSERT_EQ("1", ResultOf("issued"));
  const size_t before = road.relayed ? 3 : 0;
  ASSERT_TRUE(manager_->WaitRegistrations(before + 1));
  const auto r = manager_->Registrations().back();
  EXPECT_EQ(PLUGIN_NETWORK_PLUGIN, r.type);
  EXPECT_EQ(issued, r.session);
  EXPECT_EQ("desktop", r.plugin);
  const std::string peer_name = r.stream->get_peer_name();
  if (road.relayed) {
    EXPECT_EQ(kController, peer_name);
  }

  const size_t total = 8u << 20;
  if (road.multi) {
    // The P2P channel joins once 3 MiB went out over the forward channel.
    const std::string head = quorv::test::ToHex(WithSession(kP2PHead, "mc-issued"));
    ASSERT_EQ("OK", peer_->Control("mcp2p issued " + direct_ + " " + head + " 127.0.0.2 3145728"));
  }
  ASSERT_EQ("OK", peer_->Control("ack issued auto 262144"));
  ASSERT_EQ("OK", peer_->Control("expect issued " + std::to_string(total)));
  ASSERT_EQ("OK", peer_->Control("send issued " + std::to_string(total) + " 7"));
  const std::string sent = peer_->Await("SENT", {{"conn", "issued"}}, 120000);
  const std::string received = peer_->Await("RECEIVED", {{"conn", "issued"}}, 120000);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(ControlledPeer::Field(sent, "sha256"), ControlledPeer::Field(received, "sha256"));
  EXPECT_EQ(std::to_string(total), ControlledPeer::Field(received, "bytes"));
  if (road.multi) {
    // Switched mid-way: both channels carried data each way.
    EXPECT_FALSE(peer_->First("SWITCHED", {{"conn", "issued"}}).empty());
    const std::string channels = peer_->Control("channels issued");
    for (const char* field : {"forward_in", "forward_out", "p2p_in", "p2p_out"}) {
      EXPECT_LT(0, std::stol("0" + ControlledPeer::Field(channels, field))) << field << " in " << channels;
    }
  }

  // The session's start and end as events; the peer's name encoded like the
  // rest of the text (all but letters and digits as %XX).
  std::string ip;
  for (char c : peer_name) ip += c == '.' ? "%2E" : c == ':' ? "%3A" : std::string(1, c);
  const std::string tunnel = road.multi ? "MultiChannel%28forward%3A1%2Cp2p%3A0%29" : "forward";
  const std::string at = road.multi ? "%28forward%3A" + ip + "%2Cp2p%3A%29" : ip;
  const std::string start = "LOG id=32773; desc=evt%3Drun%26plugin%3Ddesktop%26tunnel%3D" + tunnel + "%26ip%3D" + at;
  EXPECT_EQ(start, logon_->WaitEvent("LOG id=32773", before + 1));
  ASSERT_EQ("OK", peer_->Control("close issued"));
  const std::string stop = "LOG id=32774; desc=evt%3Dstop%26plugin%3Ddesktop%26tunnel%3D";
  const std::string stopped = logon_->WaitEvent("LOG id=32774", 1, 20000);
  EXPECT_EQ(stop, stopped.substr(0, stop.size()));
  if (!road.multi) {
    EXPECT_EQ(stop + tunnel + "%26ip%3D" + at, stopped);
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, WholeRoad,
                         ::testing::Values(Road{"direct_forward", "POST /p ZKREMT_HTTPS/1.0\r\nHost: h\r\n\r\n", false, false},
                                           Road{"direct_tcp_p2p", "GET / ZKREMT_TCPP2P/1.0\r\n\r\n", false, false},
                                           Road{"relayed", "POST /p ZKREMT_HTTPS/1.0\r\n\r\n", true, false},
                                           Road{"multi_direct_direct", "POST /p ZKREMT_HTTPS/1.0\r\n\r\n", false, true},
                                           Road{"multi_relayed_direct", "POST /p ZKREMT_HTTPS/1.0\r\n\r\n", true, true}),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

}  // namespace
