// The proxy connectors against real proxies on 127.0.0.1 (tinyproxy,
// microsocks, dante), each carrying TLS through the tunnel to openssl
// s_server: socket stream -> connector -> TLS stream -> test handler.
#include "core/proxy/proxy_connector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/proxy/proxy_address.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/ssl_stream.h"
#include "support/child_process.h"
#include "support/openssl_server.h"
#include "support/real_proxy.h"
#include "support/stream_collector.h"
#include "support/tls_client_fixture.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::OpensslServer;
using quorv::test::RealProxy;
using quorv::test::StreamCollector;

class ProxyConnectorPeerTest : public quorv::test::TlsClientFixture {
 protected:
  void SetUp() override {
    TlsClientFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_.reset(new OpensslServer(certs_.server_cert, certs_.server_key, {"-rev"}));
    ASSERT_TRUE(server_->ok());
  }

  std::string Dest(const char* host = "localhost") const {
    return std::string(host) + ":" + std::to_string(server_->port());
  }

  // TLS to s_server through the proxy at `proxy_port`; answers the handler,
  // which has seen the connection come up (or not) by the time it returns.
  StreamCollector& Tunnel(ProxyType type, int proxy_port, const std::string& dest, const char* user = "",
                          const char* password = "") {
    StreamCollector& collector = NewCollector();
    CRefObj<CSockStream> sock(new CSockStream(IBaseStream::connecting));
    std::string host = "127.0.0.1";
    int port = proxy_port;
    IBaseStream* connector = GetProxyConnector(host, port, user, password, "", type, sock);
    EXPECT_NE(connector, nullptr);
    if (!connector) return collector;
    dynamic_cast<IProxyConnector*>(connector)->Setting(dest.c_str());
    // No host name set: the TLS stream verifies the destination's host.
    CSSLStream* tls = StreamDecorator<CSSLStream>(connector);
    tls->Handler(&collector);
    Track(tls);
    EXPECT_TRUE(CSockConnector::Connect(sock, IpUnionPort(host.c_str(), port).c_str(), &reactor_, 10000, kInfiniteMs,
                                        kInfiniteMs));
    return collector;
  }

  // The tunnel carries an echo both ways.
  void ExpectEcho(StreamCollector& collector) {
    ASSERT_TRUE(collector.WaitConnected()) << "no TLS session through the proxy";
    IBaseStream* s = streams_.back();
    // The peer is the destination (s_server's port), not the proxy.
    std::string peer = s->GetPeerName(), suffix = ":" + std::to_string(server_->port());
    EXPECT_TRUE(peer.size() > suffix.size() && peer.compare(peer.size() - suffix.size(), suffix.size(), suffix) == 0)
        << peer;
    ASSERT_EQ(Send(s, "through the proxy\n"), 1);
    EXPECT_TRUE(collector.WaitForText("yxorp eht hguorht\n")) << collector.Data();
    // s_server serves one connection at a time.
    s->Disconnect(0);
    EXPECT_TRUE(collector.WaitDisconnected());
  }

  void ExpectRefused(StreamCollector& collector) {
    EXPECT_TRUE(collector.WaitDisconnected());
    EXPECT_FALSE(collector.Connected());
  }

  std::unique_ptr<OpensslServer> server_;
};

TEST_F(ProxyConnectorPeerTest, TinyproxyConnectWithBasicAuthorisation) {
  if (!quorv::test::have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy missing";
  RealProxy open = RealProxy::Tinyproxy(dir_.path());
  RealProxy auth = RealProxy::Tinyproxy(dir_.path(), "alice", "s3cret");
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(auth.ok());

  ExpectEcho(Tunnel(PROXY_HTTP, open.port(), Dest()));
  ExpectEcho(Tunnel(PROXY_HTTP, auth.port(), Dest(), "alice", "s3cret"));
  ExpectRefused(Tunnel(PROXY_HTTP, auth.port(), Dest(), "alice", "wrong"));
  ExpectRefused(Tunnel(PROXY_HTTP, auth.port(), Dest()));  // 407
}

TEST_F(ProxyConnectorPeerTest, MicrosocksWithAndWithoutLogin) {
  if (!quorv::test::have_program("microsocks")) GTEST_SKIP() << "microsocks missing";
  RealProxy open = RealProxy::Microsocks();
  RealProxy auth = RealProxy::Microsocks("bob", "pw9");
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(auth.ok());

  ExpectEcho(Tunnel(PROXY_SOCKS5, open.port(), Dest()));             // host name: address type 3
  ExpectEcho(Tunnel(PROXY_SOCKS5, open.port(), Dest("127.0.0.1")));  // dotted: address type 1
  ExpectEcho(Tunnel(PROXY_SOCKS5, auth.port(), Dest(), "bob", "pw9"));
  ExpectRefused(Tunnel(PROXY_SOCKS5, auth.port(), Dest(), "bob", "nope"));
  ExpectRefused(Tunnel(PROXY_SOCKS5, auth.port(), Dest()));  // no login offered: empty credentials fail
}

TEST_F(ProxyConnectorPeerTest, DanteSocks4AndSocks5) {
  if (!quorv::test::have_program("danted")) GTEST_SKIP() << "danted missing";
  RealProxy dante = RealProxy::Dante(dir_.path());
  ASSERT_TRUE(dante.ok());

  ExpectEcho(Tunnel(PROXY_SOCKS4, dante.port(), Dest()));  // resolved locally, sent as 127.0.0.1
  ExpectEcho(Tunnel(PROXY_SOCKS5, dante.port(), Dest()));
  ExpectEcho(Tunnel(PROXY_SOCKS5, dante.port(), Dest("127.0.0.1")));
  // Nothing listens on port 1: the proxy refuses.
  ExpectRefused(Tunnel(PROXY_SOCKS4, dante.port(), "127.0.0.1:1"));
  ExpectRefused(Tunnel(PROXY_SOCKS5, dante.port(), "127.0.0.1:1"));
}

}  // namespace
