// The TLS stream over a scripted inner stream, talking to an in-memory TLS
// server: handshake, verification, request order and notifications, closing.
#include "core/tls/ssl_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/tls_trust.h"
#include "support/child_process.h"
#include "support/memory_tls_server.h"
#include "support/scripted_stream.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using quorv::test::MemoryTlsServer;
using quorv::test::Notice;
using quorv::test::RecordingHandler;
using quorv::test::ScriptedStream;
using quorv::test::TempDir;
using quorv::test::TestCerts;
using quorv::test::TextBuffer;
using NT = IBaseStream::NotifyType;

std::string Joined(const std::vector<Notice>& notices, NT code) {
  std::string text;
  for (const auto& n : notices) {
    if (n.code == code) text += n.data;
  }
  return text;
}

class SslStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(quorv::test::make_test_certs(dir_.path(), &certs_));
    SetExtraCaFile(certs_.ca_cert);
  }
  void TearDown() override { SetExtraCaFile(""); }

  // A TLS stream over a connecting scripted stream, and the server it meets.
  void Build(const std::string& cert, const std::string& key, const std::string& host = "localhost",
             int max_minor = 3) {
    // The inner stream starts in the connecting state, and nothing is written until the test calls
    // inner_->Connect(); that is why requests made before then are refused.
    inner_ = new ScriptedStream(IBaseStream::connecting, false);
    // StreamDecorator puts the TLS stream on top of inner_; the field comment below says inner_'s
    // property list holds it, so tls_ is never released here.
    tls_ = StreamDecorator<CSSLStream>(inner_);
    ASSERT_NE(tls_, nullptr);
    // An empty host leaves the name unset; NoHostNameToVerifyFailsTheSetUp shows that with a
    // scripted inner stream the set-up then fails.
    if (!host.empty()) tls_->SetHostName(host);
    tls_->Handler(&handler_);
    // max_minor caps the server's version; the cases in
    // TrickledBytesAndOldVersionsStillMakeASession pair 1, 2 and 3 with TLSv1.0, TLSv1.1 and
    // TLSv1.2.
    server_.reset(new MemoryTlsServer(cert, key, max_minor));
    ASSERT_TRUE(server_->ok());
  }
  void Build() { Build(certs_.server_cert, certs_.server_key); }

  // Moves ciphertext both ways until neither side has more; the server's
  // bytes reach the client `piece` bytes at a time (0: all at once).
  void Pump(size_t piece = 0) {
    // Each round passes on only the bytes the client wrote since consumed_, lets the server
    // advance, and hands back its output. The bound of 1000 rounds stops two sides that keep
    // answering each other from looping forever.
    for (int round = 0; round < 1000; ++round) {
      std::string written = inner_->Written();
      std::string fresh = written.substr(consumed_);
      consumed_ = written.size();
      if (!fresh.empty()) server_->Feed(fresh);
      server_->Handshake();
      std::string out = server_->TakeOutput();
      // Neither side produced anything this round, so the exchange is at rest.
      if (fresh.empty() && out.empty()) return;
      for (size_t at = 0; at < out.size();) {
        // For example, 10 server bytes with piece 4 arrive as 4, 4 and 2, which forces the client
        // to rebuild records from partial reads.
        size_t n = piece == 0 ? out.size() : std::min(piece, out.size() - at);
        inner_->Feed(out.substr(at, n));
        at += n;
      }
    }
  }

  void Connect(size_t piece = 0) {
    inner_->Connect();
    Pump(piece);
  }

  TempDir dir_;
  TestCerts certs_;
  // It is declared before inner_, so it is destroyed after it, and the stream never calls a dead
  // handler.
  RecordingHandler handler_;  // outlives the stream
  CRefObj<ScriptedStream> inner_;
  CSSLStream* tls_ = nullptr;  // held by inner_'s property list
  std::unique_ptr<MemoryTlsServer> server_;
  // This counts how much of inner_->Written() the server has already been fed. Tests that call
  // Build again reset it to 0; otherwise the new stream's first bytes would be skipped.
  size_t consumed_ = 0;
};

TEST_F(SslStreamTest, RequestsWaitForTheHandshakeThenCarryBytesBothWays) {
  Build();
  // Not connected yet: every request is refused.
  EXPECT_EQ(tls_->Read(nullptr, 5, kInfiniteMs), -1);
  EXPECT_EQ(tls_->Write(TextBuffer("x"), 1, kInfiniteMs), -1);
  // The inner connection is up but the handshake is not, so the TLS stream still reports not
  // connected and refuses a peek.
  inner_->Connect();
  EXPECT_FALSE(tls_->IsConnect());
  EXPECT_EQ(tls_->Peek(nullptr, 5, kInfiniteMs), -1);

  // Requests made from the client_connect notification are served in order.
  handler_.on_notice = [&](IBaseStream* s, NT code, IBuffer*, unsigned long) {
    if (code != IBaseStream::client_connect) return;
    EXPECT_EQ(s, static_cast<IBaseStream*>(tls_));
    // A return of 1 only means the request was accepted; its progress comes later as write_tranf
    // and write_completed notices.
    EXPECT_EQ(s->Write(TextBuffer("hello"), 5, kInfiniteMs), 1);
    EXPECT_EQ(s->Read(nullptr, 3, kInfiniteMs), 1);
    EXPECT_EQ(s->Read(nullptr, 2, kInfiniteMs), 1);
  };
  Pump();
  // A wait of 0 is enough because Pump delivered everything synchronously on this thread.
  ASSERT_TRUE(handler_.WaitFor(IBaseStream::client_connect, 1, 0));
  EXPECT_TRUE(tls_->IsConnect());
  EXPECT_TRUE(tls_->HadConnected());
  EXPECT_EQ(server_->Read(), "hello");

  server_->Write("world");
  Pump();
  std::vector<Notice> n = handler_.Notices();
  std::vector<std::pair<NT, unsigned long>> got;
  for (const auto& notice : n) got.emplace_back(notice.code, notice.count);
  // Each request yields a transfer notice and then a completion notice with its byte count, in the
  // order the requests were made. The reads of 3 and 2 bytes split "world" between them.
  std::vector<std::pair<NT, unsigned long>> want = {
      {IBaseStream::client_connect, 0}, {IBaseStream::write_tranf, 5},    {IBaseStream::write_completed, 5},
      {IBaseStream::read_tranf, 3},     {IBaseStream::read_completed, 3}, {IBaseStream::read_tranf, 2},
      {IBaseStream::read_completed, 2},
  };
  EXPECT_EQ(got, want);
  // n[4] and n[6] are the two read_completed notices in the list above.
  EXPECT_EQ(n[4].data, "wor");
  EXPECT_EQ(n[6].data, "ld");
  for (const auto& notice : n) {
    EXPECT_EQ(notice.stream, static_cast<IBaseStream*>(tls_));
  }
}

TEST_F(SslStreamTest, TrickledBytesAndOldVersionsStillMakeASession) {
  // Every server byte arrives on its own; versions from TLS 1.0 to 1.2.
  struct {
    int max_minor;
    const char* version;
  } cases[] = {{1, "TLSv1.0"}, {2, "TLSv1.1"}, {3, "TLSv1.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Build replaces both the stream and the server, so the recorded notices and consumed_ are
    // cleared first.
    handler_.Clear();
    consumed_ = 0;
    Build(certs_.server_cert, certs_.server_key, "localhost", c.max_minor);
    Connect(1);
    ASSERT_TRUE(handler_.WaitFor(IBaseStream::client_connect, 1, 0));
    EXPECT_EQ(server_->Version(), c.version);
    // 11 bytes is 3 + 8, so this one read can only complete with data from both server writes.
    ASSERT_EQ(tls_->Read(nullptr, 11, kInfiniteMs), 1);
    server_->Write("abc");
    server_->Write("defghijk");
    Pump(1);
    ASSERT_TRUE(handler_.WaitFor(IBaseStream::read_completed, 1, 0));
    EXPECT_EQ(Joined(handler_.Notices(), IBaseStream::read_completed), "abcdefghijk");
  }
}

TEST_F(SslStreamTest, PeekedBytesComeFirstAndAreNotDecryptedTwice) {
  Build();
  Connect();
  server_->Write("abcdef");
  Pump();
  // Six bytes are waiting, so a peek of up to 100 reports those 6 at once instead of waiting for
  // more.
  ASSERT_EQ(tls_->Peek(nullptr, 100, kInfiniteMs), 1);
  ASSERT_TRUE(handler_.WaitFor(IBaseStream::peek_tranf, 1, 0));
  // A second peek sees the same first bytes.
  ASSERT_EQ(tls_->Peek(nullptr, 4, kInfiniteMs), 1);
  ASSERT_TRUE(handler_.WaitFor(IBaseStream::peek_tranf, 2, 0));
  server_->Write("gh");
  Pump();
  // The read receives the 6 peeked bytes and then "gh". The expected "abcdefgh" shows that peeked
  // bytes are neither lost nor delivered twice.
  ASSERT_EQ(tls_->Read(nullptr, 8, kInfiniteMs), 1);
  ASSERT_TRUE(handler_.WaitFor(IBaseStream::read_completed, 1, 0));

  std::vector<Notice> n = handler_.Notices();
  std::vector<std::string> peeks;
  for (const auto& notice : n) {
    if (notice.code == IBaseStream::peek_tranf) peeks.push_back(notice.data + "/" + std::to_string(notice.count));
  }
  EXPECT_EQ(peeks, (std::vector<std::string>{"abcdef/6", "abcd/4"}));
  EXPECT_EQ(Joined(n, IBaseStream::read_completed), "abcdefgh");
}

TEST_F(SslStreamTest, LargeWriteIsReportedOnceAfterItsLastRecord) {
  Build();
  Connect();
  std::string big(100000, '\0');
  // The pattern makes almost every position differ, so a record that arrived out of order or was
  // dropped would change the bytes the server reads.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  inner_->BlockWrites(true);  // the first record waits in the inner stream
  ASSERT_EQ(tls_->Write(TextBuffer(big), big.size(), kInfiniteMs), 1);
  // While the inner stream holds the first record, the write must not be reported complete.
  EXPECT_EQ(handler_.CountOf(IBaseStream::write_completed), 0u);
  inner_->Unblock();
  std::vector<Notice> n = handler_.Notices();
  // The 100000 bytes span several records, yet the write gets a single transfer notice and a
  // single completion, and that completion is the last notice.
  ASSERT_EQ(handler_.CountOf(IBaseStream::write_tranf), 1u);
  ASSERT_EQ(handler_.CountOf(IBaseStream::write_completed), 1u);
  EXPECT_EQ(n.back().code, IBaseStream::write_completed);
  EXPECT_EQ(n.back().count, big.size());
  Pump();
  EXPECT_EQ(server_->Read(), big);
}

TEST_F(SslStreamTest, GatherWriteAndCloseMarkerKeepTheirOrder) {
  Build();
  Connect();
  // On the first write's completion the handler queues another write and a
  // close marker; the marker must not overtake that write's ciphertext.
  bool reacted = false;
  handler_.on_notice = [&](IBaseStream* s, NT code, IBuffer*, unsigned long) {
    if (code != IBaseStream::write_completed || reacted) return;
    reacted = true;
    s->Write(TextBuffer("-third"), 6, kInfiniteMs);
    // A null buffer of length 0 is the close marker; it has to follow the ciphertext of "-third".
    s->Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs);
  };
  CRefObj<IBuffer> a = TextBuffer("first"), b = TextBuffer("-second");
  IBaseStream::_WRITE_BUF items[] = {{a, 5}, {b, 7}};
  ASSERT_EQ(tls_->Write(items, 2, kInfiniteMs), 1);
  // All of it, including the close, ran inside Write through the completion callback. Written()
  // still holds the ciphertext, so the Pump below can deliver it.
  ASSERT_TRUE(inner_->IsClosed());
  Pump();
  EXPECT_EQ(server_->Read(), "first-second-third");
  EXPECT_EQ(handler_.CountOf(IBaseStream::client_disconnect), 1u);
  std::vector<unsigned long> completed;
  for (const auto& notice : handler_.Notices()) {
    if (notice.code == IBaseStream::write_completed) completed.push_back(notice.count);
  }
  // Each gathered buffer completes on its own (5, then 7), followed by the write queued from the
  // callback (6).
  EXPECT_EQ(completed, (std::vector<unsigned long>{5, 7, 6}));
  EXPECT_EQ(tls_->Write(TextBuffer("late"), 4, kInfiniteMs), -1);
}

TEST_F(SslStreamTest, CloseNotifyEndsTheStreamAfterTheDataBeforeIt) {
  Build();
  Connect();
  // The read asks for 10 bytes but only "bye" comes before close_notify. The bytes are reported as
  // transferred, the read never completes, and the stream then disconnects.
  ASSERT_EQ(tls_->Read(nullptr, 10, kInfiniteMs), 1);
  server_->Write("bye");
  server_->CloseNotify();
  Pump();
  EXPECT_EQ(Joined(handler_.Notices(), IBaseStream::read_tranf), "bye");
  EXPECT_EQ(handler_.CountOf(IBaseStream::read_completed), 0u);
  EXPECT_EQ(handler_.CountOf(IBaseStream::client_disconnect), 1u);
  EXPECT_FALSE(tls_->IsConnect());
  EXPECT_TRUE(inner_->IsClosed());
}

TEST_F(SslStreamTest, CorruptRecordEndsTheStream) {
  Build();
  Connect();
  ASSERT_EQ(tls_->Read(nullptr, 10, kInfiniteMs), 1);
  server_->Write("0123456789");
  std::string record = server_->TakeOutput();
  // Flipping a byte near the end of the record breaks its authentication, so no plaintext from
  // that record may reach the handler.
  record[record.size() - 3] ^= 0x5a;
  inner_->Feed(record);
  EXPECT_EQ(handler_.CountOf(IBaseStream::read_tranf), 0u);
  EXPECT_EQ(handler_.CountOf(IBaseStream::client_disconnect), 1u);
  EXPECT_TRUE(inner_->IsClosed());
}

TEST_F(SslStreamTest, ServersThatCannotBeVerifiedAreRefused) {
  struct {
    const char* what;
    std::string cert, key, host;
  } cases[] = {
      {"unknown CA", certs_.wrong_ca_server_cert, certs_.wrong_ca_server_key, "localhost"},
      {"other host's certificate", certs_.other_host_cert, certs_.other_host_key, "localhost"},
      {"name not in the certificate", certs_.server_cert, certs_.server_key, "elsewhere.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handler_.Clear();
    consumed_ = 0;
    // This case uses a certificate that is valid, checked against a host name it does not carry.
    Build(c.cert, c.key, c.host);
    Connect();
    EXPECT_EQ(handler_.CountOf(IBaseStream::client_connect), 0u);
    EXPECT_EQ(handler_.CountOf(IBaseStream::client_disconnect), 1u);
    EXPECT_FALSE(tls_->IsConnect());
    EXPECT_FALSE(tls_->HadConnected());
    // The client abandons the handshake, so the server never completes it.
    EXPECT_FALSE(server_->HandshakeDone());
  }
}

TEST_F(SslStreamTest, BrokenHandshakesDisconnect) {
  // The peer answers something that is not TLS.
  Build();
  inner_->Connect();
  inner_->Feed("HTTP/1.1 400 Bad Request\r\n\r\n");
  EXPECT_EQ(handler_.CountOf(IBaseStream::client_disconnect), 1u);
  EXPECT_TRUE(inner_->IsClosed());

  // The peer drops the connection half-way: the inner stream's disconnect
  // comes up, once.
  handler_.Clear();
  consumed_ = 0;
  Build();
  inner_->Connect();
  // A drop during the handshake must surface exactly once; the TLS layer adds no second disconnect
  // of its own.
  inner_->Disconnect(0);
  EXPECT_EQ(handler_.Codes(), std::vector<NT>{IBaseStream::client_disconnect});
  EXPECT_EQ(tls_->Read(nullptr, 1, kInfiniteMs), -1);
}

TEST_F(SslStreamTest, NoHostNameToVerifyFailsTheSetUp) {
  // A scripted stream has no peer name, and none was set.
  Build(certs_.server_cert, certs_.server_key, "");
  inner_->Connect();
  EXPECT_EQ(handler_.Codes(), std::vector<NT>{IBaseStream::client_disconnect});
  // Nothing was written, so the set-up fails before any handshake byte is sent.
  EXPECT_EQ(inner_->Written(), "");
  EXPECT_EQ(inner_->DisconnectCode(), 0);
}

TEST_F(SslStreamTest, ContextSelectorsAndCertificateFiles) {
  struct {
    sslProtocol protocol;
    bool made;
  } cases[] = {{kSslProtocolAny, true}, {3, true}, {0, false}, {2, false}, {7, true}};
  for (const auto& c : cases) {
    CSSLctx* ctx = nullptr;
    // A failed Create returns false and leaves ctx null; each successful context is released
    // again.
    EXPECT_EQ(CSSLctx::Create(&ctx, false, nullptr, nullptr, c.protocol, nullptr), c.made) << c.protocol;
    EXPECT_EQ(ctx != nullptr, c.made);
    if (ctx) ctx->Release();
  }
  // A server side with an RSA key loads; the test certificates' EC key is refused.
  std::string crt = dir_.file("rsa.crt"), key = dir_.file("rsa.key");
  // rfind("<", 0) only checks whether the program's output starts with '<'.
  ASSERT_EQ(quorv::test::run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                      "-out", crt, "-days", "1", "-subj", "/CN=localhost"},
                                     60000)
                .rfind("<", 0),
            std::string::npos);
  CSSLctx* ctx = nullptr;
  ASSERT_TRUE(CSSLctx::Create(&ctx, true, crt.c_str(), key.c_str(), kSslProtocolAny, nullptr));
  EXPECT_TRUE(ctx->IsServer());
  ctx->Release();
  // After the failure ctx reads null again, so a failed Create writes null over the pointer
  // released above.
  EXPECT_FALSE(
      CSSLctx::Create(&ctx, true, certs_.server_cert.c_str(), certs_.server_key.c_str(), kSslProtocolAny, nullptr));
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace
