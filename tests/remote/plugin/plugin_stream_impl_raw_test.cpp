// The plugin raw stream over real socket streams on a running reactor: a
// plugin thread reads and writes through PluginStreamImplRaw (fed by the raw
// HTTP stream, its simplest concrete form) while the far end of a socket pair
// is a plain blocking descriptor.
#include "remote/plugin/plugin_stream_impl_raw.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/task_bind.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "remote/accept/raw_http_stream.h"
#include "support/scripted_stream.h"

namespace {

using namespace std::chrono_literals;

// Exposes the unread byte count, so a test can see a piece queued before
// sending the next, and counts the received pieces delivered on a watched
// thread (a plugin's).
class ProbedRawStream : public velk::CRawHttpStream {
 public:
  using velk::CRawHttpStream::CRawHttpStream;
  uint64_t Unread() { return UnreadBytes(); }
  void Watch(std::thread::id thread) { m_watched = thread; }
  int PiecesOnWatchedThread() const { return m_onWatched.load(); }

  using velk::CRawHttpStream::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override {
    if (code == IBaseStream::read_tranf && std::this_thread::get_id() == m_watched.load()) ++m_onWatched;
    return velk::CRawHttpStream::Handle(stream, code, buffer, count);
  }

 private:
  std::atomic<std::thread::id> m_watched{};
  std::atomic<int> m_onWatched{0};
};

bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Reads from a blocking descriptor until `n` bytes or the end.
std::string ReadFar(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    const ssize_t got = ::read(fd, buf, std::min(sizeof(buf), n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

void WriteFar(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One socket pair: the plugin side is a socket stream on the reactor with a
// raw stream as its handler, the far side a blocking descriptor.
struct Pair {
  explicit Pair(CReactor& reactor) {
    int sv[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    far = sv[1];
    sock = new CSockStream(&reactor, sv[0], IBaseStream::accepted, true);
    raw = StreamDecorator<ProbedRawStream>(sock.get());
    // Started on the reactor's thread, as an acceptor would.
    std::atomic<bool> started{false};
    reactor.SetTimer(ITaskBind([this, &started] {
                       raw->Handle(sock.get(), IBaseStream::client_connect, nullptr, 0);
                       started = true;
                     }),
                     0, true);
    EXPECT_TRUE(WaitUntil([&] { return started.load(); }));
  }
  ~Pair() {
    sock->Disconnect(0);
    if (far >= 0) ::close(far);
  }
  void CloseFar() {
    ::close(far);
    far = -1;
  }
  // Reads `n` bytes through the plugin stream while `flood` sends them to the
  // far end, then joins it; answers what was read (less when the stream
  // failed, after releasing the far end).
  std::string ReadFlood(size_t n, std::thread& flood) {
    std::string got;
    std::vector<char> piece(65536);
    unsigned long count = 0;
    raw->put_timeout(20000);
    while (got.size() < n) {
      if (raw->Read(piece.data(), piece.size(), &count, 0) != 0) break;
      got.append(piece.data(), count);
    }
    if (got.size() < n) ::shutdown(far, SHUT_RDWR);
    flood.join();
    return got;
  }

  int far = -1;
  CRefObj<CSockStream> sock;
  CRefObj<ProbedRawStream> raw;  // holds the decorator and with it the socket stream
};

class PluginRawStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reactor.Run(1)); }
  void TearDown() override { reactor.Stop(); }

  static unsigned long Write(IPluginStreamRaw* s, const std::string& bytes, unsigned long mode) {
    unsigned long n = 99;
    const unsigned long status = s->Write(bytes.data(), bytes.size(), &n, mode);
    EXPECT_EQ(status == 0 ? bytes.size() : 0u, n);
    return status;
  }

  CReactor reactor;
};

TEST_F(PluginRawStream, ASecondWriteWaitsForTheFirstsCompletion) {
  Pair p(reactor);
  // The far end does not read: a large first write cannot complete, yet it is
  // handed to the stream at once.
  const std::string big(8 << 20, 'b');
  EXPECT_EQ(0u, Write(p.raw.get(), big, quorv::kPluginWriteOrdinary));
  p.raw->put_timeout(100);
  EXPECT_EQ(quorv::kPluginStreamWriteFailed, Write(p.raw.get(), "lost", quorv::kPluginWriteOrdinary));
  EXPECT_EQ(quorv::kPluginStreamWriteFailed, Write(p.raw.get(), "lost", quorv::kPluginWriteNoAck));

  std::string got;
  std::thread reader([&] { got = ReadFar(p.far, big.size() + 5); });
  p.raw->put_timeout(0);  // no limit: waits for the first write to complete
  EXPECT_EQ(0u, Write(p.raw.get(), "after", quorv::kPluginWriteOrdinary));
  reader.join();
  ASSERT_EQ(big.size() + 5, got.size());
  EXPECT_EQ(big, got.substr(0, big.size()));
  EXPECT_EQ("after", got.substr(big.size()));
}

TEST_F(PluginRawStream, AReadAnswersWhatIsLeftOfTheOldestPiece) {
  Pair p(reactor);
  WriteFar(p.far, std::string(100, 'r'));
  ASSERT_TRUE(WaitUntil([&] { return p.raw->Unread() == 100; }));
  char buf[100];
  unsigned long n = 0;
  for (unsigned long want : {40ul, 40ul, 20ul}) {
    ASSERT_EQ(0u, p.raw->Read(buf, 40, &n, 0));
    EXPECT_EQ(want, n);
  }
  // Two pieces queued apart: one read never joins them.
  WriteFar(p.far, "0123456789");
  ASSERT_TRUE(WaitUntil([&] { return p.raw->Unread() == 10; }));
  WriteFar(p.far, "abcdefghij");
  ASSERT_TRUE(WaitUntil([&] { return p.raw->Unread() == 20; }));
  ASSERT_EQ(0u, p.raw->Read(buf, 100, &n, 0));
  EXPECT_EQ("0123456789", std::string(buf, n));
  ASSERT_EQ(0u, p.raw->Read(buf, 100, &n, 0));
  EXPECT_EQ("abcdefghij", std::string(buf, n));

  EXPECT_EQ(quorv::kPluginStreamNoDestination, p.raw->Read(nullptr, 10, &n, 0));
}

// Received pieces are queued in the deliverer's read buffers, which it reuses
// once the plugin has read them: a long stream read in uneven sizes comes out
// whole and in order.
TEST_F(PluginRawStream, ALongStreamReadsBackIntactWhileReadBuffersAreReused) {
  Pair p(reactor);
  constexpr size_t kBytes = 4 << 20;
  std::string sent(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) sent[i] = static_cast<char>((i * 7 + i / 4093) % 256);
  std::thread far([&] {
    size_t done = 0, step = 1;
    while (done < kBytes) {
      const size_t n = std::min(step, kBytes - done);
      WriteFar(p.far, sent.substr(done, n));
      done += n;
      step = step * 3 % 9001 + 1;
    }
  });
  p.raw->put_timeout(20000);
  std::string got;
  std::vector<char> buf(70000);
  unsigned long want = 1;
  while (got.size() < kBytes) {
    unsigned long n = 0;
    if (p.raw->Read(buf.data(), want, &n, 0) != 0 || n > want) break;
    got.append(buf.data(), n);
    want = want * 5 % 65537 + 1;
  }
  far.join();
  ASSERT_EQ(kBytes, got.size());
  EXPECT_TRUE(got == sent) << "bytes differ from "
                           << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
}

TEST_F(PluginRawStream, TimeOutsOfReads) {
  Pair p(reactor);
  char buf[16];
  unsigned long n = 7;
  // A time-out answers 1 and leaves the stream usable.
  p.raw->put_timeout(30);
  EXPECT_EQ(quorv::kPluginStreamNothingRead, p.raw->Read(buf, sizeof(buf), &n, 0));
  EXPECT_EQ(0u, n);
  WriteFar(p.far, "late");
  p.raw->put_timeout(0);
  ASSERT_EQ(0u, p.raw->Read(buf, sizeof(buf), &n, 0));
  EXPECT_EQ("late", std::string(buf, n));

  // Time-out 0 waits without limit: for data, then for the disconnect.
  std::atomic<unsigned long> first{99}, second{99};
  std::thread reader([&] {
    char b[16];
    unsigned long got = 0;
    first = p.raw->Read(b, sizeof(b), &got, 0);
    second = p.raw->Read(b, sizeof(b), &got, 0);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(99u, first.load()) << "still waiting";
  WriteFar(p.far, "x");
  ASSERT_TRUE(WaitUntil([&] { return first.load() != 99; }));
  EXPECT_EQ(0u, first.load());
  p.CloseFar();
  reader.join();
  EXPECT_EQ(quorv::kPluginStreamNothingRead, second.load()) << "released by the disconnect";
  EXPECT_TRUE(p.raw->IsClose());
  EXPECT_EQ(quorv::kPluginStreamReadClosed, p.raw->Read(buf, sizeof(buf), &n, 0));
  EXPECT_EQ(quorv::kPluginStreamWriteFailed, Write(p.raw.get(), "x", quorv::kPluginWriteOrdinary));
}

TEST_F(PluginRawStream, UnknownModeAndTheEmptyWrite) {
  Pair p(reactor);
  EXPECT_EQ(quorv::kPluginStreamBadMode, Write(p.raw.get(), "never", 7));
  EXPECT_EQ(0u, Write(p.raw.get(), "abc", quorv::kPluginWriteOrdinary));
  unsigned long n = 5;
  EXPECT_EQ(0u, p.raw->Write(nullptr, 0, &n, quorv::kPluginWriteOrdinary));
  EXPECT_EQ(0u, n);
  // The close comes after the queued bytes, then the far end sees the end.
  EXPECT_EQ("abc", ReadFar(p.far, 1000));
  EXPECT_TRUE(WaitUntil([&] { return p.raw->IsClose(); }));
}

TEST_F(PluginRawStream, ManyWritesWithoutWaitNeverStallTheReactor) {
  Pair p(reactor);
  constexpr int kWrites = 40000;
  std::string got;
  std::thread reader([&] { got = ReadFar(p.far, kWrites * 8 + 3); });
  for (int i = 0; i < kWrites; ++i) {
    char piece[9];
    std::snprintf(piece, sizeof(piece), "%08d", i);
    ASSERT_EQ(0u, Write(p.raw.get(), std::string(piece, 8), quorv::kPluginWriteNoWait)) << i;
  }
  // The reactor's thread delivered 40000 completions; it still runs tasks.
  std::atomic<bool> ran{false};
  reactor.SetTimer(ITaskBind([&] { ran = true; }), 0, true);
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(0u, Write(p.raw.get(), "END", quorv::kPluginWriteOrdinary));
  reader.join();
  ASSERT_EQ(static_cast<size_t>(kWrites) * 8 + 3, got.size());
  EXPECT_EQ("00000000", got.substr(0, 8));
  EXPECT_EQ("00039999", got.substr(static_cast<size_t>(kWrites - 1) * 8, 8));
  EXPECT_EQ("END", got.substr(static_cast<size_t>(kWrites) * 8));
}

// A plugin that falls behind holds its peer back instead of losing the
// stream: the raw stream stops reading once the read-ahead is unread (the
// flood, larger than the unread limit, stalls in the far end's sends), its
// reactor goes on serving other streams, and the plugin's reading resumes
// it until every byte has come through in order.
TEST_F(PluginRawStream, APluginThatFallsBehindHoldsItsPeerBackWithoutHarmingItsReactor) {
  Pair slow(reactor);
  Pair busy(reactor);
  constexpr size_t kFlood = quorv::kPluginMaxUnreadBytes + (8u << 20);
  std::string sent(kFlood, '\0');
  for (size_t i = 0; i < kFlood; ++i) sent[i] = static_cast<char>(i % 253);
  std::thread flood([&] { WriteFar(slow.far, sent); });
  EXPECT_TRUE(WaitUntil([&] { return slow.raw->Unread() >= quorv::kPluginReadAheadBytes; }));
  EXPECT_LT(slow.raw->Unread(), quorv::kPluginReadAheadBytes + velk::CRawHttpStream::kReadPiece);
  EXPECT_FALSE(slow.raw->IsClose());

  // The other stream of the same reactor goes on both ways.
  WriteFar(busy.far, "ping");
  char buf[8];
  unsigned long n = 0;
  busy.raw->put_timeout(10000);
  ASSERT_EQ(0u, busy.raw->Read(buf, sizeof(buf), &n, 0));
  EXPECT_EQ("ping", std::string(buf, n));
  EXPECT_EQ(0u, Write(busy.raw.get(), "pong", quorv::kPluginWriteOrdinary));
  EXPECT_EQ("pong", ReadFar(busy.far, 4));

  const std::string got = slow.ReadFlood(kFlood, flood);
  ASSERT_EQ(kFlood, got.size());
  EXPECT_TRUE(got == sent);
  EXPECT_FALSE(slow.raw->IsClose());
}

// With its reactor as the resume timer, a held stream reads on on the
// reactor's thread: the plugin's thread that takes it below half the
// read-ahead goes on taking bytes and never receives from the stream itself.
// Every byte still comes through in order across several holds.
TEST_F(PluginRawStream, AHeldStreamReadsOnOnItsReactorWhileThePluginTakesBytes) {
  Pair p(reactor);
  p.raw->ResumeOn(&reactor);
  p.raw->Watch(std::this_thread::get_id());
  constexpr size_t kFlood = 3 * quorv::kPluginReadAheadBytes;
  std::string sent(kFlood, '\0');
  for (size_t i = 0; i < kFlood; ++i) sent[i] = static_cast<char>(i % 251);
  std::thread flood([&] { WriteFar(p.far, sent); });
  ASSERT_TRUE(WaitUntil([&] { return p.raw->Unread() >= quorv::kPluginReadAheadBytes; }));

  const std::string got = p.ReadFlood(kFlood, flood);
  ASSERT_EQ(kFlood, got.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(0, p.raw->PiecesOnWatchedThread());
}

// Two writers on one stream: each ordinary write waits for the one before, so
// at most one is in flight, and no completion lets two writers pass.
TEST(PluginRawStreamScripted, OneOrdinaryWriteInFlightAmongSeveralWriters) {
  CRefObj<quorv::test::ScriptedStream> s(new quorv::test::ScriptedStream());
  CRefObj<velk::CRawHttpStream> raw(StreamDecorator<velk::CRawHttpStream>(s.get()));
  raw->OnConnect();
  s->BlockWrites(true);
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&, i] {
      unsigned long n = 0;
      const std::string text(1, static_cast<char>('a' + i));
      EXPECT_EQ(0u, raw->Write(text.data(), 1, &n, quorv::kPluginWriteOrdinary));
      ++done;
    });
  }
  // The first writer hands its byte over; the others wait for its completion.
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(1, done.load());
  s->Unblock();  // lets every write through from now on
  for (auto& t : writers) t.join();
  EXPECT_EQ(3u, s->Written().size());
  s->Disconnect(0);
}

// Write buffers are reused once the stream lets them go, never before: writes
// queued behind a stalled transport keep their own bytes, and the ordinary
// writes after them (through reused buffers, some larger, some smaller) carry
// theirs, in order.
TEST(PluginRawStreamScripted, WritesKeepTheirBytesWhileTheirBuffersAreReused) {
  CRefObj<quorv::test::ScriptedStream> s(new quorv::test::ScriptedStream());
  CRefObj<velk::CRawHttpStream> raw(StreamDecorator<velk::CRawHttpStream>(s.get()));
  raw->OnConnect();
  s->BlockWrites(true);
  std::string expected;
  unsigned long n = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string text(1500 - 100 * i, static_cast<char>('a' + i));
    ASSERT_EQ(0u, raw->Write(text.data(), text.size(), &n, quorv::kPluginWriteNoWait)) << i;
    expected += text;
  }
  s->Unblock();
  for (int i = 0; i < 12; ++i) {
    const std::string text(i % 2 ? 700 : 1600, static_cast<char>('A' + i));
    ASSERT_EQ(0u, raw->Write(text.data(), text.size(), &n, quorv::kPluginWriteOrdinary)) << i;
    expected += text;
  }
  ASSERT_TRUE(WaitUntil([&] { return s->Written().size() >= expected.size(); }));
  EXPECT_EQ(expected, s->Written());
  s->Disconnect(0);
}

// A stream whose write primitive, once armed, holds the writing thread until
// opened: a transport whose write waits for a lock another thread holds.
class GatedStream : public quorv::test::ScriptedStream {
 public:
  void Arm() {
    std::lock_guard<std::mutex> hold(m_gate);
    m_armed = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(m_gate);
      m_armed = false;
    }
    m_changed.notify_all();
  }
  // Waits until a writer is held inside the primitive.
  bool WaitHeld() {
    std::unique_lock<std::mutex> hold(m_gate);
    return m_changed.wait_for(hold, 20s, [&] { return m_held; });
  }

 protected:
  bool write(const char* src, long size, long& sent, long ms) override {
    {
      std::unique_lock<std::mutex> hold(m_gate);
      if (m_armed) {
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(hold, [&] { return !m_armed; });
      }
    }
    return ScriptedStream::write(src, size, sent, ms);
  }

 private:
  std::mutex m_gate;  // guards the two flags
  std::condition_variable m_changed;
  bool m_armed = false;
  bool m_held = false;
};

// The delivering thread holds the transport's lock while it answers without
// waiting (a keep-alive echo, say); a plugin writer inside the stream's Write
// waits for that lock. The answer must not wait for the plugin writer.
TEST(PluginRawStreamScripted, AWriteThatDoesNotWaitPassesAWriterHeldInsideTheStream) {
  CRefObj<GatedStream> s(new GatedStream());
  CRefObj<velk::CRawHttpStream> raw(StreamDecorator<velk::CRawHttpStream>(s.get()));
  raw->OnConnect();
  s->Arm();
  std::thread plugin([&] {
    unsigned long n = 0;
    EXPECT_EQ(0u, raw->Write("frame", 5, &n, quorv::kPluginWriteOrdinary));
  });
  ASSERT_TRUE(s->WaitHeld());
  std::atomic<bool> answered{false};
  std::thread delivering([&] {
    unsigned long n = 0;
    EXPECT_EQ(0u, raw->Write("echo", 4, &n, quorv::kPluginWriteNoWait));
    answered = true;
  });
  const bool passed = WaitUntil([&] { return answered.load(); }, 10000);
  s->Open();
  plugin.join();
  delivering.join();
  EXPECT_TRUE(passed) << "the answer waited for the plugin writer";
  // The held writer's loop sends the answer after its own bytes.
  EXPECT_EQ("frameecho", s->Written());
  s->Disconnect(0);
}

// A stream whose write primitive takes a lock of the transport, as the
// reliable-UDP stack's connection lock, under which that stack also delivers
// received messages.
class TransportLockedStream : public quorv::test::ScriptedStream {
 public:
  std::recursive_mutex transport;
  std::atomic<bool> writing{false};  // a write primitive holds or waits for `transport`

 protected:
  bool write(const char* src, long size, long& sent, long ms) override {
    writing = true;
    std::lock_guard<std::recursive_mutex> hold(transport);
    return ScriptedStream::write(src, size, sent, ms);
  }
};

// A message delivered under the transport's lock is answered (a keep-alive
// echo, then a close) while a plugin thread's write waits for that lock: the
// answer must not wait for the plugin thread, which waits for it. Both reach
// the stream behind the plugin's bytes, the close last.
TEST(PluginRawStreamScripted, AnAnswerUnderTheTransportsLockNeverWaitsForAPluginWriter) {
  CRefObj<TransportLockedStream> s(new TransportLockedStream());
  CRefObj<velk::CRawHttpStream> raw(StreamDecorator<velk::CRawHttpStream>(s.get()));
  raw->OnConnect();
  std::atomic<bool> delivering{false}, answered{false};
  std::thread transport([&] {
    std::lock_guard<std::recursive_mutex> hold(s->transport);
    delivering = true;
    WaitUntil([&] { return s->writing.load(); });
    unsigned long n = 0;
    raw->Write("echo", 4, &n, quorv::kPluginWriteNoWait);
    raw->Write(nullptr, 0, &n, quorv::kPluginWriteNoWait);
    answered = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return delivering.load(); }));
  std::thread plugin([&] {
    unsigned long n = 0;
    raw->Write("data", 4, &n, quorv::kPluginWriteNoWait);
  });
  if (!WaitUntil([&] { return answered.load(); }, 10000)) {
    // Deadlocked: the threads and what they use are left behind.
    transport.detach();
    plugin.detach();
    s.Detach();
    raw.Detach();
    FAIL() << "the answer waited for the plugin's write";
  }
  transport.join();
  plugin.join();
  EXPECT_EQ("dataecho", s->Written());
  EXPECT_TRUE(raw->IsClose());
}

}  // namespace
