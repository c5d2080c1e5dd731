// Forward tunnels a P2P server asks for, against the forward-server
// stand-in (tests/peers/forward_relay.py): the "POST forward?" preamble on a
// plain or TLS connection, then the relay's virtual streams reach the
// classification under their own peer names, and a plugin logon through
// such a tunnel needs a session the host issued. Texts that would change
// the preamble's request line are refused before anything connects.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/reactor/reactor.h"
#include "core/tls/tls_trust.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/p2p/forward_tunnel_answer.h"
#include "remote/p2p/p2p_acceptor_tcp.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/test_plugin_manager.h"
#include "support/wire_bytes.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::python_peer;
using quorv::test::TcpClient;
using quorv::test::TestPluginManager;

class ForwardTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = new TestPluginManager;
    manager_->SetPlugin([](TestPluginManager&, IPluginStreamRaw*) {});
    sessions_ = std::make_shared<CControllerSessions>();
    endpoint_.SetPluginManager(CRefObj<IPluginManagerRaw>(manager_.get()));
    endpoint_.SetSessions(sessions_);
    endpoint_.SetAcceptDeadline(&reactor_, 20000);
    ASSERT_TRUE(reactor_.Run(1));
    acceptor_ = new P2PAcceptor_TCP(false);
    ASSERT_TRUE(acceptor_->Initialize(&endpoint_, &reactor_));
  }
  void TearDown() override {
    manager_->Stop();
    reactor_.Stop();
    SetExtraCaFile("");
  }

  // Starts the relay; false when it did not come up.
  bool StartRelay(std::vector<std::string> args) {
    relay_ = std::make_unique<ChildProcess>(python_peer("forward_relay.py", args));
    const std::string ready = relay_->wait_for("READY ");
    if (ready.empty()) return false;
    host_port_ = ready.substr(0, ready.find(' '));
    controller_port_ = static_cast<unsigned short>(std::stoi(ready.substr(ready.find(' ') + 1)));
    return true;
  }

  // A plugin logon through the relay; answers the logon's result code.
  int PluginLogon(const std::string& session) {
    TcpClient plugin(controller_port_);
    if (!plugin.Send("POST /forward ZKREMT_HTTPS/1.0\r\n\r\n" +
                     quorv::test::PluginLogonMessage("remt", "Host:ZKSRC://abc/desktop\nSession:" + session + "\n"))) {
      return -100;
    }
    return quorv::test::PluginLogonResultCode(plugin.Receive(48));
  }

  void ExpectTunnelCarriesStreams() {
    // Plain HTTP through the tunnel: a raw HTTP stream under the virtual
    // stream's own peer name.
    TcpClient http(controller_port_);
    ASSERT_TRUE(http.Send("GET /x.cgi HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(manager_->WaitRegistrations(1));
    auto r = manager_->Registrations().back();
    EXPECT_EQ(PLUGIN_NETWORK_RAW_HTTP, r.type);
    EXPECT_STRNE("", r.stream->get_peer_name());
    unsigned long wrote = 0;
    EXPECT_EQ(0u, r.stream->Write("hello", 5, &wrote, 0));
    EXPECT_EQ("hello", http.Receive(5));

    // A plugin logon needs a session the host issued: the server that
    // asked for the tunnel vouches for nobody.
    EXPECT_NE(1, PluginLogon("unknown"));
    EXPECT_EQ(1, PluginLogon(sessions_->Issue("127.0.0.1")));
    ASSERT_TRUE(manager_->WaitRegistrations(2));
    r = manager_->Registrations().back();
    EXPECT_EQ(PLUGIN_NETWORK_PLUGIN, r.type);
    EXPECT_EQ("desktop", r.plugin);
  }

  CRefObj<TestPluginManager> manager_;
  std::shared_ptr<CControllerSessions> sessions_;
  CReactor reactor_;
  CRemtCtrlClient endpoint_{nullptr};
  CRefObj<P2PAcceptor_TCP> acceptor_;
  std::unique_ptr<ChildProcess> relay_;
  std::string host_port_;
  unsigned short controller_port_ = 0;
};

TEST_F(ForwardTunnelTest, PlainTunnelWritesThePreambleAndCarriesVirtualStreams) {
  ASSERT_TRUE(StartRelay({}));
  const std::string server = "127.0.0.1:" + host_port_;

  // Refused texts: nothing connects (the relay takes one host connection,
  // so the preamble it records is the good tunnel's).
  struct Refused {
    const char* what;
    std::string server;
    std::string query;
  };
  const Refused refused[] = {
      {"no port", "127.0.0.1", "a=1"},
      {"CR LF in the query", server, "a=1\r\nX: y"},
      {"space in the query", server, "a=1 HTTP/1.1"},
      {"control byte in the query", server, std::string("a=\x01")},
      {"LF in the server", server + "\n", "a=1"},
      {"empty server", "", "a=1"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(acceptor_->CreateForwardTunnel(r.server.c_str(), r.query.c_str(), false));
  }

  ASSERT_TRUE(acceptor_->CreateForwardTunnel(server.c_str(), "a=1", false));
  EXPECT_EQ("POST forward?a=1 ZKSRC/1.0", "POST " + relay_->wait_for("PREAMBLE POST "));
  EXPECT_EQ("Host: " + server, relay_->wait_for("PREAMBLE-HOST "));
  ExpectTunnelCarriesStreams();
}

TEST_F(ForwardTunnelTest, TlsTunnelCarriesThePreambleInside) {
  quorv::test::TempDir dir;
  quorv::test::TestCerts certs;
  ASSERT_TRUE(quorv::test::make_test_certs(dir.path(), &certs));
  SetExtraCaFile(certs.ca_cert);
  ASSERT_TRUE(StartRelay({"--tls", certs.server_cert, certs.server_key}));
  const std::string server = "127.0.0.1:" + host_port_;

  ASSERT_TRUE(acceptor_->CreateForwardTunnel(server.c_str(), "id=7&k=x", true));
  EXPECT_EQ("forward?id=7&k=x ZKSRC/1.0", relay_->wait_for("PREAMBLE POST "));
  ExpectTunnelCarriesStreams();
}

TEST_F(ForwardTunnelTest, AnAcceptorWithoutReactorOpensNothing) {
  CRefObj<P2PAcceptor_TCP> bare(new P2PAcceptor_TCP(false));
  EXPECT_FALSE(bare->CreateForwardTunnel("127.0.0.1:1", "a=1", false));
}

// A request body: server and query text fields, then zeros.
std::string RequestBody(size_t size, const std::string& server, const std::string& query) {
  std::string body(size, '\0');
  body.replace(0, server.size(), server);
  body.replace(64, query.size(), query);
  return body;
}

TEST_F(ForwardTunnelTest, ServerRequestsAreAnsweredWithTheTunnelsResult) {
  ASSERT_TRUE(StartRelay({}));
  const std::string server = "127.0.0.1:" + host_port_;
  struct Case {
    const char* what;
    bool with_acceptor;
    std::string body;
    bool answered;
    uint32_t result;
  };
  const Case cases[] = {
      {"short body: ignored", true, RequestBody(127, server, "a=1"), false, 0},
      {"no acceptor", false, RequestBody(256, server, "a=1"), true, 0xFFFFFFFFu},
      {"no port", true, RequestBody(256, "127.0.0.1", "a=1"), true, 0xFFFFFFFFu},
      {"CR LF in the query", true, RequestBody(256, server, "a=1\r\nX: y"), true, 0xFFFFFFFFu},
      {"plain tunnel", true, RequestBody(256, server, "q=2"), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer =
        AnswerForwardTunnelRequest(c.with_acceptor ? acceptor_.get() : nullptr, c.body.data(), c.body.size());
    ASSERT_EQ(c.answered, answer.has_value());
    if (answer) {
      EXPECT_EQ(c.result, answer->result);
    }
  }
  // Only the good request reached the relay.
  EXPECT_EQ("forward?q=2 ZKSRC/1.0", relay_->wait_for("PREAMBLE POST "));
}

}  // namespace
