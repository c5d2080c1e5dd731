// The proxy connectors against real proxies on 127.0.0.1 (tinyproxy,
// microsocks, dante), each carrying TLS through the tunnel to openssl
// s_server: socket stream -> connector -> TLS stream -> test handler.
#include "core/proxy_connector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/proxy_address.h"
#include "core/reactor.h"
#include "core/sock_connector.h"
#include "core/sock_stream.h"
#include "core/ssl_stream.h"
#include "core/stream_decorator.h"
#include "core/tls_trust.h"
#include "support/child_process.h"
#include "support/openssl_server.h"
#include "support/stream_collector.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::OpensslServer;
using quorv::test::StreamCollector;
using quorv::test::TempDir;
using quorv::test::TestCerts;

constexpr unsigned long kNone = 0xFFFFFFFFul;

// Waits until something accepts on 127.0.0.1:port (bounded).
bool Listening(int port) {
  // Up to 200 attempts 50 ms apart, about 10 s in all, each on a fresh socket closed straight
  // after the attempt.
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only the connect is tried; nothing is sent, so the proxy sees a connection that closes at
    // once.
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ProxyConnectorPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "openssl missing";
    // The certificates go in the temporary directory; the test CA is passed to SetExtraCaFile here
    // and reset with an empty path in TearDown.
    ASSERT_TRUE(quorv::test::make_test_certs(dir_.path(), &certs_));
    SetExtraCaFile(certs_.ca_cert);
    // With -rev the server sends each line back reversed, which ExpectEcho relies on.
    server_.reset(new OpensslServer(certs_.server_cert, certs_.server_key, {"-rev"}));
    ASSERT_TRUE(server_->ok());
    // One work thread drives every connection the test makes.
    ASSERT_TRUE(reactor_.Run(1));
  }
  void TearDown() override {
    // Streams are disconnected while the reactor still runs and released only after it stops,
    // while the collectors they report to still exist.
    for (auto& s : streams_) s->Disconnect(0);
    reactor_.Stop();
    streams_.clear();
    SetExtraCaFile("");
  }

  std::string Dest(const char* host = "localhost") const { return std::string(host) + ":" + std::to_string(server_->port()); }

  // TLS to s_server through the proxy at `proxy_port`; answers the handler,
  // which has seen the connection come up (or not) by the time it returns.
  StreamCollector& Tunnel(ProxyType type, int proxy_port, const std::string& dest, const char* user = "",
                          const char* password = "") {
    collectors_.emplace_back();
    StreamCollector& collector = collectors_.back();
    // The socket stream starts in the connecting state; it reaches the proxy only through
    // CSockConnector::Connect below, after the connector and TLS stream are stacked on it.
    CRefObj<CSockStream> sock(new CSockStream(IBaseStream::connecting));
    std::string host = "127.0.0.1";
    int port = proxy_port;
    IBaseStream* connector = GetProxyConnector(host, port, user, password, "", type, sock);
    EXPECT_NE(connector, nullptr);
    // Without a connector the collector comes back unconnected, so the Expect call that follows
    // fails rather than crashing.
    if (!connector) return collector;
    // The connector is given the destination host:port to ask the proxy for.
    dynamic_cast<IProxyConnector*>(connector)->Setting(dest.c_str());
    // No host name set: the TLS stream verifies the destination's host.
    CSSLStream* tls = StreamDecorator<CSSLStream>(connector);
    tls->Handler(&collector);
    // Held here so the stream lives while the reactor drives it and TearDown can disconnect it.
    streams_.push_back(CRefObj<IBaseStream>(tls));
    // Connect targets the proxy, not the destination; IpUnionPort joins its host and port into the
    // string Connect takes.
    EXPECT_TRUE(CSockConnector::Connect(sock, IpUnionPort(host.c_str(), port).c_str(), &reactor_, 10000, kNone,
                                        kNone));
    return collector;
  }

  // The tunnel carries an echo both ways.
  void ExpectEcho(StreamCollector& collector) {
    ASSERT_TRUE(collector.WaitConnected()) << "no TLS session through the proxy";
    IBaseStream* s = streams_.back();
    EXPECT_EQ(std::string(s->GetPeerName()).rfind(':' + std::to_string(server_->port())) + 1 +
                  std::to_string(server_->port()).size(),
              std::string(s->GetPeerName()).size());  // the destination, not the proxy
    CRefObj<IBuffer> b = cpy2buf("through the proxy\n", 18);
    // 18 bytes are the text with its newline; Write must answer 1.
    ASSERT_EQ(s->Write(b, 18, kNone), 1);
    // The line before the newline comes back reversed.
    EXPECT_TRUE(collector.WaitForText("yxorp eht hguorht\n")) << collector.Data();
    // s_server serves one connection at a time.
    s->Disconnect(0);
    EXPECT_TRUE(collector.WaitDisconnected());
  }

  void ExpectRefused(StreamCollector& collector) {
    // A refusal shows as a disconnect with no connection ever reported to the handler.
    EXPECT_TRUE(collector.WaitDisconnected());
    EXPECT_FALSE(collector.Connected());
  }

  TempDir dir_;
  TestCerts certs_;
  std::unique_ptr<OpensslServer> server_;
  // A deque keeps the addresses of its elements on emplace_back, so the references Tunnel returns
  // and the handlers set on streams stay valid as more are added.
  std::deque<StreamCollector> collectors_;  // outlive the streams
  CReactor_T<CTCPSelectTaskTracker> reactor_;
  std::vector<CRefObj<IBaseStream>> streams_;
};

// One proxy is open and one asks for basic authorisation; a wrong or missing password must end the
// tunnel.
TEST_F(ProxyConnectorPeerTest, TinyproxyConnectWithBasicAuthorisation) {
  if (!quorv::test::have_program("tinyproxy")) GTEST_SKIP() << "tinyproxy missing";
  int open_port = quorv::test::free_tcp_port();
  int auth_port = quorv::test::free_tcp_port();
  // Settings the two proxies share; each adds its own port and log file, the second also
  // BasicAuth.
  std::string common = "Listen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n";
  std::string open_conf = dir_.file("open.conf"), auth_conf = dir_.file("auth.conf");
  quorv::test::write_file(open_conf, "Port " + std::to_string(open_port) + "\n" + common + "LogFile \"" +
                                         dir_.file("open.log") + "\"\n");
  quorv::test::write_file(auth_conf, "Port " + std::to_string(auth_port) + "\n" + common + "LogFile \"" +
                                         dir_.file("auth.log") + "\"\nBasicAuth alice s3cret\n");
  // -d keeps each proxy in the foreground, so the child process is the proxy itself and ends with
  // the test.
  ChildProcess open_proxy({"tinyproxy", "-d", "-c", open_conf});
  ChildProcess auth_proxy({"tinyproxy", "-d", "-c", auth_conf});
  // Tunnels start only once both proxies accept connections.
  ASSERT_TRUE(Listening(open_port));
  ASSERT_TRUE(Listening(auth_port));

  ExpectEcho(Tunnel(PROXY_HTTP, open_port, Dest()));
  ExpectEcho(Tunnel(PROXY_HTTP, auth_port, Dest(), "alice", "s3cret"));
  ExpectRefused(Tunnel(PROXY_HTTP, auth_port, Dest(), "alice", "wrong"));  // 407
  ExpectRefused(Tunnel(PROXY_HTTP, auth_port, Dest()));                    // 407
}

TEST_F(ProxyConnectorPeerTest, MicrosocksWithAndWithoutLogin) {
  if (!quorv::test::have_program("microsocks")) GTEST_SKIP() << "microsocks missing";
  int open_port = quorv::test::free_tcp_port();
  int auth_port = quorv::test::free_tcp_port();
  ChildProcess open_proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)});
  // The second instance takes only logins given by -u and -P.
  ChildProcess auth_proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u", "bob", "-P", "pw9"});
  ASSERT_TRUE(Listening(open_port));
  ASSERT_TRUE(Listening(auth_port));

  ExpectEcho(Tunnel(PROXY_SOCKS5, open_port, Dest()));             // host name: address type 3
  ExpectEcho(Tunnel(PROXY_SOCKS5, open_port, Dest("127.0.0.1"))); // dotted: address type 1
  ExpectEcho(Tunnel(PROXY_SOCKS5, auth_port, Dest(), "bob", "pw9"));
  ExpectRefused(Tunnel(PROXY_SOCKS5, auth_port, Dest(), "bob", "nope"));
  ExpectRefused(Tunnel(PROXY_SOCKS5, auth_port, Dest()));  // no login offered: empty credentials fail
}

TEST_F(ProxyConnectorPeerTest, DanteSocks4AndSocks5) {
  if (!quorv::test::have_program("danted")) GTEST_SKIP() << "danted missing";
  int port = quorv::test::free_tcp_port();
  std::string conf = dir_.file("danted.conf");
  quorv::test::write_file(conf, "logoutput: " + dir_.file("danted.log") + "\ninternal: 127.0.0.1 port = " +
                                    std::to_string(port) +
                                    "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                                    "user.privileged: root\nuser.unprivileged: nobody\n"
                                    "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                                    "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n}\n");
  // Its pid file goes in the temporary directory, as does its log.
  ChildProcess dante({"danted", "-f", conf, "-p", dir_.file("danted.pid")});
  ASSERT_TRUE(Listening(port));

  ExpectEcho(Tunnel(PROXY_SOCKS4, port, Dest()));  // resolved locally, sent as 127.0.0.1
  ExpectEcho(Tunnel(PROXY_SOCKS5, port, Dest()));
  ExpectEcho(Tunnel(PROXY_SOCKS5, port, Dest("127.0.0.1")));
  // Nothing listens on port 1: the proxy refuses.
  ExpectRefused(Tunnel(PROXY_SOCKS4, port, "127.0.0.1:1"));
  // The same refused destination through the SOCKS5 handshake.
  ExpectRefused(Tunnel(PROXY_SOCKS5, port, "127.0.0.1:1"));
}

}  // namespace
