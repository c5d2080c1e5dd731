// The multi-channel stream over scripted channels: the handshake, the owed
// bytes at the switch, split reads and writes, the order of operations of one
// direction, and the ends of channels. No sockets: each channel is a
// ScriptedStream whose bytes and completions the test drives.
#include "remote/multichannel/multi_channel_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/buffer/mem_alloctor.h"
#include "support/scripted_stream.h"

namespace {

using quorv::test::BufferText;
using quorv::test::RecordingHandler;
using quorv::test::ScriptedStream;
using quorv::test::TextBuffer;
using NT = IBaseStream::NotifyType;

constexpr unsigned long kNoTimeout = ~0ul;

std::string Shake(uint32_t size, uint32_t forward_read, uint32_t forward_write) {
  std::string out(12, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(size >> (8 * i));
    out[4 + i] = static_cast<char>(forward_read >> (8 * i));
    out[8 + i] = static_cast<char>(forward_write >> (8 * i));
  }
  return out;
}

std::string Bytes(size_t n, char first) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first + i % 23);
  return out;
}

class MultiChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    mc = new CMultiChannelStream(IBaseStream::accepted);
    mc->Handler(&handler);
  }
  void TearDown() override {
    mc->Disconnect(0);
    mc->Handler(nullptr);
  }

  // A forward channel, bound and connected.
  void BindForward() {
    forward = new ScriptedStream(IBaseStream::accepted, false);
    ASSERT_TRUE(mc->BindForwardStream(forward.get(), nullptr, nullptr));
    forward->Connect();
  }
  // A P2P channel, bound and connected: this side's handshake goes out.
  void BindP2P() {
    p2p = new ScriptedStream(IBaseStream::accepted, false);
    ASSERT_TRUE(mc->BindP2PStream(p2p.get(), nullptr, nullptr));
    p2p->Connect();
  }
  // The peer's handshake arrives and the stream switches.
  void Switch(uint32_t peer_read, uint32_t peer_write) {
    p2p->Feed(Shake(12, peer_read, peer_write));
    ASSERT_EQ(CMultiChannelStream::CONNECTED, mc->State());
  }
  // Bytes written on the P2P channel after this side's handshake.
  std::string P2PData() { return p2p->Written().substr(12); }

  RecordingHandler handler;
  CRefObj<CMultiChannelStream> mc;
  CRefObj<ScriptedStream> forward;
  CRefObj<ScriptedStream> p2p;
};

TEST_F(MultiChannel, HandshakeCarriesTheForwardTotalsAndSwitchesTheNames) {
  BindForward();
  // Before a P2P channel everything goes over the forward channel.
  EXPECT_NE(-1, mc->Write(TextBuffer("hello").get(), 5, kNoTimeout));
  EXPECT_EQ("hello", forward->Written());
  forward->Feed("abc");
  CRefObj<IBuffer> in = g_pMemAlloctor->GetFreeBuffer(16);
  mc->Read(in.get(), 3, kNoTimeout);
  EXPECT_EQ("abc", BufferText(in.get()));
  EXPECT_EQ(1u, handler.CountOf(NT::client_connect));

  BindP2P();
  EXPECT_EQ(CMultiChannelStream::SHAKE_HANDLES, mc->State());
  EXPECT_EQ(Shake(12, 3, 5), p2p->Written()) << "own forward read and write totals";
  Switch(5, 3);
  EXPECT_TRUE(mc->IsP2POk());
  EXPECT_TRUE(mc->IsForwardOk());
  EXPECT_EQ(1u, handler.CountOf(NT::client_connect)) << "announced once, by the first channel";
  mc->Write(TextBuffer("direct").get(), 6, kNoTimeout);
  EXPECT_EQ("direct", P2PData());
  EXPECT_EQ("hello", forward->Written());
}

TEST_F(MultiChannel, OwedWriteIsSplitAndCompletesOnce) {
  BindForward();
  BindP2P();
  Switch(100, 0);  // the peer asked for 100 forward bytes this side has not sent
  const std::string data = Bytes(300, 'a');
  CRefObj<IBuffer> out = TextBuffer(data);
  mc->Write(out.get(), 300, kNoTimeout);
  EXPECT_EQ(data.substr(0, 100), forward->Written());
  EXPECT_EQ(data.substr(100), P2PData());
  auto notices = handler.Notices();
  int completions = 0;
  for (const auto& n : notices) {
    if (n.code != NT::write_completed) continue;
    ++completions;
    EXPECT_EQ(300u, n.count);
    EXPECT_EQ(out.get(), n.buffer);
  }
  EXPECT_EQ(1, completions);
}

TEST_F(MultiChannel, OwedReadIsSplitIntoOneBuffer) {
  BindForward();
  BindP2P();
  Switch(0, 50);  // the peer wrote 50 forward bytes not yet asked for
  CRefObj<IBuffer> in = g_pMemAlloctor->GetFreeBuffer(80);
  EXPECT_NE(-1, mc->Read(in.get(), 80, kNoTimeout));
  forward->Feed(Bytes(50, 'f'));
  EXPECT_EQ(0u, handler.CountOf(NT::read_completed));
  p2p->Feed(Bytes(30, 'p'));
  ASSERT_EQ(1u, handler.CountOf(NT::read_completed));
  EXPECT_EQ(Bytes(50, 'f') + Bytes(30, 'p'), BufferText(in.get()));
  for (const auto& n : handler.Notices()) {
    if (n.code == NT::read_completed) {
      EXPECT_EQ(80u, n.count);
    }
  }
}

TEST_F(MultiChannel, OwedBytesWaitForAForwardChannelStillToCome) {
  BindP2P();
  Switch(0, 50);  // the peer wrote 50 bytes on a forward channel not bound here yet
  CRefObj<IBuffer> in = g_pMemAlloctor->GetFreeBuffer(80);
  EXPECT_EQ(0, mc->Read(in.get(), 80, kNoTimeout));
  BindForward();
  forward->Feed(Bytes(50, 'f'));
  p2p->Feed(Bytes(30, 'p'));
  ASSERT_EQ(1u, handler.CountOf(NT::read_completed));
  EXPECT_EQ(Bytes(50, 'f') + Bytes(30, 'p'), BufferText(in.get()));
}

TEST_F(MultiChannel, OperationsDuringTheHandshakeWaitForTheSwitch) {
  BindForward();
  BindP2P();
  CRefObj<IBuffer> in = g_pMemAlloctor->GetFreeBuffer(8);
  EXPECT_EQ(0, mc->Read(in.get(), 4, kNoTimeout));
  EXPECT_EQ(0, mc->Write(TextBuffer("wait").get(), 4, kNoTimeout));
  EXPECT_EQ("", forward->Written());
  EXPECT_EQ(12u, p2p->Written().size());
  p2p->Feed(Shake(12, 0, 0) + "data");
  EXPECT_EQ(1u, handler.CountOf(NT::read_completed));
  EXPECT_EQ("data", BufferText(in.get()));
  EXPECT_EQ("wait", P2PData());
}

TEST_F(MultiChannel, LaterWritesQueueBehindASplit) {
  BindForward();
  BindP2P();
  Switch(100, 0);
  forward->BlockWrites(true);
  const std::string a = Bytes(300, 'A');
  mc->Write(TextBuffer(a).get(), 300, kNoTimeout);
  // Nothing is owed any more, but the split's P2P part has not gone out yet.
  EXPECT_EQ(0, mc->Write(TextBuffer("after").get(), 5, kNoTimeout));
  EXPECT_EQ("", P2PData());
  forward->Unblock();
  EXPECT_EQ(a.substr(0, 100), forward->Written());
  EXPECT_EQ(a.substr(100) + "after", P2PData());
  EXPECT_EQ(2u, handler.CountOf(NT::write_completed));
}

TEST_F(MultiChannel, LaterReadsQueueBehindASplit) {
  BindForward();
  BindP2P();
  Switch(0, 10);
  CRefObj<IBuffer> first = g_pMemAlloctor->GetFreeBuffer(20);
  CRefObj<IBuffer> second = g_pMemAlloctor->GetFreeBuffer(20);
  mc->Read(first.get(), 20, kNoTimeout);
  EXPECT_EQ(0, mc->Read(second.get(), 5, kNoTimeout));
  p2p->Feed("PPPPPPPPPPqqqqq");  // direct bytes arrive before the owed forward ones
  EXPECT_EQ(0u, handler.CountOf(NT::read_completed));
  forward->Feed("FFFFFFFFFF");
  EXPECT_EQ("FFFFFFFFFFPPPPPPPPPP", BufferText(first.get()));
  EXPECT_EQ("qqqqq", BufferText(second.get()));
}

TEST_F(MultiChannel, ExtraHandshakeBytesAreDroppedAndBadSizesRefused) {
  struct Row {
    uint32_t size;
    bool switches;
  };
  for (Row row : {Row{16, true}, Row{12 + 9000, true}, Row{8, false}, Row{70000, false}}) {
    SCOPED_TRACE(row.size);
    RecordingHandler h;
    CRefObj<CMultiChannelStream> s(new CMultiChannelStream(IBaseStream::accepted));
    s->Handler(&h);
    CRefObj<ScriptedStream> f(new ScriptedStream(IBaseStream::accepted, false));
    CRefObj<ScriptedStream> d(new ScriptedStream(IBaseStream::accepted, false));
    ASSERT_TRUE(s->BindForwardStream(f.get(), nullptr, nullptr));
    f->Connect();
    ASSERT_TRUE(s->BindP2PStream(d.get(), nullptr, nullptr));
    d->Connect();
    std::string extra(row.size > 12 && row.size < 65536 ? row.size - 12 : 0, 'x');
    d->Feed(Shake(row.size, 0, 0) + extra + "after");
    if (row.switches) {
      EXPECT_EQ(CMultiChannelStream::CONNECTED, s->State());
      CRefObj<IBuffer> in = g_pMemAlloctor->GetFreeBuffer(5);
      s->Read(in.get(), 5, kNoTimeout);
      EXPECT_EQ("after", BufferText(in.get())) << "the extra bytes were dropped";
    } else {
      // Closed here: the stream stays on the forward channel.
      EXPECT_TRUE(d->IsClosed());
      EXPECT_EQ(CMultiChannelStream::UNCONNECTED, s->State());
      EXPECT_FALSE(s->IsClosed());
      s->Write(TextBuffer("fwd").get(), 3, kNoTimeout);
      EXPECT_EQ("fwd", f->Written());
      EXPECT_EQ(0u, h.CountOf(NT::client_disconnect));
    }
    s->Disconnect(0);
    EXPECT_EQ(1u, h.CountOf(NT::client_disconnect));
    s->Handler(nullptr);
  }
}

TEST_F(MultiChannel, TheEndsOfChannels) {
  // Forward ends after the switch with nothing owed: the stream goes on.
  BindForward();
  BindP2P();
  Switch(0, 0);
  forward->Disconnect(0);
  EXPECT_EQ(0u, handler.CountOf(NT::client_disconnect));
  EXPECT_FALSE(mc->IsForwardOk());
  mc->Write(TextBuffer("still").get(), 5, kNoTimeout);
  EXPECT_EQ("still", P2PData());
  // The P2P channel ends: the last channel is gone, one report.
  p2p->Disconnect(0);
  EXPECT_EQ(1u, handler.CountOf(NT::client_disconnect));
  EXPECT_TRUE(mc->IsClosed());
  EXPECT_EQ(-1, mc->Write(TextBuffer("x").get(), 1, kNoTimeout));
}

TEST_F(MultiChannel, TheP2PChannelEndingAfterTheHandshakeEndsTheStream) {
  BindForward();
  BindP2P();
  Switch(0, 0);
  p2p->Disconnect(0);
  EXPECT_TRUE(forward->IsClosed()) << "no silent fall-back to the forward channel";
  EXPECT_EQ(1u, handler.CountOf(NT::client_disconnect));
}

TEST_F(MultiChannel, TheForwardChannelEndingWhileBytesAreOwedEndsTheStream) {
  BindForward();
  BindP2P();
  Switch(40, 0);
  forward->Disconnect(0);
  EXPECT_TRUE(p2p->IsClosed());
  EXPECT_EQ(1u, handler.CountOf(NT::client_disconnect));
}

TEST_F(MultiChannel, FurtherChannelsAreClosed) {
  BindForward();
  CRefObj<ScriptedStream> second(new ScriptedStream(IBaseStream::accepted, false));
  EXPECT_FALSE(mc->BindForwardStream(second.get(), nullptr, nullptr));
  EXPECT_TRUE(second->IsClosed());
  // A P2P channel binds once per stream, even after the first has gone
  // before its handshake.
  CRefObj<ScriptedStream> first_p2p(new ScriptedStream(IBaseStream::accepted, false));
  ASSERT_TRUE(mc->BindP2PStream(first_p2p.get(), nullptr, nullptr));
  first_p2p->Disconnect(0);
  CRefObj<ScriptedStream> later_p2p(new ScriptedStream(IBaseStream::accepted, false));
  EXPECT_FALSE(mc->BindP2PStream(later_p2p.get(), nullptr, nullptr));
  EXPECT_TRUE(later_p2p->IsClosed());
  EXPECT_EQ(0u, handler.CountOf(NT::client_disconnect));
  mc->Write(TextBuffer("ok").get(), 2, kNoTimeout);
  EXPECT_EQ("ok", forward->Written());
}

TEST(MultiChannelOwed, DifferencesAcrossTheWrap) {
  struct Row {
    uint32_t peer, before, after;
    int32_t owed;
  };
  const Row rows[] = {
      {100, 0, 0, 100},
      {100, 100, 0, 0},
      {100, 60, 40, 0},
      {50, 80, 0, -30},
      {20, 0xFFFFFFF0u, 0, 36},   // the peer's total wrapped, this side's not yet
      {20, 0xFFFFFFF0u, 30, 6},   // this side's wraps during the owed part
      {0xFFFFFFF0u, 10, 0, -26},  // this side wrapped past the peer
      {0x80000000u, 0x7FFFFFFFu, 0, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.owed, quorv::MultiChannelOwed(r.peer, r.before, r.after))
        << r.peer << " " << r.before << " " << r.after;
  }
}

}  // namespace
