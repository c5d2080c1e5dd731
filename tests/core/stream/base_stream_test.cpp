/*
 * Exercises the base stream's request queue through a scripted stream whose primitive reads and
 * writes the tests control, with a recording handler that keeps every notice. Reads, peeks and
 * writes are queued when they cannot finish at once and are completed in order by the stream's
 * send and receive loops, which are driven by Feed, Unblock, SendRout and RecvRout. The tests
 * check the notice sequence each request produces, the close marker, time-outs, and the handling
 * of primitive failures. They also check requests made from inside notifications and races between
 * threads. The last tests cover the interface proxy's defaults, the reference counting of the
 * property list and the reentrant ownership token.
 */
#include "core/stream/base_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/tick.h"
#include "core/stream/stream_interface_proxy.h"
#include "support/scripted_stream.h"

namespace {

using quorv::test::BufferText;
using quorv::test::Notice;
using quorv::test::RecordingHandler;
using quorv::test::ScriptedStream;
using quorv::test::TextBuffer;
using NT = IBaseStream::NotifyType;

// A scripted stream with a recording handler installed.
struct Fixture {
  // The stream starts as a connecting stream, and the flag says whether it already counts as
  // connected; installing the handler here means every notice from the first request on is
  // recorded.
  Fixture(bool connected = true) : stream(new ScriptedStream(IBaseStream::connecting, connected)) {
    stream->Handler(&handler);
  }
  // Detaches the handler before the members go, so any later notice from the stream finds no
  // handler rather than one being destroyed.
  ~Fixture() { stream->Handler(nullptr); }
  // Declared before the stream, so it is destroyed after the fixture's stream reference is
  // released.
  RecordingHandler handler;
  CRefObj<ScriptedStream> stream;
};

// Turns a braced list of codes into a vector, so it compares directly with the handler's recorded
// codes.
std::vector<NT> Codes(std::initializer_list<NT> codes) { return codes; }

TEST(BaseStream, ReadPiecesAreReportedThenTheCompletion) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<NT> codes;
    std::vector<unsigned long> counts;
  } cases[] = {
      {"two pieces", {"hel", "lo"}, {NT::read_tranf, NT::read_tranf, NT::read_completed}, {3, 2, 5}},
      {"one piece", {"hello"}, {NT::read_tranf, NT::read_completed}, {5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // With nothing to read, the request is queued and 0 is returned. Each fed piece then gives a
    // read_tranf with its own size and one read_completed with the total, e.g. "hel" and "lo" give
    // 3, 2, then 5.
    EXPECT_EQ(0, f.stream->Read(nullptr, 5, kInfiniteMs)) << "nothing to read yet";
    for (const auto& p : c.pieces) f.stream->Feed(p);
    auto notices = f.handler.Notices();
    ASSERT_EQ(c.codes, f.handler.Codes());
    for (size_t i = 0; i < notices.size(); ++i) EXPECT_EQ(c.counts[i], notices[i].count);
    EXPECT_EQ("hello", notices.back().data);
  }
}

TEST(BaseStream, QueuedReadsCompleteInOrderWithTheirOwnBuffers) {
  Fixture f;
  CRefObj<IBuffer> first = TextBuffer("12345");  // already holds 5 bytes
  // The buffer already holds 5 bytes; growing it to 15 leaves room for the 10 bytes requested, and
  // the completion appends after the existing text.
  first->Realloc(15);
  CRefObj<IBuffer> second = TextBuffer("");
  second->Realloc(4);
  EXPECT_EQ(0, f.stream->Read(first, 10, kInfiniteMs));
  EXPECT_EQ(0, f.stream->Read(second, 4, kInfiniteMs));
  // 10 bytes go to the first read and 4 to the second, 14 in all, split by each read's requested
  // size in queue order.
  EXPECT_EQ(14, f.stream->Feed("abcdefghijWXYZ")) << "the feeding thread moved every byte";
  std::vector<Notice> done;
  for (const auto& n : f.handler.Notices())
    if (n.code == NT::read_completed) done.push_back(n);
  ASSERT_EQ(2u, done.size());
  EXPECT_EQ(first.get(), done[0].buffer);
  EXPECT_EQ(10u, done[0].count);
  EXPECT_EQ("12345abcdefghij", BufferText(first));
  EXPECT_EQ(second.get(), done[1].buffer);
  EXPECT_EQ("WXYZ", BufferText(second));
}

TEST(BaseStream, PeekCompletesWithWhatIsThereAndLeavesIt) {
  Fixture f;
  f.stream->ScriptRead("1234567");
  // Asked for 100, the peek completes with the 7 bytes present and only a peek_tranf, with no
  // completion; the bytes stay for the following read.
  EXPECT_EQ(7, f.stream->Peek(nullptr, 100, kInfiniteMs));
  EXPECT_EQ(7, f.stream->Read(nullptr, 7, kInfiniteMs));
  auto notices = f.handler.Notices();
  ASSERT_EQ(Codes({NT::peek_tranf, NT::read_tranf, NT::read_completed}), f.handler.Codes());
  EXPECT_EQ(7u, notices[0].count);
  EXPECT_EQ("1234567", notices[0].data);
  EXPECT_EQ("1234567", notices[2].data);
}

TEST(BaseStream, CloseMarkerClosesAfterTheQueuedWrites) {
  Fixture f;
  // Holding writes back keeps all three and the close marker in the queue, so the marker's order
  // relative to them can be observed.
  f.stream->BlockWrites(true);
  EXPECT_EQ(0, f.stream->Write("one", 3, kInfiniteMs));
  EXPECT_EQ(0, f.stream->Write("two", 3, kInfiniteMs));
  EXPECT_EQ(0, f.stream->Write("three", 5, kInfiniteMs));
  // A null buffer of length 0 is the close marker.
  EXPECT_EQ(0, f.stream->Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs));
  EXPECT_TRUE(f.stream->IsConnect()) << "the marker waits behind the writes";
  f.stream->Unblock();
  EXPECT_EQ("onetwothree", f.stream->Written());
  EXPECT_EQ(Codes({NT::write_tranf, NT::write_completed, NT::write_tranf, NT::write_completed, NT::write_tranf,
                   NT::write_completed, NT::client_disconnect}),
            f.handler.Codes());
  EXPECT_TRUE(f.stream->IsClosed());
  EXPECT_TRUE(f.stream->HadConnected());
  // Once closed, every request answers -1, and a second Disconnect reports false and adds no
  // further disconnect notice.
  EXPECT_EQ(-1, f.stream->Write("late", 4, kInfiniteMs)) << "a request on a closed stream";
  EXPECT_EQ(-1, f.stream->Read(nullptr, 1, kInfiniteMs));
  EXPECT_FALSE(f.stream->Disconnect(0));
  EXPECT_EQ(1u, f.handler.CountOf(NT::client_disconnect));
}

TEST(BaseStream, PartialWritesAndGatherWritesStayInOrder) {
  Fixture f;
  // The first primitive write takes only 2 bytes and the next would block, so Write returns 2.
  // Unblock then sends the rest: 3 of a, 2 of b and 1 of c, which makes 6.
  f.stream->ScriptWrite(2);
  f.stream->ScriptWriteWouldBlock();
  CRefObj<IBuffer> a = TextBuffer("abcde"), b = TextBuffer("fg"), c = TextBuffer("hij");
  IBaseStream::_WRITE_BUF items[] = {{a, 5}, {b, 2}, {c, 1}};
  EXPECT_EQ(2, f.stream->Write(items, 3, kInfiniteMs)) << "two bytes went out before it would block";
  EXPECT_EQ(6, f.stream->Unblock());
  EXPECT_EQ("abcdefgh", f.stream->Written());
  auto notices = f.handler.Notices();
  ASSERT_EQ(Codes({NT::write_tranf, NT::write_tranf, NT::write_completed, NT::write_tranf, NT::write_completed,
                   NT::write_tranf, NT::write_completed}),
            f.handler.Codes());
  EXPECT_EQ(2u, notices[0].count);
  EXPECT_EQ(3u, notices[1].count);
  EXPECT_EQ(5u, notices[2].count);
  // The third item asked for 1 byte of "hij", so its completion counts 1 and only "h" was written.
  EXPECT_EQ(1u, notices[6].count);
}

TEST(BaseStream, ConcurrentGatherWritesAreNotInterleaved) {
  Fixture f;
  f.stream->BlockWrites(true);
  auto writer = [&](char tag) {
    for (int i = 0; i < 200; ++i) {
      CRefObj<IBuffer> parts[3] = {TextBuffer(std::string(1, tag)), TextBuffer(std::string(1, tag)),
                                   TextBuffer(std::string(1, tag))};
      IBaseStream::_WRITE_BUF items[] = {{parts[0], 1}, {parts[1], 1}, {parts[2], 1}};
      // Each call is a gather write of three one-byte buffers carrying the same tag, so any
      // interleaving between threads would show as a mixed group of three.
      f.stream->Write(items, 3, kInfiniteMs);
    }
  };
  std::thread t1(writer, 'x'), t2(writer, 'y');
  std::thread unblocker([&] {
    // A third thread pushes the send loop while the writers are still queueing.
    for (int i = 0; i < 50; ++i) f.stream->SendRout(true);
  });
  t1.join();
  t2.join();
  unblocker.join();
  f.stream->Unblock();
  std::string out = f.stream->Written();
  ASSERT_EQ(1200u, out.size());
  // Every write is exactly 3 bytes, so groups start at multiples of 3, and 2 threads × 200 writes
  // × 3 bytes gives the 1200 checked above.
  for (size_t i = 0; i < out.size(); i += 3) EXPECT_EQ(std::string(3, out[i]), out.substr(i, 3)) << "at " << i;
}

TEST(BaseStream, PrimitiveFailuresDisconnectWithTheirErrno) {
  Fixture reader;
  reader.stream->ScriptReadFailure(ECONNRESET);
  // The read is only queued (0). The scripted ECONNRESET then disconnects the stream with that
  // errno as its code, and client_disconnect is the only notice.
  EXPECT_EQ(0, reader.stream->Read(nullptr, 4, kInfiniteMs));
  EXPECT_EQ(ECONNRESET, reader.stream->DisconnectCode());
  EXPECT_EQ(Codes({NT::client_disconnect}), reader.handler.Codes());

  Fixture writer;
  writer.stream->ScriptWriteFailure(EPIPE);
  EXPECT_EQ(0, writer.stream->Write("data", 4, kInfiniteMs));
  EXPECT_EQ(EPIPE, writer.stream->DisconnectCode());
  EXPECT_EQ(Codes({NT::client_disconnect}), writer.handler.Codes());
}

TEST(BaseStream, RequestsBeforeTheConnectionAreRefused) {
  // A stream that has not connected refuses reads, peeks and writes with -1 until Connect is
  // called, which produces client_connect.
  Fixture f(false);
  EXPECT_EQ(-1, f.stream->Read(nullptr, 4, kInfiniteMs));
  EXPECT_EQ(-1, f.stream->Peek(nullptr, 4, kInfiniteMs));
  EXPECT_EQ(-1, f.stream->Write("x", 1, kInfiniteMs));
  EXPECT_FALSE(f.stream->HadConnected());
  f.stream->Connect();
  EXPECT_EQ(0, f.stream->Read(nullptr, 0, kInfiniteMs)) << "a read of 0 bytes queues nothing";
  EXPECT_EQ(Codes({NT::client_connect}), f.handler.Codes());
  // Once connected, the one-byte write completes at once and returns its count.
  EXPECT_EQ(1, f.stream->Write("x", 1, kInfiniteMs));
}

TEST(BaseStream, TimeOutsOfRequests) {
  {
    SCOPED_TRACE("the I/O override replaces a request's own time-out, 0 included");
    Fixture f;
    // The override values replace the write's own time-out of 0. The deadline the write records is
    // therefore close to 1800000 ms, which the bounds allow for the time taken.
    f.stream->SetConnectTimeout(10000, 1800000, 1800000);
    f.stream->Write("x", 1, 0);
    EXPECT_GT(f.stream->LastWriteMs(), 1790000);
    EXPECT_LE(f.stream->LastWriteMs(), 1800000);
  }
  {
    SCOPED_TRACE("a read whose time runs out behind a longer one");
    Fixture f;
    EXPECT_EQ(0, f.stream->Read(nullptr, 3, kInfiniteMs));
    // The 50 ms read waits behind the unbounded one, and the 150 ms sleep lets its time run out
    // before any data arrives.
    EXPECT_EQ(0, f.stream->Read(nullptr, 3, 50));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int calls = f.stream->ReadCalls();
    f.stream->ScriptRead("abc");
    f.stream->ScriptRead("def");
    f.stream->RecvRout(true);
    EXPECT_EQ(calls + 1, f.stream->ReadCalls()) << "no byte of the late read is read";
    // Only "abc" is read, for the first request. The expired read then ends the connection with
    // code 0, and "def" is never fetched.
    EXPECT_EQ(Codes({NT::read_tranf, NT::read_completed, NT::client_disconnect}), f.handler.Codes());
    EXPECT_EQ(0, f.stream->DisconnectCode());
  }
}

TEST(BaseStream, TimeLeftForTheReactor) {
  unsigned long now = 0;
  {
    Fixture f;
    // A connected stream with nothing pending reports an unbounded wait whatever the tick.
    EXPECT_EQ(kInfiniteMs, f.stream->timeleft(now)) << "connected, nothing in progress";
    f.stream->Read(nullptr, 4, 1000);
    now = static_cast<unsigned long>(gettickcount());
    unsigned long left = f.stream->timeleft(now);
    EXPECT_LE(left, 1000u);
    EXPECT_GT(left, 0u);
    // The read's 1000 ms is counted from the tick taken just before, so time is left now and is
    // gone 1000 ms later.
    EXPECT_TRUE(f.stream->timeout(now + 1000));
  }
  {
    Fixture f(false);
    EXPECT_EQ(kInfiniteMs, f.stream->timeleft(now)) << "connecting without a connect time-out";
    f.stream->SetConnectTimeout(500, kInfiniteMs, kInfiniteMs);
    now = static_cast<unsigned long>(gettickcount());
    EXPECT_GT(f.stream->timeleft(now), 0u);
    EXPECT_FALSE(f.stream->timeout(now));
    EXPECT_TRUE(f.stream->timeout(now + 500));
  }
  {
    // Wrap-safe: a deadline past the 32-bit wrap of the tick.
    Fixture f(false);
    f.stream->SetConnectTimeout(100, kInfiniteMs, kInfiniteMs);
    now = static_cast<unsigned long>(gettickcount());
    EXPECT_FALSE(f.stream->timeout(now + 50));
    // Adding 0xFFFFFFFF + 1 is one whole turn of a 32-bit tick; past it, the 200 still lies beyond
    // the 100 ms deadline, so the test expects a time-out.
    EXPECT_TRUE(f.stream->timeout(now + 0xFFFFFFFFul + 1 + 200));
  }
}

TEST(BaseStream, ReadinessReportDuringWouldBlockMakesTheLoopTryAgain) {
  Fixture f;
  int reports = 0;
  // The hook runs while the read loop holds the busy word after a would-block. The readiness
  // report made inside it returns at once, and the test expects the running loop to retry and
  // still return 4 to the caller.
  f.stream->on_read_would_block = [&] {
    // Lands while this thread's loop still holds the busy word.
    if (reports++ == 0) {
      f.stream->ScriptRead("late");
      EXPECT_EQ(0, f.stream->RecvRout(true)) << "the report's call leaves at once";
    }
  };
  EXPECT_EQ(4, f.stream->Read(nullptr, 4, kInfiniteMs));
  EXPECT_EQ(Codes({NT::read_tranf, NT::read_completed}), f.handler.Codes());
}

TEST(BaseStream, RequestQueuedInsideANotificationIsCarriedOutByTheRunningLoop) {
  Fixture f;
  int reports = 0;
  f.stream->on_read_would_block = [&] {
    if (reports++ == 0) {
      f.stream->ScriptRead("firstsecond");
      f.stream->RecvRout(true);
    }
  };
  bool queued = false;
  f.handler.on_notice = [&](IBaseStream* s, NT code, IBuffer*, unsigned long) {
    if (code == NT::read_completed && !queued) {
      queued = true;
      // The nested read only queues and returns 0; the loop already running performs it, so the
      // outer Read returns 5 + 6 = 11 and four notices result.
      EXPECT_EQ(0, s->Read(nullptr, 6, kInfiniteMs)) << "nested requests only queue";
    }
  };
  EXPECT_EQ(11, f.stream->Read(nullptr, 5, kInfiniteMs));
  auto notices = f.handler.Notices();
  ASSERT_EQ(4u, notices.size());
  EXPECT_EQ("first", notices[1].data);
  EXPECT_EQ("second", notices[3].data);
}

TEST(BaseStream, ReadersAndFeedersOnManyThreadsLoseNothing) {
  // Chained reads from inside read_completed, with readiness reports from
  // two feeding threads racing the loop: every byte arrives once, in order
  // per feeder piece, and no read is left behind with data waiting.
  Fixture f;
  std::mutex lock;
  std::string got;
  f.handler.on_notice = [&](IBaseStream* s, NT code, IBuffer* buffer, unsigned long) {
    if (code != NT::read_completed) return;
    {
      std::lock_guard<std::mutex> g(lock);
      got += BufferText(buffer);
    }
    // Each completion queues the next read, so a read is always pending while the feeders race the
    // loop.
    s->Read(nullptr, 10, kInfiniteMs);
  };
  f.stream->Read(nullptr, 10, kInfiniteMs);
  auto feeder = [&](char tag) {
    for (int i = 0; i < 500; ++i) f.stream->Feed(std::string(10, tag));
  };
  std::thread a(feeder, 'a'), b(feeder, 'b');
  a.join();
  b.join();
  std::lock_guard<std::mutex> g(lock);
  // 2 feeders × 500 pieces × 10 bytes make 10000 bytes, half of them 'a'.
  ASSERT_EQ(10000u, got.size());
  EXPECT_EQ(5000, std::count(got.begin(), got.end(), 'a'));
}

TEST(BaseStream, ConcurrentDisconnectClosesOnce) {
  for (int round = 0; round < 200; ++round) {
    Fixture f;
    std::atomic<int> go{0}, wins{0};
    auto closer = [&] {
      ++go;
      // Spins until both threads are ready, so the two Disconnect calls start as close together as
      // possible.
      while (go.load() < 2) {
      }
      if (f.stream->Disconnect(0)) ++wins;
    };
    std::thread a(closer), b(closer);
    a.join();
    b.join();
    ASSERT_EQ(1, wins.load());
    ASSERT_EQ(1u, f.handler.CountOf(NT::client_disconnect));
  }
}

TEST(BaseStream, HandlerMayDropTheLastReference) {
  RecordingHandler handler;
  CRefObj<ScriptedStream> stream(new ScriptedStream());
  stream->Handler(&handler);
  ScriptedStream* raw = stream.get();
  handler.on_notice = [&](IBaseStream*, NT code, IBuffer*, unsigned long) {
    // Drops the test's only reference from inside the notice; the following calls go through the
    // raw pointer.
    if (code == NT::read_completed) stream = nullptr;  // the last outside reference
  };
  raw->Read(nullptr, 2, kInfiniteMs);
  raw->ScriptRead("ok");
  raw->RecvRout(true);  // the stream stays alive until its loop is left
  EXPECT_EQ(nullptr, stream.get());
  // Both notices arrive, read_tranf and read_completed, even though the reference was dropped
  // during the second.
  EXPECT_EQ(2u, handler.Notices().size());
}

TEST(StreamParts, ForwardersAnswerDefaultsWithoutParts) {
  struct Bare : CStreamInterfaceProxy {
    // The reference counts are fixed because the object lives on the stack.
    long AddRef() override { return 1; }
    long Release() override { return 1; }
  } bare;
  EXPECT_EQ(IBaseStream::untyped, bare.GetStreamType());
  EXPECT_STREQ("", bare.GetStreamName());
  EXPECT_STREQ("", bare.GetPeerName());
  EXPECT_EQ(0, bare.Read(nullptr, 1, kInfiniteMs));
  EXPECT_EQ(0, bare.Write(static_cast<IBuffer*>(nullptr), 0, kInfiniteMs));
  EXPECT_FALSE(bare.Disconnect(0));
  EXPECT_FALSE(bare.IsConnect());
  EXPECT_FALSE(bare.AddProperty(&bare));
  EXPECT_EQ(nullptr, bare.Handler());
  EXPECT_EQ(nullptr, bare.SetUserData(&bare));
  EXPECT_FALSE(bare.ChangeThreadSaftyImpl(nullptr));

  // A proxy over a stream answers the inner stream's parts.
  CRefObj<ScriptedStream> inner(new ScriptedStream(IBaseStream::accepted));
  struct Over : CStreamInterfaceProxy {
    using CStreamInterfaceProxy::CStreamInterfaceProxy;
    long AddRef() override { return 1; }
    long Release() override { return 1; }
  } over(inner.get());
  int tag = 0;
  over.SetUserData(&tag);
  // User data set through the proxy lands on the inner stream.
  EXPECT_EQ(&tag, inner->GetUserData());
  EXPECT_EQ(IBaseStream::accepted, over.GetStreamType());
  EXPECT_EQ(inner->ThreadSaftyImpl(), over.ThreadSaftyImpl());
  EXPECT_STREQ("", inner->GetStreamName());
}

TEST(StreamParts, PropertyListHoldsOneReferencePerEntry) {
  struct Item : IReference, CReference {
    long AddRef() override { return CReference::AddRef(); }
    long Release() override { return CReference::Release(); }
  };
  CRefObj<ScriptedStream> stream(new ScriptedStream());
  CRefObj<Item> item(new Item);
  EXPECT_FALSE(stream->AddProperty(nullptr));
  EXPECT_FALSE(stream->DelProperty(nullptr));
  EXPECT_TRUE(stream->AddProperty(item));
  EXPECT_TRUE(stream->AddProperty(item));
  item->AddRef();
  // An AddRef then Release pair reads the current count without changing it. Adding the same item
  // twice holds two references, making 3 with the test's own.
  EXPECT_EQ(3, item->Release()) << "ours and two entries";
  EXPECT_TRUE(stream->DelProperty(item));
  item->AddRef();
  EXPECT_EQ(2, item->Release()) << "one entry removed, one reference released";
  // Releasing the stream frees the remaining entry, leaving only the test's reference.
  stream = nullptr;  // the stream's teardown releases the rest
  item->AddRef();
  EXPECT_EQ(1, item->Release());
}

TEST(StreamParts, ThreadSaftyTokenIsReentrantPerOwner) {
  IThreadSaftyImpl token;
  EXPECT_TRUE(token.Monopolize(7));
  // The same owner may take the token again, and Relinquish returns the depth left: 1, then 0,
  // after which owner 8 may take it.
  EXPECT_TRUE(token.Monopolize(7));
  EXPECT_FALSE(token.Monopolize(8));
  EXPECT_EQ(7, token.Owner());
  EXPECT_EQ(1, token.Relinquish());
  EXPECT_EQ(0, token.Relinquish());
  EXPECT_TRUE(token.Monopolize(8));
  EXPECT_EQ(0, token.Relinquish());

  CRefObj<ScriptedStream> stream(new ScriptedStream());
  IThreadSaftyImpl other;
  // A null token is refused; a real one replaces the stream's token.
  EXPECT_FALSE(stream->ChangeThreadSaftyImpl(nullptr));
  EXPECT_TRUE(stream->ChangeThreadSaftyImpl(&other));
  EXPECT_EQ(&other, stream->ThreadSaftyImpl());
}

}  // namespace
