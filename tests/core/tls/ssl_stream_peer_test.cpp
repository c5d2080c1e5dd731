// The TLS stream over socket streams against real TLS servers on 127.0.0.1:
// openssl s_server (echo, a large file, protocol versions, certificates it
// must refuse) and a Python ssl server that misbehaves on purpose.
#include "core/tls/ssl_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "support/child_process.h"
#include "support/openssl_server.h"
#include "support/stream_collector.h"
#include "support/tls_client_fixture.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::OpensslServer;
using quorv::test::StreamCollector;

class SslStreamPeerTest : public quorv::test::TlsClientFixture {
 protected:
  // A TLS stream over a socket stream connecting to 127.0.0.1:port; the
  // collector is its handler. `host` empty: verify the peer name as it is.
  IBaseStream* Open(int port, StreamCollector& collector, const std::string& host = "localhost") {
    CRefObj<CSockStream> sock(new CSockStream(IBaseStream::connecting));
    CSSLStream* tls = StreamDecorator<CSSLStream>(sock);
    if (!host.empty()) tls->SetHostName(host);
    tls->Handler(&collector);
    Track(tls);
    EXPECT_TRUE(CSockConnector::Connect(sock, "127.0.0.1", port, &reactor_, 10000, kInfiniteMs, kInfiniteMs));
    return tls;
  }
};

TEST_F(SslStreamPeerTest, EchoAtEachProtocolVersion) {
  struct {
    std::vector<std::string> options;
    const char* version;  // as s_server reports it
  } cases[] = {
      {{"-tls1_2"}, "TLSv1.2"},
      {{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, "TLSv1"},  // the lowest version the client accepts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<std::string> options = c.options;
    options.push_back("-rev");
    OpensslServer server(certs_.server_cert, certs_.server_key, options);
    ASSERT_TRUE(server.ok());
    StreamCollector& collector = NewCollector();
    IBaseStream* s = Open(server.port(), collector);
    ASSERT_TRUE(collector.WaitConnected());
    EXPECT_EQ(server.wait_for("Protocol version: "), c.version);
    EXPECT_STREQ(s->GetPeerName(), ("127.0.0.1:" + std::to_string(server.port())).c_str());
    ASSERT_EQ(Send(s, "hello tls\n"), 1);
    EXPECT_TRUE(collector.WaitForText("slt olleh\n")) << collector.Data();
    s->Disconnect(0);
    EXPECT_TRUE(collector.WaitDisconnected());
  }
}

TEST_F(SslStreamPeerTest, LargeFileArrivesIntact) {
  // 8 MiB of varied bytes served with -WWW; what arrives after the reply head
  // must hash the same.
  std::string www = dir_.file("www");
  ASSERT_EQ(quorv::test::run_program({"mkdir", "-p", www}), "");
  std::string file = www + "/big.bin";
  ASSERT_EQ(quorv::test::run_program({"openssl", "rand", "-out", file, std::to_string(8 << 20)}), "");
  OpensslServer server(certs_.server_cert, certs_.server_key, {"-WWW"}, www);
  ASSERT_TRUE(server.ok());

  StreamCollector& collector = NewCollector();
  // Verified through the peer name: the certificate names 127.0.0.1 too.
  IBaseStream* s = Open(server.port(), collector, "");
  ASSERT_TRUE(collector.WaitConnected());
  ASSERT_EQ(Send(s, "GET /big.bin HTTP/1.0\r\n\r\n"), 1);
  ASSERT_TRUE(collector.WaitDisconnected(60000));  // the server closes after the file
  std::string data = collector.Data();
  size_t head = data.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(data.compare(0, 12, "HTTP/1.0 200"), 0) << data.substr(0, head);
  std::string got = dir_.file("got.bin");
  ASSERT_TRUE(quorv::test::write_file(got, data.substr(head + 4)));
  std::string want_hash = quorv::test::run_program({"sha256sum", file});
  std::string got_hash = quorv::test::run_program({"sha256sum", got});
  EXPECT_EQ(want_hash.substr(0, 64), got_hash.substr(0, 64));
}

TEST_F(SslStreamPeerTest, ServersThatCannotBeVerifiedAreRefused) {
  struct {
    const char* what;
    std::string cert, key;
  } cases[] = {
      {"unknown CA", certs_.wrong_ca_server_cert, certs_.wrong_ca_server_key},
      {"another host's certificate", certs_.other_host_cert, certs_.other_host_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpensslServer server(c.cert, c.key, {"-rev"});
    ASSERT_TRUE(server.ok());
    StreamCollector& collector = NewCollector();
    IBaseStream* s = Open(server.port(), collector);
    EXPECT_TRUE(collector.WaitDisconnected());
    EXPECT_FALSE(collector.Connected());
    EXPECT_FALSE(s->IsConnect());
    EXPECT_EQ(Send(s, "x\n"), -1);
  }
}

// A host given as an address must stand in an iPAddress entry of the
// server's certificate: not in a DNS entry, not in the common name.
TEST_F(SslStreamPeerTest, AddressHostsMatchOnlyIpEntries) {
  struct {
    std::string cert, key, host;
    bool connects;
  } cases[] = {
      {certs_.server_cert, certs_.server_key, "127.0.0.1", true},
      {certs_.server_cert, certs_.server_key, "", true},  // the peer name's address
      {certs_.server_cert, certs_.server_key, "::1", true},
      {certs_.server_cert, certs_.server_key, "localhost", true},
      {certs_.other_address_cert, certs_.other_address_key, "127.0.0.1", false},
      {certs_.dns_address_cert, certs_.dns_address_key, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " for \"" + c.host + "\"");
    OpensslServer server(c.cert, c.key, {"-rev"});
    ASSERT_TRUE(server.ok());
    StreamCollector& collector = NewCollector();
    IBaseStream* s = Open(server.port(), collector, c.host);
    if (c.connects) {
      ASSERT_TRUE(collector.WaitConnected());
      ASSERT_EQ(Send(s, "ab\n"), 1);
      EXPECT_TRUE(collector.WaitForText("ba\n")) << collector.Data();
    } else {
      EXPECT_TRUE(collector.WaitDisconnected());
      EXPECT_FALSE(collector.Connected());
    }
  }
}

// The Python server's misbehaviours.
class SslStreamPythonPeerTest : public SslStreamPeerTest {
 protected:
  int StartPeer(const char* mode) {
    peer_.reset(new ChildProcess(
        quorv::test::python_peer("tls_test_server.py", {mode, certs_.server_cert, certs_.server_key})));
    return std::atoi(peer_->wait_for("PORT ").c_str());
  }
  std::unique_ptr<ChildProcess> peer_;
};

TEST_F(SslStreamPythonPeerTest, AbortedHandshakeDisconnects) {
  int port = StartPeer("abort");
  ASSERT_GT(port, 0);
  StreamCollector& collector = NewCollector();
  IBaseStream* s = Open(port, collector);
  EXPECT_TRUE(collector.WaitDisconnected());
  EXPECT_FALSE(collector.Connected());
  EXPECT_FALSE(s->IsConnect());
}

TEST_F(SslStreamPythonPeerTest, CloseNotifyEndsTheStreamWhileTcpStaysOpen) {
  int port = StartPeer("close_notify");
  ASSERT_GT(port, 0);
  StreamCollector& collector = NewCollector();
  IBaseStream* s = Open(port, collector);
  ASSERT_TRUE(collector.WaitConnected());
  // The peer keeps its TCP side open for 30 s: only close_notify can end the
  // stream within the wait.
  EXPECT_TRUE(collector.WaitDisconnected(15000));
  EXPECT_EQ(collector.Data(), "bye");
  EXPECT_FALSE(s->IsConnect());
}

TEST_F(SslStreamPythonPeerTest, TrickledSessionCompletes) {
  int port = StartPeer("trickle");
  ASSERT_GT(port, 0);
  StreamCollector& collector = NewCollector();
  IBaseStream* s = Open(port, collector);
  ASSERT_TRUE(collector.WaitConnected(20000));
  ASSERT_TRUE(collector.WaitForText("trickled-hello", 20000));
  ASSERT_EQ(Send(s, "ping-pong"), 1);
  EXPECT_TRUE(collector.WaitForText("trickled-helloping-pong", 20000)) << collector.Data();
  s->Disconnect(0);
  EXPECT_TRUE(collector.WaitDisconnected());
}

}  // namespace
