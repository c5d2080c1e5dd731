// The relay over two scripted streams.
#include "core/message/proxy_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/base/tick.h"
#include "core/reactor/reactor.h"
#include "core/stream/stream_decorator.h"
#include "support/scripted_stream.h"

namespace {

using quorv::test::ScriptedStream;
using quorv::test::TextBuffer;

struct Relay {
  Relay() {
    a = new ScriptedStream(IBaseStream::accepted, false);
    b = new ScriptedStream(IBaseStream::connecting, false);
    ha = StreamDecorator<CProxyHandler>(a.get());
    hb = StreamDecorator<CProxyHandler>(b.get());
    ha->Peer(hb);
    hb->Peer(ha);
  }
  ~Relay() {
    // Unwind the pair so that neither keeps the other alive.
    a->Disconnect(0);
    b->Disconnect(0);
  }
  CRefObj<ScriptedStream> a, b;
  CProxyHandler* ha;
  CProxyHandler* hb;
};

// Feeds `data` to a stream in pieces until the relay has taken it all.
void FeedAll(ScriptedStream& s, const std::string& data, size_t piece = 700) {
  for (size_t pos = 0; pos < data.size(); pos += piece) s.Feed(data.substr(pos, piece));
}

TEST(Relay, HeldBytesGoFirstAndTheirSideIsReadOnlyAfterTheyAreWritten) {
  Relay r;
  const std::string header(300, 'H');
  r.ha->HttpHeader(TextBuffer(header).get());
  r.b->BlockWrites(true);
  r.a->Connect();
  EXPECT_EQ(r.a->ReadCalls(), 0);  // the other side is not connected yet
  r.b->Connect();

  const std::string body = std::string(5000, 'x') + "end";
  r.a->ScriptRead(body);
  EXPECT_EQ(r.a->ReadCalls(), 0);  // nothing read from A before the header is out
  EXPECT_EQ(r.b->Written(), "");

  r.b->Unblock();
  EXPECT_EQ(r.b->Written(), header + body);
  // The other direction runs as well.
  FeedAll(*r.b, "reply");
  EXPECT_EQ(r.a->Written(), "reply");
}

TEST(Relay, ClosingEitherSideClosesTheOtherAfterItsQueuedWrites) {
  for (bool close_a : {true, false}) {
    SCOPED_TRACE(close_a);
    Relay r;
    r.a->Connect();
    r.b->Connect();
    ScriptedStream& from = close_a ? *r.a : *r.b;
    ScriptedStream& to = close_a ? *r.b : *r.a;
    to.BlockWrites(true);
    from.Feed(std::string(1024, 'q'));
    from.Disconnect(0);
    EXPECT_FALSE(to.IsClosed());  // its queued write goes out first
    to.Unblock();
    EXPECT_EQ(to.Written(), std::string(1024, 'q'));
    EXPECT_TRUE(to.IsClosed());
    EXPECT_FALSE(r.ha->Peer());
    EXPECT_FALSE(r.hb->Peer());
  }
}

TEST(Relay, BeginsOnlyWhenBothStreamsAreConnected) {
  Relay r;
  r.b->Connect();
  // A connect notice for A while A itself is not connected starts nothing.
  r.ha->Handle(r.a.get(), IBaseStream::client_connect, nullptr, 0);
  r.b->ScriptRead("early");
  EXPECT_EQ(r.b->ReadCalls(), 0);
  r.a->Connect();
  EXPECT_EQ(r.a->Written(), "early");
}

TEST(Relay, RatesFromBitRates) {
  struct Case {
    uint64_t bits;
    uint32_t period;
    uint64_t chunk;
  } cases[] = {
      {1000000, 125, 15625},      // 125000 B/s, 31 blocks, 8 steps
      {64000, 500, 4000},         // 8000 B/s, 2 blocks
      {3 * 4096 * 8, 250, 3072},  // 3 blocks: 4 steps
      {5 * 4096 * 8, 200, 4096},  // 5 blocks: 5 steps
      {1, 1000, 1},
      {0, 0, 0},  // no limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    CRefObj<rate> limit(new rate(c.bits, nullptr));
    EXPECT_EQ(limit->Period(), c.period);
    EXPECT_EQ(limit->Chunk(), c.chunk);
    EXPECT_EQ(limit->Unlimited(), c.bits == 0);
  }
}

TEST(Relay, ARateOfZeroMeansNoLimit) {
  Relay r;
  CRefObj<rate> none(new rate(0, nullptr));  // no timer: a limited relay would stall
  r.ha->Rate(none);
  r.hb->Rate(none);
  r.a->Connect();
  r.b->Connect();
  const std::string data(10 * 1024, 'z');
  FeedAll(*r.a, data, 1024);
  EXPECT_EQ(r.b->Written(), data);
}

TEST(Relay, ARateMovesOneChunkPerPeriod) {
  CReactor reactor;
  ASSERT_TRUE(reactor.Run(1));
  {
    Relay r;
    CRefObj<rate> limit(new rate(1000000, &reactor));  // 15625 bytes every 125 ms
    r.ha->Rate(limit);
    r.hb->Rate(limit);
    const std::string data(3 * 15625, 'r');
    r.a->ScriptRead(data);
    const uint64_t start = gettickcount();
    r.a->Connect();
    r.b->Connect();
    for (int i = 0; i < 500 && r.b->Written().size() < data.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r.a->Feed("");
    }
    EXPECT_EQ(r.b->Written(), data);
    EXPECT_GE(gettickcount() - start + 2, 2 * 125u);  // three chunks take at least two waits
  }
  reactor.Stop();
}

}  // namespace
