// The TCP logon connection to a P2P server, against a TLS server that
// records the text preamble and then reads binary frames (the forward-server
// stand-in, tests/peers/forward_relay.py): the "POST remote" preamble is the
// first thing inside TLS, the client the hook installs gets client_connect
// only after it, and what it writes and reads travels behind it; the
// keep-alive closes a connection on which nothing arrives.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/buffer/mem_alloctor.h"
#include "core/reactor/reactor.h"
#include "core/tls/tls_trust.h"
#include "remote/p2p/p2p_acceptor_tcp.h"
#include "support/child_process.h"
#include "support/stream_collector.h"
#include "support/tls_client_fixture.h"
#include "support/wire_bytes.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::python_peer;
using quorv::test::StreamCollector;

// Installs the collector on the stream the acceptor hands over.
class CollectorHook : public IBaseStream::IInitHook {
 public:
  explicit CollectorHook(StreamCollector& collector) : collector_(collector) {}
  void OnInitialize(IBaseStream* stream) override {
    stream_ = stream;  // the owner's reference keeps the connection
    stream->Handler(&collector_);
  }
  CRefObj<IBaseStream> stream_;

 private:
  StreamCollector& collector_;
};

// Test certificates trusted, the reactor running (and stopped before the
// collector goes).
class P2PTcpLogonTest : public quorv::test::TlsClientFixture {
 protected:
  // A TLS server on 127.0.0.1; answers its address, empty when it did not start.
  std::string StartServer() {
    server_ = std::make_unique<ChildProcess>(
        python_peer("forward_relay.py", {"--tls", certs_.server_cert, certs_.server_key}));
    const std::string ready = server_->wait_for("READY ");
    return ready.empty() ? std::string() : "127.0.0.1:" + ready.substr(0, ready.find(' '));
  }

  // The stream's handler outlives the reactor's thread, which may still be
  // delivering a notification when a test's last wait returns.
  StreamCollector collector_;
  CollectorHook hook_{collector_};
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(P2PTcpLogonTest, PreambleFirstInsideTlsThenTheClientsBytes) {
  const std::string address = StartServer();
  ASSERT_FALSE(address.empty());

  CRefObj<P2PAcceptor_TCP> acceptor(new P2PAcceptor_TCP(true));
  ASSERT_TRUE(acceptor->Initialize(nullptr, &reactor_));
  IBaseStream* out = reinterpret_cast<IBaseStream*>(&hook_);
  ASSERT_TRUE(acceptor->Logon(&out, address.c_str(), &hook_));
  EXPECT_EQ(nullptr, out);
  ASSERT_TRUE(collector_.WaitConnected());
  EXPECT_EQ("POST remote ZKSRC_HTTPS/1.0", "POST " + server_->wait_for("PREAMBLE POST "));
  EXPECT_EQ("Host: " + address, server_->wait_for("PREAMBLE-HOST "));

  // Behind the preamble the server reads frames: an open request of ours
  // is refused with a close frame.
  const std::string open = quorv::test::MultiplexFrame(1, 0, 9);
  CRefObj<IBuffer> buffer = cpy2buf(open.data(), open.size());
  ASSERT_GE(hook_.stream_->Write(buffer.get(), buffer->GetSize(), 10000), 0);
  ASSERT_TRUE(collector_.WaitForBytes(12));
  EXPECT_EQ(quorv::test::MultiplexFrame(2, 9, 0), collector_.Data());
  hook_.stream_->Disconnect(0);
}

TEST_F(P2PTcpLogonTest, KeepAliveClosesASilentConnection) {
  const std::string address = StartServer();
  ASSERT_FALSE(address.empty());

  CRefObj<P2PAcceptor_TCP> acceptor(new P2PAcceptor_TCP(true));
  acceptor->SetKeepAlive(600, 600);
  ASSERT_TRUE(acceptor->Initialize(nullptr, &reactor_));
  ASSERT_TRUE(acceptor->Logon(nullptr, address.c_str(), &hook_));
  ASSERT_TRUE(collector_.WaitConnected());
  EXPECT_TRUE(collector_.WaitDisconnected(20000));
  EXPECT_EQ("HOST-CLOSED", "HOST-CLOSE" + server_->wait_for("HOST-CLOSE"));
}

TEST_F(P2PTcpLogonTest, RefusedServerTextsStartNothing) {
  CRefObj<P2PAcceptor_TCP> acceptor(new P2PAcceptor_TCP(false));
  ASSERT_TRUE(acceptor->Initialize(nullptr, &reactor_));
  for (const char* server : {"127.0.0.1", "127.0.0.1:1\r\nX: y", "a b:1", ""}) {
    SCOPED_TRACE(server);
    EXPECT_FALSE(acceptor->Logon(nullptr, server, &hook_));
  }
  EXPECT_EQ(nullptr, hook_.stream_);
}

}  // namespace
