// The TLS stream over socket streams against real TLS servers on 127.0.0.1:
// openssl s_server (echo, a large file, protocol versions, certificates it
// must refuse) and a Python ssl server that misbehaves on purpose.
#include "core/tls/ssl_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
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

// Writers on several threads while the reactor decrypts the echoes: the
// ciphertext of every write reaches the socket in the engine's order (a
// record out of order ends the session at the server), and each thread's
// lines come back whole and in its order.
TEST_F(SslStreamPeerTest, WritersOnSeveralThreadsWhileReadingKeepTheirOrder) {
  OpensslServer server(certs_.server_cert, certs_.server_key, {"-rev"});
  ASSERT_TRUE(server.ok());
  StreamCollector& collector = NewCollector();
  IBaseStream* s = Open(server.port(), collector);
  ASSERT_TRUE(collector.WaitConnected());

  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  // Line i of thread t: "<t> <i> " and a filler of 1 to 3000 bytes, so that
  // writes both share records and span several.
  auto line = [](int t, int i) {
    std::string text = std::to_string(t) + " " + std::to_string(i) + " ";
    text.append(1 + (i * 7919 + t * 104729) % 3000, static_cast<char>('a' + (i + t) % 26));
    return text + "\n";
  };
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) total += line(t, i).size();
  }
  std::vector<std::thread> writers;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (Send(s, line(t, i)) != 1) ++refused;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(refused.load(), 0);
  // A record out of order ends the session: stop waiting then.
  for (int waited = 0; waited < 60000 && !collector.WaitForBytes(total, 200) && !collector.Disconnected();) {
    waited += 200;
  }
  ASSERT_EQ(collector.Size(), total) << (collector.Disconnected() ? "the session ended" : "time-out");

  std::vector<int> next(kThreads, 0);
  std::string data = collector.Data();
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string text = data.substr(at, end - at);  // the server sends each line reversed
    std::reverse(text.begin(), text.end());
    at = end + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &t, &i), 2) << text.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads) << t;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ASSERT_EQ(text + "\n", line(t, i)) << "thread " << t << " line " << i;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  EXPECT_TRUE(s->IsConnect());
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
