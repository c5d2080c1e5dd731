// The binary handler and the multiplexer against tests/peers/mux_peer.py over
// real TLS connections (Python's ssl on the peer's side, our TLS stream on
// ours) driven by a reactor.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/message/binary_handler.h"
#include "core/message/msg_package.h"
#include "core/mux/multiplex_handler.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/ssl_stream.h"
#include "core/tls/tls_trust.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::python_peer;

// Byte i is i mod 251, so byte 251 is 0 again and the first 16 bytes are 0 through 15, which is
// what the peer's hex dump of the large message is checked against.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// What the reactor thread reports to the test thread.
struct Shared {
  // Written on the reactor thread, read on the test thread: every access outside Update and Wait
  // takes this lock first.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<uint32_t, std::string>> messages;
  int tunnels_ok = 0;
  int tunnels_bad = 0;
  bool disconnected = false;

  // Runs f under the lock, then wakes every waiter after the lock is released, so a woken Wait can
  // take the lock at once.
  template <class F>
  void Update(F f) {
    {
      std::lock_guard<std::mutex> hold(lock);
      f();
    }
    changed.notify_all();
  }
  template <class P>
  bool Wait(P pred, int seconds = 60) {
    std::unique_lock<std::mutex> hold(lock);
    // Returns the predicate's value: false only when the time runs out with the predicate still
    // false.
    return changed.wait_for(hold, std::chrono::seconds(seconds), pred);
  }
};

// ---- 20-byte messages -------------------------------------------------------

class MessageClient : public CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long> {
 public:
  MessageClient(IBaseStream& s, Shared* shared) : CBinaryHandler(s), m_shared(shared) {}

 protected:
  // Handles each mapped type alike: copies the header out of the whole message buffer and records
  // its type with the body's n bytes, through Update because this runs on the reactor thread.
  bool OnMessage(const void* body, unsigned long n, IBuffer* message) {
    _VELK_MSG_HEAD head;
    std::memcpy(&head, message->GetPointer(), sizeof(head));
    m_shared->Update(
        [&] { m_shared->messages.emplace_back(VelkMsgType(head), std::string(static_cast<const char*>(body), n)); });
    return true;
  }
  bool OnConnect() override {
    // The peer reports this as type 10020 with length 26; the large message below reports 100020,
    // its 100000 body bytes plus the 20-byte header.
    VelkMsgPackage<char> hello(g_pMemAlloctor.get(), 0x10020, 0, 0, quorv::kVelkMsgValue);
    hello.Write("hello", 5);
    Stream().Write(hello.Buffer(), hello.Buffer()->GetSize(), kInfiniteMs);
    MsgPackage<_VELK_MSG_HEAD> big(g_pMemAlloctor.get(), 0x30);
    const std::string body = Pattern(100000);
    big.Write(body.data(), body.size());
    Stream().Write(big.Buffer(), big.Buffer()->GetSize(), kInfiniteMs);
    return true;
  }
  bool OnDisconnect() override {
    m_shared->Update([&] { m_shared->disconnected = true; });
    return true;
  }
  // Only the four types listed reach OnMessage, which is why the test expects one message type
  // from the peer to be dropped; size is set to one entry's size, and End() closes the table.
  const MapEntry* GetSeparationMessageMap(unsigned long& size) const override {
    static const MapEntry map[] = {
        Entry<&MessageClient::OnMessage>(0x10001),
        Entry<&MessageClient::OnMessage>(0x10002),
        Entry<&MessageClient::OnMessage>(0x10003),
        Entry<&MessageClient::OnMessage>(0x10004),
        End(),
    };
    size = sizeof(MapEntry);
    return map;
  }

 private:
  Shared* m_shared;
};

class PeerTest : public ::testing::Test {
 protected:
  // The test CA is added as extra trust so our TLS stream accepts the peer's certificate; TearDown
  // removes it again.
  void SetUp() override {
    ASSERT_TRUE(quorv::test::make_test_certs(dir.path(), &certs));
    SetExtraCaFile(certs.ca_cert);
    ASSERT_TRUE(reactor.Run(1));
  }
  void TearDown() override {
    // The carrier is closed before the reactor stops, so its pair of streams unwinds on a reactor
    // that still runs.
    if (carrier) carrier->Disconnect(0);
    reactor.Stop();
    SetExtraCaFile("");
  }
  std::vector<std::string> PeerArgs(std::vector<std::string> args) {
    args.insert(args.end(), {"--tls", certs.server_cert, certs.server_key});
    return python_peer("mux_peer.py", args);
  }
  int StartPeer(ChildProcess& peer) {
    // Waits up to 20 s for the peer's LISTEN line; with none it returns 0, which each test
    // rejects.
    const std::string port = peer.wait_for("LISTEN ", 20000);
    return port.empty() ? 0 : std::stoi(port);
  }
  // The TCP carrier with our TLS stream over it; handlers go on the TLS stream.
  IBaseStream* NewTlsCarrier() {
    // The socket stream is kept in carrier for connecting, inspecting and closing; the TLS stream
    // decorating it is returned, and handlers attach there.
    carrier = new CSockStream(IBaseStream::connecting);
    return StreamDecorator<CSSLStream>(carrier.get());
  }
  bool ConnectTo(int port) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    return CSockConnector::Connect(carrier, address.c_str(), &reactor, 10000, 0, kInfiniteMs);
  }

  quorv::test::TempDir dir;
  quorv::test::TestCerts certs;
  CReactor reactor;
  CRefObj<CSockStream> carrier;
  Shared shared;
};

TEST_F(PeerTest, MessagesBothWaysAndABadLengthDisconnects) {
  ChildProcess peer(PeerArgs({"--mode", "messages"}));
  const int port = StartPeer(peer);
  ASSERT_GT(port, 0);
  StreamDecorator<MessageClient>(NewTlsCarrier(), &shared);
  ASSERT_TRUE(ConnectTo(port));

  // The peer ends the exchange by closing, so its messages have all been read once this holds.
  ASSERT_TRUE(shared.Wait([&] { return shared.disconnected; }));
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    ASSERT_EQ(shared.messages.size(), 4u);  // the unknown type was dropped
    EXPECT_EQ(shared.messages[0], std::make_pair(0x10001u, std::string("frag")));
    EXPECT_EQ(shared.messages[1].first, 0x10002u);
    // EXPECT_TRUE keeps a 3 MB mismatch out of the failure output.
    EXPECT_TRUE(shared.messages[1].second == Pattern(3 << 20));
    EXPECT_EQ(shared.messages[2], std::make_pair(0x10003u, std::string("high")));
    EXPECT_EQ(shared.messages[3], std::make_pair(0x10004u, std::string("end")));
  }
  // The peer prints one GOT line per message, in the order OnConnect wrote them, then EOF when our
  // side closes.
  EXPECT_EQ(peer.wait_for("GOT "), "type=10020 value=1040 length=26 body=0068656c6c6f");
  EXPECT_EQ(peer.wait_for("GOT "), "type=30 value=0 length=100020 body=" + quorv::test::to_hex(Pattern(16)));
  EXPECT_EQ(peer.wait_for("EOF"), "");
  EXPECT_FALSE(carrier->IsConnect());
}

// ---- multiplexed tunnels ----------------------------------------------------

// Tunnels the peer opens: the first 4 bytes say what to do. "ECHO": send
// every byte back. "HALF": read 996 more bytes of the frame, then close.
class AcceptedTunnel : public IBaseStream::IBaseHandler {
 public:
  explicit AcceptedTunnel(IBaseStream& s) : m_s(s) {}
  using IBaseStream::IBaseHandler::Handle;
  // A three-state machine: read the 4-byte tag, then either echo until the tunnel ends or read one
  // short stretch and close.
  bool Handle(IBaseStream*, IBaseStream::NotifyType type, IBuffer* b, unsigned long n) override {
    switch (type) {
      case IBaseStream::client_connect:
        m_s.Read(nullptr, 4, kInfiniteMs);
        break;
      case IBaseStream::read_tranf:
        // A read_tranf reports n new bytes at the end of b, so echoing the last n bytes sends each
        // piece back as it arrives.
        if (m_mode == kEcho) Send(b->GetPointer() + b->GetSize() - n, n);
        break;
      case IBaseStream::read_completed:
        if (m_mode == kTag) {
          const std::string tag(b->GetPointer(), 4);
          if (tag == "ECHO") {
            m_mode = kEcho;
            Send(tag.data(), 4);
            // In echo mode read_completed only re-arms the 4096-byte read; the echoing itself
            // happens in read_tranf.
            m_s.Read(nullptr, 4096, kInfiniteMs);
          } else {
            m_mode = kHalf;
            // Any tag other than ECHO selects the half mode: 4 + 996 makes up 1000 bytes read
            // before the close.
            m_s.Read(nullptr, 996, kInfiniteMs);
          }
        } else if (m_mode == kEcho) {
          m_s.Read(nullptr, 4096, kInfiniteMs);
        } else {
          // Closes with whatever the peer still sends on this tunnel unread.
          m_s.Disconnect(0);
        }
        break;
      default:
        break;
    }
    return true;
  }

 private:
  void Send(const char* data, unsigned long n) {
    CRefObj<IBuffer> copy = cpy2buf(data, n);
    m_s.Write(copy.get(), n, kInfiniteMs);
  }
  enum { kTag, kEcho, kHalf } m_mode = kTag;
  IBaseStream& m_s;
};

// Tunnels this end opens: send a payload, expect it echoed, then close.
class SendingTunnel : public IBaseStream::IBaseHandler {
 public:
  SendingTunnel(IBaseStream& s, size_t size, Shared* shared) : m_s(s), m_payload(Pattern(size)), m_shared(shared) {}
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType type, IBuffer* b, unsigned long) override {
    if (type == IBaseStream::client_connect) {
      // Writes the whole payload and asks for a read of the same size, so read_completed arrives
      // only once the full echo is back.
      CRefObj<IBuffer> out = cpy2buf(m_payload.data(), m_payload.size());
      m_s.Write(out.get(), m_payload.size(), kInfiniteMs);
      m_s.Read(nullptr, m_payload.size(), kInfiniteMs);
    } else if (type == IBaseStream::read_completed) {
      const bool same = std::string(b->GetPointer(), b->GetSize()) == m_payload;
      m_shared->Update([&] { (same ? m_shared->tunnels_ok : m_shared->tunnels_bad)++; });
      // Each tunnel closes itself after one check, so tunnels_ok plus tunnels_bad reaches the
      // number of tunnels exactly once each.
      m_s.Disconnect(0);
    }
    return true;
  }

 private:
  IBaseStream& m_s;
  std::string m_payload;
  Shared* m_shared;
};

// Keeps one Accept pending at all times.
class PeerMux : public CMultiplexHandler {
 public:
  explicit PeerMux(IBaseStream& carrier) : CMultiplexHandler(carrier) {}

 protected:
  // OnConnect arms the first Accept and OnAccept re-arms it after decorating each new tunnel, so
  // once the carrier connects, a peer-opened tunnel always finds a pending accept.
  bool OnConnect() override { return Accept(nullptr, nullptr); }
  bool OnAccept(IBaseStream* tunnel) override {
    StreamDecorator<AcceptedTunnel>(tunnel);
    return Accept(nullptr, nullptr);
  }
};

struct SendingHook : IBaseStream::IInitHook {
  size_t size = 0;
  Shared* shared = nullptr;
  // The handler goes on during initialisation, before the tunnel can see client_connect.
  void OnInitialize(IBaseStream* s) override { StreamDecorator<SendingTunnel>(s, size, shared); }
};

TEST_F(PeerTest, TunnelsFromBothEndsInterleavedAndOneClosedHalfRead) {
  ChildProcess peer(PeerArgs({"--mode", "mux", "--peer-tunnels", "5", "--peer-bytes", "50000"}));
  const int port = StartPeer(peer);
  ASSERT_GT(port, 0);
  PeerMux* mux = StreamDecorator<PeerMux>(NewTlsCarrier());

  // Opened before the carrier connects: the open requests go out on connect.
  constexpr int kTunnels = 8;
  for (int i = 0; i < kTunnels; ++i) {
    SendingHook hook;
    // Sizes run 7, 20007, and so on up to 140007, so payloads span from under one frame to many.
    hook.size = 20000 * i + 7;
    hook.shared = &shared;
    IBaseStream* tunnel = nullptr;
    ASSERT_TRUE(mux->Connect(&tunnel, &hook));
    // Dropping our reference here leaves the tunnel alive only through the multiplexer.
    tunnel->Release();  // the handler's map keeps it
  }
  ASSERT_TRUE(ConnectTo(port));

  EXPECT_TRUE(shared.Wait([&] { return shared.tunnels_ok + shared.tunnels_bad == kTunnels; }));
  EXPECT_EQ(shared.tunnels_ok, kTunnels);

  int echo_closed = 0, peer_ok = 0, half_closed = 0, after_ok = 0;
  // Reads at most 100 lines, stopping once every count is met or read_line times out with an empty
  // line.
  for (int lines = 0; lines < 100 && (echo_closed < kTunnels || peer_ok < 5 || !half_closed || !after_ok);) {
    const std::string line = peer.read_line(30000);
    if (line.empty()) break;
    ++lines;
    EXPECT_EQ(line.find("BAD"), std::string::npos) << line;
    EXPECT_EQ(line.find("REFUSED"), std::string::npos) << line;
    // rfind with position 0 matches only at the start, so this tests for the prefix.
    echo_closed += line.rfind("ECHO-CLOSED ", 0) == 0;
    peer_ok += line.rfind("PEER-TUNNEL-OK ", 0) == 0;
    half_closed += line == "HALF-CLOSED";
    after_ok += line == "AFTER-HALF-OK";
  }
  EXPECT_EQ(echo_closed, kTunnels);
  EXPECT_EQ(peer_ok, 5);
  EXPECT_EQ(half_closed, 1);
  EXPECT_EQ(after_ok, 1);
}

}  // namespace
