// What the host event listener does with the plugin streams the endpoint
// hands it, on the whole road: the controlling peer stand-in
// (tests/peers/controller_peer.py --control) logs in on the host's pages,
// then logs plugin streams on over direct TCP; the endpoint's plugin
// streams register them with the real listener, whose acceptance decides
// what runs, and their start and end go to the stand-in logon server
// (tests/peers/logon_server.py) as events through a logged-on connection
// manager.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/reactor/reactor.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "service/listener/mac_client_event_listener.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "support/connect_owner.h"
#include "support/controlled_peer.h"
#include "support/decider_acceptor.h"
#include "support/listener_plugin_manager.h"
#include "support/logon_server_peer.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/web_api_peer.h"

namespace {

using quorv::test::ControlledPeer;

const char kPassword[] = "pw-4410";
const char kPluginHead[] = "POST /p ZKREMT_HTTPS/1.0\r\nHost: h\r\n\r\n";
const char kStartEvent[] = "LOG id=32773";
const char kStopEvent[] = "LOG id=32774";

class PluginAcceptance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
    web_ = std::make_unique<quorv::test::WebApiPeer>(dir_.path());
    ASSERT_TRUE(web_->running());
    SetBuiltinHost(BuiltinHost::kWebSite, "127.0.0.1");
    logon_ = std::make_unique<quorv::test::LogonServerPeer>(dir_.file("server.crt"), dir_.file("server.key"));
    ASSERT_TRUE(logon_->ok());
    config_ = dir_.file("quorvad.conf");
    store_ = ConfigManagerRaw2::create(config_);
    for (const auto& kv : std::vector<std::pair<const char*, std::string>>{
             {"dvapi", web_->server()},
             {"user", "alice"},
             {"pass", "pw"},
             {"password", kPassword},
             {"httpsserver", "localhost:" + std::to_string(logon_->port())}}) {
      ASSERT_TRUE(store_->set_value("", kv.first, kv.second.c_str()));
    }
    owner_ = std::make_unique<quorv::test::TestConnectOwner>();
    ASSERT_TRUE(owner_->Start());
    owner_->SetConfigStore(WeakRefObj<IConfigManagerRaw>(store_.get()));
    ASSERT_TRUE(owner_->Logon());
    ASSERT_TRUE(owner_->WaitForState(quorv::test::kLoged));

    listener_ = new CMacClientEventListener("", config_.c_str());
    endpoint_ = std::make_unique<CRemtCtrlClient>(owner_.get());
    listener_->SetSessions(endpoint_->Sessions());
    listener_->SetReactor(&reactor_);
    endpoint_->SetPluginManager(CRefObj<IPluginManagerRaw>(new quorv::test::ListenerPluginManager(listener_.get())));
    endpoint_->SetAcceptDeadline(&reactor_, 20000);
    acceptor_ = std::make_unique<quorv::test::DeciderAcceptor>(endpoint_.get());
    ASSERT_TRUE(reactor_.Run(1));
    ASSERT_TRUE(acceptor_->StartListen("127.0.0.1", 0, &reactor_));
    address_ = acceptor_->GetAddress();
    peer_ = std::make_unique<ControlledPeer>("controller_peer.py", std::vector<std::string>{"--control"});
    ASSERT_TRUE(peer_->ok());
  }

  void TearDown() override {
    if (peer_) peer_->Control("quit");
    if (listener_) {
      listener_->DisconnectAllPlugin();
      quorv::test::wait_until([&] { return listener_->PluginList().empty(); }, 10000);
    }
    if (acceptor_) acceptor_->Stop();
    if (relayed_) relayed_->Stop();
    reactor_.Stop();
    endpoint_.reset();
    if (owner_) owner_->Stop();
    SetBuiltinHost(BuiltinHost::kWebSite, "");
  }

  // A session from the host's login form.
  std::string LoginSession() {
    const std::string line =
        peer_->Control("http " + address_ + " POST /cgi-bin/login.cgi act=login&password=" + kPassword);
    EXPECT_EQ(0u, line.find("OK status=200 ")) << line;
    return ControlledPeer::Field(line, "cookie");
  }

  // A logon on a new connection NAME (to `address`, the direct listener by
  // default) for the plugin the URL names; answers the result code.
  std::string PluginLogon(const std::string& name, const std::string& plugin, const std::string& session,
                          const std::string& address = "") {
    EXPECT_EQ(0u, peer_->Control("connect " + name + " " + (address.empty() ? address_ : address)).find("OK"));
    EXPECT_EQ("OK", peer_->Control("raw " + name + " " + quorv::test::ToHex(kPluginHead)));
    EXPECT_EQ("OK", peer_->Control("logon " + name + " tag=file host=ZKSRC_HTTPS://127.0.0.1:443/1/" + plugin + " session=" + session));
    return ControlledPeer::Field(peer_->Expect("RESULT", {{"conn", name}}), "code");
  }

  quorv::test::TempDir dir_;
  std::unique_ptr<quorv::test::WebApiPeer> web_;
  std::unique_ptr<quorv::test::LogonServerPeer> logon_;
  std::string config_;
  CRefObj<ConfigManagerRaw2> store_;
  std::unique_ptr<quorv::test::TestConnectOwner> owner_;
  CRefObj<CMacClientEventListener> listener_;
  CReactor reactor_;  // outlives the endpoint, whose deadlines it runs
  std::unique_ptr<CRemtCtrlClient> endpoint_;
  std::unique_ptr<quorv::test::DeciderAcceptor> acceptor_;
  std::unique_ptr<quorv::test::DeciderAcceptor> relayed_;  // a tunnel's road, where a test needs one
  std::string address_;
  std::unique_ptr<ControlledPeer> peer_;
};

TEST_F(PluginAcceptance, APluginNoParserTakesIsRefusedWithResultTwoAndNoEvents) {
  const std::string session = LoginSession();
  ASSERT_EQ(32u, session.size());
  EXPECT_EQ("2", PluginLogon("camera", "newcamera", session));
  EXPECT_FALSE(peer_->Expect("CLOSED", {{"conn", "camera"}}).empty());
  EXPECT_TRUE(listener_->PluginList().empty());

  // A plugin that runs: its start is the first start event the server sees,
  // and its end the first end event.
  EXPECT_EQ("1", PluginLogon("file", "file", session));
  const std::string started = logon_->WaitEvent(kStartEvent);
  EXPECT_NE(std::string::npos, started.find("plugin%3Dfile")) << started;
  ASSERT_EQ("OK", peer_->Control("close file"));
  const std::string stopped = logon_->WaitEvent(kStopEvent);
  EXPECT_NE(std::string::npos, stopped.find("plugin%3Dfile")) << stopped;
  EXPECT_EQ(1, logon_->CountEvents(kStartEvent));
  EXPECT_EQ(1, logon_->CountEvents(kStopEvent));
}

TEST_F(PluginAcceptance, APasswordChangeClosesTheStreamsItsSessionsAdmitted) {
  // A desktop stand-in that reads until its stream ends.
  listener_->SetParserLoop("desktop", [](IPluginStreamRaw* stream) {
    char buffer[4096];
    unsigned long got = 0;
    while (!stream->IsClose()) stream->Read(buffer, sizeof(buffer), &got, 0);
  });
  // A tunnel the registration channel opened: logons need no session there.
  relayed_ = std::make_unique<quorv::test::DeciderAcceptor>(endpoint_.get(), CHttpDecideTcpClientType::Origin::kRelayed);
  ASSERT_TRUE(relayed_->StartListen("127.0.0.1", 0, &reactor_));
  ASSERT_EQ("1", PluginLogon("relayed", "desktop", "", relayed_->GetAddress()));
  const std::string session = LoginSession();
  ASSERT_EQ("1", PluginLogon("file", "file", session));
  ASSERT_TRUE(quorv::test::wait_until([&] { return listener_->PluginList().size() == 2; }, 10000));

  // The owner sets a new password, as the setup page and the tray do.
  ASSERT_TRUE(listener_->SetConfig("base", "password", "pw-changed"));
  EXPECT_FALSE(peer_->Expect("CLOSED", {{"conn", "file"}}).empty());
  ASSERT_TRUE(quorv::test::wait_until([&] { return listener_->PluginList().size() == 1; }, 10000));
  EXPECT_EQ("desktop", listener_->PluginList()[0].first);
  EXPECT_EQ("0", ControlledPeer::Field(peer_->Control("stats relayed"), "closed"));
  EXPECT_EQ("2", PluginLogon("again", "file", session)) << "the old session ended";
}

}  // namespace
