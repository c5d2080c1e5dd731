// The TCP P2P server client against the P2P server stand-in's TCP side
// (tests/peers/p2p_server.py): the preamble and the exact login, each scripted
// login result as the logon's listener hears it, forward-tunnel requests
// answered with the tunnel's own result, and the keep-alive that ends a
// silent logon.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/reactor/reactor.h"
#include "core/tls/tls_trust.h"
#include "remote/endpoint/p2p_event_listener.h"
#include "remote/p2p/p2p_acceptor_tcp.h"
#include "remote/p2p/p2p_main_svr_client.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/p2p_server_tcp.h"
#include "support/tcp_client.h"
#include "support/test_certs.h"
#include "support/tls_client_fixture.h"
#include "support/wait_until.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::P2PServerTcp;
using quorv::test::python_peer;
using quorv::test::TcpClient;
using quorv::test::wait_until;

// Records what one logon reports, in order.
class RecordingListener : public IP2PEventListener, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  bool OnP2PLogOK(unsigned int index, const char* server) override {
    Add("ok " + std::to_string(index) + " " + (server ? server : "(null)"));
    return true;
  }
  bool OnP2PLogFailed() override {
    Add("failed");
    return true;
  }
  bool OnP2PStreamDisconnect() override {
    Add("disconnect");
    return false;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  bool WaitDisconnect(int ms = 20000) {
    return wait_until(
        [this] {
          auto e = Events();
          return !e.empty() && e.back() == "disconnect";
        },
        ms);
  }

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }
  std::mutex lock_;  // guards events_
  std::vector<std::string> events_;
};

// A forward-tunnel request body: server and query fields, the controller
// field, the TLS token field; cut to `size` bytes.
std::string TunnelRequest(const std::string& server, const std::string& query, const std::string& token, size_t size) {
  std::string body(256, '\0');
  body.replace(0, server.size(), server);
  body.replace(64, query.size(), query);
  body.replace(192, token.size(), token);
  body.resize(size);
  return body;
}

class P2PMainSvrClientTest : public quorv::test::TlsClientFixture {
 protected:
  // Starts the stand-in with a TCP side; false when it did not come up.
  bool StartServer(bool tls, const std::string& reply, int index = 81) {
    server_ = std::make_unique<P2PServerTcp>(tls, certs_, reply, index);
    address_ = server_->address();
    return server_->ok();
  }

  // Starts one logon to the stand-in with a fresh listener.
  bool Logon(bool tls, unsigned long keep_alive_ms = 60001) {
    acceptor_ = new P2PAcceptor_TCP(tls);
    acceptor_->SetKeepAlive(keep_alive_ms, keep_alive_ms);
    acceptor_->Initialize(nullptr, &reactor_);
    listener_ = new RecordingListener;
    P2PMainSvrClient::HOOK hook;
    hook.acceptor = acceptor_;
    hook.reactor = &reactor_;
    hook.listener = listener_.get();
    hook.sid = "sid-42";
    hook.server = address_;
    hook.local_address = "10.1.2.3";
    hook.tcp_port = 5999;
    const bool started = acceptor_->Logon(nullptr, address_.c_str(), &hook);
    client_ = hook.client;
    return started;
  }

  std::string Control(const std::string& line) { return server_->Control(line); }

  std::unique_ptr<P2PServerTcp> server_;
  std::string address_;
  CRefObj<P2PAcceptor_TCP> acceptor_;
  CRefObj<RecordingListener> listener_;
  CRefObj<P2PMainSvrClient> client_;
};

TEST_F(P2PMainSvrClientTest, TlsLogonSendsPreambleThenTheLoginAndReportsTheIndex) {
  ASSERT_TRUE(StartServer(true, "ok"));
  ASSERT_TRUE(Logon(true));
  EXPECT_EQ("POST remote ZKSRC_HTTPS/1.0", server_->child().wait_for("TCP-PREAMBLE "));
  EXPECT_EQ("Host: " + address_, server_->child().wait_for("TCP-HOST "));
  const std::string login = server_->child().wait_for("TCP-LOGIN ");
  // The local address faces the server: loopback there, so not the loopback
  // itself but the manager's fallback.
  std::string encoded;
  for (char c : address_) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
    encoded += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string(hex);
  }
  EXPECT_EQ("word=1040 local=10.1.2.3 udp_port=0 magic=31789 credential=sid-42 tail=host=" + encoded + ";", login);
  ASSERT_TRUE(wait_until([this] { return !listener_->Events().empty(); }));
  EXPECT_EQ(std::vector<std::string>{"ok 81 " + address_}, listener_->Events());
  EXPECT_TRUE(client_->LoggedOn());

  // The server's close ends the logon: the listener hears it once.
  EXPECT_EQ("OK", Control("close"));
  ASSERT_TRUE(listener_->WaitDisconnect());
  EXPECT_EQ((std::vector<std::string>{"ok 81 " + address_, "disconnect"}), listener_->Events());
  EXPECT_FALSE(client_->LoggedOn());
}

TEST_F(P2PMainSvrClientTest, EachLoginResultAsTheListenerHearsIt) {
  struct Row {
    const char* reply;
    std::vector<std::string> events;  // "<server>" stands for the server's address
  };
  const Row rows[] = {
      {"7", {"failed", "disconnect"}},                  // refused: reported, then the connection ends
      {"short", {"disconnect"}},                        // 15 bytes: the connection ends, no result
      {"twice", {"ok 81 <server>", "ok 81 <server>"}},  // the listener keeps the answer once
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    ASSERT_TRUE(StartServer(false, row.reply));
    ASSERT_TRUE(Logon(false));
    EXPECT_EQ("POST remote ZKSRC_HTTP/1.0", server_->child().wait_for("TCP-PREAMBLE "));
    std::vector<std::string> expected;
    for (std::string e : row.events) {
      if (e.find("<server>") != std::string::npos) e.replace(e.find("<server>"), 8, address_);
      expected.push_back(e);
    }
    ASSERT_TRUE(wait_until([&] { return listener_->Events().size() >= expected.size(); }));
    EXPECT_EQ(expected, listener_->Events());
    if (expected.back() == "disconnect") {
      EXPECT_FALSE(server_->child().wait_for("TCP-CLOSED ").empty());
    } else {
      client_->Stream().Disconnect(0);
      ASSERT_TRUE(listener_->WaitDisconnect());
    }
  }
}

TEST_F(P2PMainSvrClientTest, ForwardTunnelRequestsAreAnsweredWithTheTunnelsResult) {
  ASSERT_TRUE(StartServer(false, "ok"));
  ChildProcess relay(python_peer("forward_relay.py", {"--tls", certs_.server_cert, certs_.server_key}));
  const std::string ready = relay.wait_for("READY ");
  ASSERT_FALSE(ready.empty());
  const std::string relay_address = "127.0.0.1:" + ready.substr(0, ready.find(' '));
  ASSERT_TRUE(Logon(false));
  ASSERT_TRUE(wait_until([this] { return !listener_->Events().empty(); }));

  // 127 bytes are not a request: nothing is answered. A 200-byte body asks
  // for TLS: the tunnel to the TLS relay starts and the answer is 0.
  EXPECT_EQ("OK", Control("tunnel " + quorv::test::to_hex(TunnelRequest(relay_address, "a=1", "", 127))));
  EXPECT_EQ("OK", Control("tunnel " + quorv::test::to_hex(TunnelRequest(relay_address, "a=1", "", 200))));
  EXPECT_EQ("0", server_->child().wait_for("TCP-TUNNEL-ANSWER "));
  EXPECT_EQ("POST forward?a=1 ZKSRC/1.0", "POST " + relay.wait_for("PREAMBLE POST "));

  // Refused texts: -1 and no connection.
  EXPECT_EQ("OK", Control("tunnel " + quorv::test::to_hex(TunnelRequest("127.0.0.1", "a=1", "", 256))));
  EXPECT_EQ("4294967295", server_->child().wait_for("TCP-TUNNEL-ANSWER "));
  EXPECT_EQ("OK", Control("tunnel " + quorv::test::to_hex(TunnelRequest(relay_address, "a=1\r\nX: y", "", 256))));
  EXPECT_EQ("4294967295", server_->child().wait_for("TCP-TUNNEL-ANSWER "));
  client_->Stream().Disconnect(0);
  ASSERT_TRUE(listener_->WaitDisconnect());
}

TEST_F(P2PMainSvrClientTest, WithoutAnAcceptorEveryTunnelIsRefused) {
  ASSERT_TRUE(StartServer(false, "ok"));
  ASSERT_TRUE(Logon(false));
  ASSERT_TRUE(wait_until([this] { return !listener_->Events().empty(); }));
  client_->AcceptorHandler(nullptr);
  EXPECT_EQ("OK", Control("tunnel " + quorv::test::to_hex(TunnelRequest("127.0.0.1:9", "a=1", "", 256))));
  EXPECT_EQ("4294967295", server_->child().wait_for("TCP-TUNNEL-ANSWER "));
  client_->Stream().Disconnect(0);
  ASSERT_TRUE(listener_->WaitDisconnect());
}

TEST_F(P2PMainSvrClientTest, ASilentServerIsLeftAfterTheKeepAlive) {
  ASSERT_TRUE(StartServer(true, "none"));
  ASSERT_TRUE(Logon(true, 500));
  EXPECT_FALSE(server_->child().wait_for("TCP-LOGIN ").empty());
  ASSERT_TRUE(listener_->WaitDisconnect());
  EXPECT_EQ(std::vector<std::string>{"disconnect"}, listener_->Events());
  EXPECT_FALSE(server_->child().wait_for("TCP-CLOSED ").empty());
}

TEST_F(P2PMainSvrClientTest, AServerThatCannotBeReachedEndsTheLogon) {
  const unsigned short port = quorv::test::free_tcp_port();
  address_ = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(Logon(false));
  ASSERT_TRUE(listener_->WaitDisconnect());
  EXPECT_EQ(std::vector<std::string>{"disconnect"}, listener_->Events());
}

}  // namespace
