// The multiplexer over a scripted carrier: frames fed in, frames written out,
// notifications seen by each tunnel's handler.
#include "core/mux/multiplex_handler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/base/tick.h"
#include "core/mux/multiplex_header.h"
#include "core/stream/stream_decorator.h"
#include "support/log_capture.h"
#include "support/scripted_stream.h"
#include "support/wire_bytes.h"

namespace {

using quorv::test::BufferText;
using quorv::test::MultiplexFrame;
using quorv::test::Notice;
using quorv::test::RecordingHandler;
using quorv::test::ScriptedStream;
using quorv::test::TextBuffer;

constexpr uint16_t kOpen = 1;
constexpr uint16_t kClose = 2;
constexpr uint16_t kData = 3;

struct Parsed {
  uint16_t flag, dst, src;
  std::string body;
  bool operator==(const Parsed& o) const { return flag == o.flag && dst == o.dst && src == o.src && body == o.body; }
};

std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  return os << "{flag " << p.flag << " dst " << p.dst << " src " << p.src << " body '" << p.body << "'}";
}

std::vector<Parsed> Frames(const std::string& bytes) {
  std::vector<Parsed> out;
  size_t pos = 0;
  while (pos + 12 <= bytes.size()) {
    _MULTIPLEX_HEADER h;
    std::memcpy(&h, bytes.data() + pos, 12);
    EXPECT_EQ(h.header_length, 12u);
    out.push_back({h.flag, h.dst_id, h.src_id, bytes.substr(pos + 12, h.length)});
    pos += 12 + h.length;
  }
  EXPECT_EQ(pos, bytes.size());
  return out;
}

// Records the hooks in order, with the frames written before each.
class TestMux : public CMultiplexHandler {
 public:
  explicit TestMux(IBaseStream& carrier) : CMultiplexHandler(carrier) {}
  std::vector<std::string> hooks;
  std::string written_at_accept;
  std::function<void(IBaseStream*)> on_accept;

 protected:
  bool OnAccept(IBaseStream* t) override {
    hooks.push_back("accept");
    written_at_accept = static_cast<ScriptedStream&>(Carrier()).Written();
    if (on_accept) on_accept(t);
    return true;
  }
  bool OnConnect() override {
    hooks.push_back("carrier-connect");
    return true;
  }
  bool OnDisconnect() override {
    hooks.push_back("carrier-disconnect");
    return true;
  }
  bool OnConnect(IBaseStream*) override {
    hooks.push_back("connect");
    return true;
  }
  bool OnDisconnect(IBaseStream*) override {
    hooks.push_back("disconnect");
    return true;
  }
};

class MultiplexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    carrier = new ScriptedStream(IBaseStream::connecting, false);
    mux = StreamDecorator<TestMux>(carrier.get());
    ASSERT_NE(mux, nullptr);
  }

  // Opens a tunnel from this end with a recording handler installed first.
  CRefObj<IBaseStream> Open(RecordingHandler& handler) {
    struct Hook : IBaseStream::IInitHook {
      RecordingHandler* h;
      void OnInitialize(IBaseStream* s) override { s->Handler(h); }
    } hook;
    hook.h = &handler;
    IBaseStream* raw = nullptr;
    EXPECT_TRUE(mux->Connect(&raw, &hook));
    CRefObj<IBaseStream> tunnel(raw);
    raw->Release();
    return tunnel;
  }

  CRefObj<IBaseStream> AcceptOne(RecordingHandler& handler) {
    IBaseStream* raw = nullptr;
    EXPECT_TRUE(mux->Accept(&raw, nullptr));
    CRefObj<IBaseStream> tunnel(raw);
    raw->Release();
    tunnel->Handler(&handler);
    return tunnel;
  }

  std::vector<Parsed> TakeWritten() {
    std::string all = carrier->Written();
    std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return Frames(fresh);
  }

  CRefObj<ScriptedStream> carrier;
  TestMux* mux = nullptr;

 private:
  size_t seen_ = 0;
};

std::vector<IBaseStream::NotifyType> Codes(const RecordingHandler& h) { return h.Codes(); }

TEST_F(MultiplexTest, OpenRequestsGoOutWhenTheCarrierConnectsThenAtOnce) {
  RecordingHandler a, b, c;
  auto ta = Open(a);
  auto tb = Open(b);
  EXPECT_EQ(mux->StreamCount(), 2u);
  EXPECT_TRUE(TakeWritten().empty());
  EXPECT_FALSE(ta->IsConnect());

  carrier->Connect();
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kOpen, 0, 1, ""}, {kOpen, 0, 2, ""}}));
  EXPECT_EQ(mux->hooks, std::vector<std::string>{"carrier-connect"});
  auto tc = Open(c);
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kOpen, 0, 3, ""}}));
  EXPECT_EQ(ta->GetStreamType(), IBaseStream::connecting);

  // The peer answers tunnel 2 with its id 40: only that tunnel connects.
  carrier->Feed(MultiplexFrame(kOpen, 2, 40));
  EXPECT_EQ(Codes(b), std::vector<IBaseStream::NotifyType>{IBaseStream::client_connect});
  EXPECT_TRUE(a.Codes().empty());
  EXPECT_TRUE(tb->IsConnect());
  EXPECT_TRUE(tb->HadConnected());

  // An answer for a tunnel not filed here is refused with a close.
  carrier->Feed(MultiplexFrame(kOpen, 9, 41));
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kClose, 41, 0, ""}}));
}

TEST_F(MultiplexTest, DataFlowsBothWaysWithCompletionsForTheCallersBuffers) {
  RecordingHandler h;
  carrier->Connect();
  auto t = Open(h);
  carrier->Feed(MultiplexFrame(kOpen, 1, 7));
  TakeWritten();

  // Writing: one frame per buffer, -1 as the answer, completion for the caller's buffer.
  CRefObj<IBuffer> out = TextBuffer("hello world");
  EXPECT_EQ(t->Write(out.get(), 5, kInfiniteMs), -1);
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kData, 7, 1, "hello"}}));
  ASSERT_TRUE(h.WaitFor(IBaseStream::write_completed));
  auto notes = h.Notices();
  EXPECT_EQ(notes.back().buffer, out.get());
  EXPECT_EQ(notes.back().count, 5u);

  // A gather write: one frame, each buffer reported on its own.
  CRefObj<IBuffer> g1 = TextBuffer("abc"), g2 = TextBuffer("defgh");
  IBaseStream::_WRITE_BUF items[] = {{g1.get(), 3}, {g2.get(), 4}};
  h.Clear();
  EXPECT_EQ(t->Write(items, 2, kInfiniteMs), 1);
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kData, 7, 1, "abcdefg"}}));
  notes = h.Notices();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].buffer, g1.get());
  EXPECT_EQ(notes[0].count, 3u);
  EXPECT_EQ(notes[1].buffer, g2.get());
  EXPECT_EQ(notes[1].count, 4u);

  // Reading: a read that spans frames completes when its count is reached;
  // a frame with an empty body delivers nothing.
  h.Clear();
  EXPECT_EQ(t->Read(nullptr, 6, kInfiniteMs), 0);
  carrier->Feed(MultiplexFrame(kData, 1, 7, "abcd") + MultiplexFrame(kData, 1, 7, "") +
                MultiplexFrame(kData, 1, 7, "ef"));
  notes = h.Notices();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].code, IBaseStream::read_tranf);
  EXPECT_EQ(notes[0].count, 4u);
  EXPECT_EQ(notes[1].code, IBaseStream::read_tranf);
  EXPECT_EQ(notes[2].code, IBaseStream::read_completed);
  EXPECT_EQ(notes[2].data, "abcdef");
}

TEST_F(MultiplexTest, ASlowTunnelSuspendsTheCarrierAndPeeksLeaveBytes) {
  RecordingHandler a, b;
  carrier->Connect();
  auto ta = Open(a);
  auto tb = Open(b);
  carrier->Feed(MultiplexFrame(kOpen, 1, 11) + MultiplexFrame(kOpen, 2, 12));
  a.Clear();
  b.Clear();

  tb->Read(nullptr, 3, kInfiniteMs);
  ta->Read(nullptr, 4, kInfiniteMs);
  // 10 bytes for A, then 3 for B: A's read takes 4, the carrier then waits
  // for A, so B sees nothing yet.
  carrier->Feed(MultiplexFrame(kData, 1, 11, "0123456789") + MultiplexFrame(kData, 2, 12, "xyz"));
  ASSERT_EQ(a.CountOf(IBaseStream::read_completed), 1u);
  EXPECT_EQ(a.Notices().back().data, "0123");
  EXPECT_TRUE(b.Notices().empty());

  // A peek is served from the suspended frame and leaves the bytes.
  a.Clear();
  ta->Peek(nullptr, 2, kInfiniteMs);
  ASSERT_EQ(a.CountOf(IBaseStream::peek_tranf), 1u);
  EXPECT_EQ(a.Notices().back().data, "45");
  EXPECT_TRUE(b.Notices().empty());

  // The next read gets the remaining 6 bytes; then B's frame flows.
  a.Clear();
  ta->Read(nullptr, 6, kInfiniteMs);
  ASSERT_EQ(a.CountOf(IBaseStream::read_completed), 1u);
  EXPECT_EQ(a.Notices().back().data, "456789");
  ASSERT_EQ(b.CountOf(IBaseStream::read_completed), 1u);
  EXPECT_EQ(b.Notices().back().data, "xyz");
}

TEST_F(MultiplexTest, ClosingASuspendedTunnelDiscardsTheRestOfItsFrame) {
  RecordingHandler a, b;
  carrier->Connect();
  auto ta = Open(a);
  auto tb = Open(b);
  carrier->Feed(MultiplexFrame(kOpen, 1, 11) + MultiplexFrame(kOpen, 2, 12));
  TakeWritten();
  b.Clear();
  tb->Read(nullptr, 2, kInfiniteMs);
  carrier->Feed(MultiplexFrame(kData, 1, 11, std::string(5000, 'a')) + MultiplexFrame(kData, 2, 12, "ok"));
  EXPECT_TRUE(b.Notices().empty());

  EXPECT_TRUE(ta->Disconnect(0));
  EXPECT_TRUE(ta->Disconnect(0));  // nothing more
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kClose, 11, 0, ""}}));
  EXPECT_EQ(a.CountOf(IBaseStream::client_disconnect), 1u);
  ASSERT_TRUE(b.WaitFor(IBaseStream::read_completed));
  EXPECT_EQ(b.Notices().back().data, "ok");

  // The peer closes B: no reply, B is closed.
  carrier->Feed(MultiplexFrame(kClose, 2, 0));
  EXPECT_EQ(b.CountOf(IBaseStream::client_disconnect), 1u);
  EXPECT_TRUE(tb->IsClosed());
  EXPECT_TRUE(TakeWritten().empty());
  EXPECT_EQ(mux->StreamCount(), 0u);
  EXPECT_EQ(tb->Write(TextBuffer("x").get(), 1, kInfiniteMs), -1);
  EXPECT_TRUE(TakeWritten().empty());
}

TEST_F(MultiplexTest, AcceptBindsTheOldestPendingTunnelAndAnswersFirst) {
  carrier->Connect();
  // No accept pending: the request is refused.
  carrier->Feed(MultiplexFrame(kOpen, 0, 30));
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kClose, 30, 0, ""}}));

  RecordingHandler first, second;
  auto t1 = AcceptOne(first);
  auto t2 = AcceptOne(second);
  EXPECT_EQ(t1->GetStreamType(), IBaseStream::accepted);
  EXPECT_EQ(mux->StreamCount(), 0u);  // pending accepts are not registered
  mux->hooks.clear();

  carrier->Feed(MultiplexFrame(kOpen, 0, 31));
  EXPECT_EQ(Frames(mux->written_at_accept).back(), (Parsed{kOpen, 31, 1, ""}));
  EXPECT_EQ(mux->hooks, (std::vector<std::string>{"accept", "connect"}));
  EXPECT_EQ(Codes(first), std::vector<IBaseStream::NotifyType>{IBaseStream::client_connect});
  EXPECT_TRUE(second.Codes().empty());
  EXPECT_EQ(mux->StreamCount(), 1u);
  TakeWritten();

  // Open and close frames that carry a body have it discarded.
  first.Clear();
  t1->Read(nullptr, 2, kInfiniteMs);
  carrier->Feed(MultiplexFrame(kClose, 77, 0, "junk") + MultiplexFrame(kOpen, 0, 32, "junk!") +
                MultiplexFrame(kData, 1, 31, "hi"));
  EXPECT_EQ(first.Notices().back().data, "hi");
  EXPECT_EQ(Codes(second), std::vector<IBaseStream::NotifyType>{IBaseStream::client_connect});
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kOpen, 32, 2, ""}}));

  // Data for a tunnel not filed here: a close goes back, the body is dropped.
  carrier->Feed(MultiplexFrame(kData, 99, 55, "lost") + MultiplexFrame(kData, 1, 31, ""));
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kClose, 55, 0, ""}}));
}

// A peer that answers a tunnel again must not re-bind it: the repeat is
// dropped (logged once per tunnel), the first peer id stays and the tunnel's
// handler hears client_connect once. An answer for an unknown tunnel is still
// refused with a close.
TEST_F(MultiplexTest, ARepeatedOpenAnswerIsDroppedForConnectedAndAcceptedTunnels) {
  quorv::test::LogCapture log;
  carrier->Connect();
  RecordingHandler opened, accepted;
  auto mine = Open(opened);
  auto theirs = AcceptOne(accepted);
  carrier->Feed(MultiplexFrame(kOpen, 1, 2));   // answers our tunnel 1
  carrier->Feed(MultiplexFrame(kOpen, 0, 31));  // binds the pending tunnel 2
  TakeWritten();
  mux->hooks.clear();

  struct Case {
    const char* name;
    CRefObj<IBaseStream>& tunnel;
    RecordingHandler& handler;
    uint16_t own, peer;
  } cases[] = {
      {"connected by an answer", mine, opened, 1, 2},
      {"accepted", theirs, accepted, 2, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "[multiplex] repeated open answer for tunnel " + std::to_string(c.own) + " dropped";
    carrier->Feed(MultiplexFrame(kOpen, c.own, 3));
    carrier->Feed(MultiplexFrame(kOpen, c.own, 4));
    EXPECT_EQ(static_cast<CMultiplexLogicStream*>(c.tunnel.get())->PeerId(), c.peer);
    EXPECT_EQ(Codes(c.handler), std::vector<IBaseStream::NotifyType>{IBaseStream::client_connect});
    EXPECT_TRUE(c.tunnel->IsConnect());
    EXPECT_EQ(log.Count(line), 1);
  }
  EXPECT_TRUE(TakeWritten().empty());
  EXPECT_TRUE(mux->hooks.empty());

  // Data still flows to the first peer id.
  EXPECT_EQ(mine->Write(TextBuffer("x").get(), 1, kInfiniteMs), -1);
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kData, 2, 1, "x"}}));

  carrier->Feed(MultiplexFrame(kOpen, 9, 5));
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kClose, 5, 0, ""}}));
}

TEST_F(MultiplexTest, ATunnelClosedWhilePendingLeavesThePendingAccepts) {
  carrier->Connect();
  RecordingHandler closed, open;
  auto t1 = AcceptOne(closed);
  auto t2 = AcceptOne(open);
  EXPECT_TRUE(t1->Disconnect(0));
  EXPECT_EQ(Codes(closed), std::vector<IBaseStream::NotifyType>{IBaseStream::client_disconnect});
  EXPECT_TRUE(TakeWritten().empty());

  // The next open request binds the still-waiting tunnel, not the closed one.
  carrier->Feed(MultiplexFrame(kOpen, 0, 50));
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kOpen, 50, 2, ""}}));
  EXPECT_EQ(Codes(open), std::vector<IBaseStream::NotifyType>{IBaseStream::client_connect});
  EXPECT_EQ(closed.Codes().size(), 1u);
  EXPECT_FALSE(t1->IsConnect());

  // And nothing brings it back.
  carrier->Feed(MultiplexFrame(kOpen, 0, 51));
  EXPECT_EQ(TakeWritten(), (std::vector<Parsed>{{kClose, 51, 0, ""}}));
  EXPECT_EQ(closed.Codes().size(), 1u);
}

TEST_F(MultiplexTest, UnknownFlagDisconnectsTheCarrierAndClosesEveryTunnelInOrder) {
  carrier->Connect();
  std::vector<std::string> order;
  RecordingHandler h3, h1, pending;
  h1.on_notice = [&](IBaseStream*, IBaseStream::NotifyType c, IBuffer*, unsigned long) {
    if (c == IBaseStream::client_disconnect) order.push_back("t1");
  };
  h3.on_notice = [&](IBaseStream*, IBaseStream::NotifyType c, IBuffer*, unsigned long) {
    if (c == IBaseStream::client_disconnect) order.push_back("t2");
  };
  pending.on_notice = [&](IBaseStream*, IBaseStream::NotifyType c, IBuffer*, unsigned long) {
    if (c == IBaseStream::client_disconnect) order.push_back("pending");
  };
  auto t1 = Open(h1);
  auto t2 = Open(h3);
  auto tp = AcceptOne(pending);
  mux->hooks.clear();

  testing::internal::CaptureStdout();
  carrier->Feed(MultiplexFrame(4, 1, 2));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("unknown MULTIPLEX_HEADER::flag 0x4"), std::string::npos);
  EXPECT_TRUE(carrier->IsClosed());
  EXPECT_EQ(order, (std::vector<std::string>{"t1", "t2", "pending"}));
  EXPECT_EQ(mux->hooks, (std::vector<std::string>{"disconnect", "disconnect", "disconnect", "carrier-disconnect"}));
  EXPECT_EQ(mux->StreamCount(), 0u);
}

// A handler whose end is seen: it lives exactly as long as its tunnel.
class EndSeen : public IBaseStream::IBaseHandler {
 public:
  EndSeen(IBaseStream&, bool* ended) : m_ended(ended) {}
  ~EndSeen() override { *m_ended = true; }
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType, IBuffer*, unsigned long) override { return true; }

 private:
  bool* m_ended;
};

// A closed carrier takes no new tunnel, and a refused one is neither handed
// out nor kept: it ends with what its initialisation put on it, and holds
// its carrier no more.
TEST_F(MultiplexTest, ARefusedTunnelIsNotHandedOutAndHoldsNothing) {
  carrier->Connect();
  carrier->Disconnect(0);
  ASSERT_TRUE(carrier->IsClosed());
  auto references = [&] {
    carrier->AddRef();
    return carrier->Release();
  };
  const long before = references();

  bool ended = false;
  struct Hook : IBaseStream::IInitHook {
    bool* ended;
    void OnInitialize(IBaseStream* tunnel) override { StreamDecorator<EndSeen>(tunnel, ended); }
  } hook;
  hook.ended = &ended;
  IBaseStream* raw = reinterpret_cast<IBaseStream*>(&hook);  // anything but null
  EXPECT_FALSE(mux->Connect(&raw, &hook));
  EXPECT_EQ(raw, nullptr);
  EXPECT_TRUE(ended) << "the refused tunnel is still alive";
  EXPECT_EQ(references(), before);
  if (raw) raw->Release();

  raw = reinterpret_cast<IBaseStream*>(&hook);
  EXPECT_FALSE(mux->Accept(&raw, nullptr));
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(references(), before);
  if (raw) raw->Release();
  EXPECT_EQ(mux->StreamCount(), 0u);
}

TEST_F(MultiplexTest, IdsWrapSkipIdsInUseAndRunOut) {
  std::vector<CRefObj<IBaseStream>> all;
  for (int i = 1; i <= 65535; ++i) {
    IBaseStream* raw = nullptr;
    ASSERT_TRUE(mux->Connect(&raw, nullptr));
    all.emplace_back(raw);
    raw->Release();
  }
  EXPECT_EQ(static_cast<CMultiplexLogicStream*>(all.back().get())->OwnId(), 65535u);
  EXPECT_EQ(mux->LastIndex(), 1u);  // wrapped; 0 is never offered

  // Every id is taken: no tunnel.
  IBaseStream* raw = nullptr;
  EXPECT_FALSE(mux->Connect(&raw, nullptr));
  EXPECT_EQ(raw, nullptr);
  if (raw) raw->Release();

  // A freed id is found past the ids still in use.
  all[100]->Disconnect(0);
  RecordingHandler h;
  auto again = Open(h);
  EXPECT_EQ(static_cast<CMultiplexLogicStream*>(again.get())->OwnId(), 101u);
  EXPECT_EQ(mux->StreamCount(), 65535u);
}

}  // namespace
