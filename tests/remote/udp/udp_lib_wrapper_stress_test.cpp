// The UDP wrapper under load. Pauses of 600 s: 50 punch threads and a
// forward handshake stopped mid-pause by their peers' datagrams, then Stop
// and destruction with threads still pausing, while a message on a stream
// still arrives (a stop that sat out a pause would hang for minutes). And
// 64 MiB through one stream between two namespaces with 5 % loss both
// ways, byte-exact; a Stop on one side halfway ends both streams.
// On a loaded machine these transfers take from seconds to minutes: their
// waits end when the bytes stop coming, not at a fixed total.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/rudp/recording_stack.h"
#include "remote/udp/accepting_wrapper.h"
#include "remote/udp/punch_target.h"
#include "remote/udp/udp_lib_stream.h"
#include "support/controlled_peer.h"
#include "support/hex.h"
#include "support/namespace_lab.h"
#include "support/wait_until.h"

namespace {

using quorv::test::AcceptingWrapper;
using quorv::test::ControlledPeer;
using quorv::test::EnterNamespace;
using quorv::test::NamespaceLab;
using quorv::test::Pattern;
using quorv::test::PunchTarget;
using quorv::test::Sha256Hex;
using quorv::test::StreamCollector;
using quorv::test::to_hex;
using quorv::test::wait_until;

constexpr int kWaitMs = 60000;

TEST(UdpLibWrapperStressTest, LongPausesNeverHoldUpTheStackStopOrDestruction) {
  quorv::udp::UdpWrapperParams params;
  params.punch_send_pause_ms = params.punch_round_pause_ms = params.handshake_pause_ms = 600000;
  ControlledPeer peer("rudp_peer.py", {"--encrypt"});
  ASSERT_TRUE(peer.ok());
  auto wrapper = std::make_unique<AcceptingWrapper>(params);
  ASSERT_TRUE(wrapper->StartListen("127.0.0.1:0", nullptr, true));
  const unsigned short port = wrapper->GetUdpPort();
  std::string id = peer.Control("connect 127.0.0.1 " + std::to_string(port) + " 2");
  ASSERT_EQ(id.compare(0, 3, "OK "), 0);
  id = id.substr(3);
  ASSERT_TRUE(wrapper->WaitAccepted(1, kWaitMs));
  StreamCollector* c = wrapper->Collector(0);

  // 50 threads, each in its first pause once its target has the first round.
  std::vector<std::unique_ptr<PunchTarget>> targets;
  std::vector<CRefObj<CP2PHolePunchThread>> threads;
  for (int i = 0; i < 50; ++i) {
    targets.push_back(std::make_unique<PunchTarget>());
    threads.push_back(wrapper->P2PHolePunch("127.0.0.1", targets[i]->port(), "127.0.0.1", targets[i]->port(),
                                            quorv::test::PunchHello(), 5));
    ASSERT_TRUE(threads.back());
  }
  const std::string shake = Pattern(36, 1);
  CRefObj<CForwardHandshake> h = wrapper->ForwardHandshake(
      htonl(INADDR_LOOPBACK), static_cast<unsigned short>(peer.port()), shake.data(), shake.size(), 5);
  ASSERT_TRUE(h);
  for (auto& t : targets) ASSERT_TRUE(wait_until([&] { return t->Received() == 1; }, kWaitMs));
  ASSERT_FALSE(peer.Expect("FOREIGN ", {{"len", "36"}}).empty());

  // Every hello, then the server's answer, then a message: all handled by
  // the stack's thread in turn.
  for (auto& t : targets) t->SendHello(port);
  ASSERT_EQ(peer.Control("raw 127.0.0.1 " + std::to_string(port) + " 00"), "OK");
  ASSERT_EQ(peer.Control("send " + id + " 1 5000 3"), "OK");
  EXPECT_TRUE(c->WaitForBytes(5000, kWaitMs));
  EXPECT_EQ(c->Data(), Pattern(5000, 3));
  for (size_t i = 0; i < threads.size(); ++i) {
    EXPECT_TRUE(wait_until([&] { return !threads[i]->IsRunning(); }, kWaitMs)) << i;
    EXPECT_EQ(threads[i]->RoundsLeft(), 4u) << i;
    // The first round, and the one more that answers the hello.
    EXPECT_TRUE(wait_until([&] { return targets[i]->Received() == 2; }, kWaitMs)) << i;
  }
  EXPECT_TRUE(wait_until([&] { return !h->IsRunning(); }, kWaitMs));
  EXPECT_TRUE(h->Answered());

  // Stop and destruction meet threads in the middle of their pauses.
  for (int i = 0; i < 10; ++i) {
    threads[i] = wrapper->P2PHolePunch("127.0.0.1", targets[i]->port(), "127.0.0.1", targets[i]->port(),
                                       quorv::test::PunchHello(), 5);
  }
  h = wrapper->ForwardHandshake(htonl(INADDR_LOOPBACK), static_cast<unsigned short>(peer.port()), shake.data(),
                                shake.size(), 5);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(wait_until([&] { return targets[i]->Received() == 3; }, kWaitMs));
  auto done = std::async(std::launch::async, [&] {
    EXPECT_TRUE(wrapper->Stop());
    wrapper.reset();
  });
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(threads[i]->IsRunning());
  EXPECT_FALSE(h->IsRunning());
  EXPECT_FALSE(peer.Expect("DISCONNECTED " + id).empty());
}

// Records a stream's bytes as a running SHA-256 and keeps one read out.
class HashingReader : public IBaseStream::IBaseHandler {
 public:
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override {
    bool read = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      switch (code) {
        case IBaseStream::client_connect:
          connected_ = true;
          read = true;
          break;
        case IBaseStream::read_tranf:
          data_.append(buffer->GetPointer() + buffer->GetSize() - count, count);
          break;
        case IBaseStream::read_completed:
          read = data_.size() < hold_at_;
          break;
        case IBaseStream::client_disconnect:
          disconnected_ = true;
          break;
        default:
          break;
      }
    }
    changed_.notify_all();
    if (read) stream->Read(nullptr, 1 << 20, kInfiniteMs);
    return true;
  }
  // Takes no more reads once `n` bytes are in: the rest stays unread in the
  // stream (set before the reads begin).
  void HoldAt(size_t n) { hold_at_ = n; }
  bool WaitConnected(int ms) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return connected_; });
  }
  // Until n bytes are in; false once `stall_ms` pass without a new byte.
  bool WaitBytes(size_t n, int stall_ms) {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      const size_t had = data_.size();
      if (!changed_.wait_for(g, std::chrono::milliseconds(stall_ms),
                             [&] { return data_.size() >= n || data_.size() > had; })) {
        return false;
      }
      if (data_.size() >= n) return true;
    }
  }
  bool WaitDisconnected(int ms) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return disconnected_; });
  }
  std::string Sha() {
    std::lock_guard<std::mutex> g(lock_);
    return Sha256Hex(data_.data(), data_.size());
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(lock_);
    return data_.size();
  }

 private:
  std::mutex lock_;  // guards data_, connected_ and disconnected_
  std::condition_variable changed_;
  size_t hold_at_ = SIZE_MAX;
  std::string data_;
  bool connected_ = false;
  bool disconnected_ = false;
};

class UdpLibWrapperLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespaceLab::Available()) GTEST_SKIP() << "network namespaces need root, ip and nft";
    ASSERT_FALSE(lab_.Add("a").empty());
    ASSERT_FALSE(lab_.Add("b").empty());
    std::string if_a, if_b;
    ASSERT_TRUE(lab_.Link(lab_.Name("a"), "10.93.0.1/24", lab_.Name("b"), "10.93.0.2/24", &if_a, &if_b));
    ASSERT_TRUE(lab_.OffloadsOff(lab_.Name("a"), if_a));
    ASSERT_TRUE(lab_.OffloadsOff(lab_.Name("b"), if_b));
    ASSERT_TRUE(lab_.Loss(lab_.Name("a"), 5));
    ASSERT_TRUE(lab_.Loss(lab_.Name("b"), 5));
    for (const char* side : {"a", "b"}) {
      EnterNamespace in(lab_.Name(side));
      ASSERT_TRUE(in.entered());
      auto& w = side[0] == 'a' ? a_ : b_;
      w = std::make_unique<AcceptingWrapper>(quorv::udp::UdpWrapperParams(), false);
      ASSERT_TRUE(w->StartListen(side[0] == 'a' ? "10.93.0.1:0" : "10.93.0.2:0", nullptr, true));
    }
    out_ = new CUDPLibStream(CUDPLibStream::StreamType());
    out_->Handler(&sender_);
    ASSERT_TRUE(a_->Connect(out_, ("10.93.0.2:" + std::to_string(b_->GetUdpPort())).c_str(), 2, nullptr, 0));
    // The acceptor reports its stream when our UDP_CONNECT_OK arrives, which
    // is sent before our own stream is up: a write before then is refused.
    ASSERT_TRUE(sender_.WaitConnected(kWaitMs));
    ASSERT_TRUE(b_->WaitAccepted(1, kWaitMs));
    in_ = b_->Accepted(0);
    in_->Handler(&receiver_);
    // The accepted stream had no handler when it came up: start its reads.
    receiver_.Handle(in_.get(), IBaseStream::client_connect, nullptr, 0);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    if (out_) out_->Handler(nullptr);
    if (in_) in_->Handler(nullptr);
  }

  // Queues `total` bytes in writes of 1 byte to 4 MiB; those of 1359 bytes
  // or more alternate between acknowledged and unacknowledged (an
  // unacknowledged write that long travels reliably). `sha` gets the hash.
  void SendAll(size_t total, std::string* sha) {
    const size_t sizes[] = {1, 700, 1358, 1359, 4096, 65536, 1 << 20, 4 << 20, 300000, 2};
    std::string all;
    all.reserve(total);
    int k = 0;
    while (all.size() < total) {
      const size_t n = std::min(sizes[k % 10], total - all.size());
      std::string piece = Pattern(n, k);
      const int rc =
          (n >= 1359 && k % 2 == 1) ? out_->WriteNoAck(piece.data(), n) : out_->Write(piece.data(), n, kInfiniteMs);
      ASSERT_GE(rc, 0) << "write " << k << " refused after " << all.size() << " bytes";
      all += piece;
      ++k;
    }
    *sha = Sha256Hex(all.data(), all.size());
  }

  NamespaceLab lab_{"qvudpl"};
  std::unique_ptr<AcceptingWrapper> a_, b_;
  CRefObj<CUDPLibStream> out_, in_;
  HashingReader sender_, receiver_;
};

TEST_F(UdpLibWrapperLossTest, SixtyFourMiBArriveWholeUnderLossBothWays) {
  constexpr size_t kTotal = 64u << 20;
  std::string sent;
  ASSERT_NO_FATAL_FAILURE(SendAll(kTotal, &sent));
  ASSERT_TRUE(receiver_.WaitBytes(kTotal, kWaitMs)) << receiver_.Size();
  EXPECT_EQ(receiver_.Sha(), sent);
}

TEST_F(UdpLibWrapperLossTest, AStopHalfwayEndsBothStreams) {
  constexpr size_t kTotal = 64u << 20;
  // The reader stops at half, so the rest cannot all be read before the
  // Stop, however late this thread runs; what stays unread (32 MiB at most)
  // is within the stream's bound of unread input.
  static_assert(kTotal / 2 <= quorv::udp::kDefaultMaxUnreadBytes);
  receiver_.HoldAt(kTotal / 2);
  std::string sent;
  ASSERT_NO_FATAL_FAILURE(SendAll(kTotal, &sent));
  ASSERT_TRUE(receiver_.WaitBytes(kTotal / 2, kWaitMs)) << receiver_.Size();
  EXPECT_TRUE(b_->Stop());
  EXPECT_TRUE(receiver_.WaitDisconnected(kWaitMs));
  // The sender hears the disconnect, or gives its message up.
  EXPECT_TRUE(sender_.WaitDisconnected(3 * kWaitMs));
  EXPECT_LT(receiver_.Size(), kTotal);
}

}  // namespace
