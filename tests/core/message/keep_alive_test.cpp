// The passive keep-alive decorator over a scripted stream, with its
// time-out scaled down and a real reactor running the check.
#include "core/message/keep_alive_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/base/tick.h"
#include "core/message/msg_package.h"
#include "core/reactor/reactor.h"
#include "core/stream/stream_decorator.h"
#include "support/scripted_stream.h"

namespace {

using quorv::test::RecordingHandler;
using quorv::test::ScriptedStream;

// Records what the decorator asks of its timer.
class RecordingTimer : public ITimer {
 public:
  // Keeps only the latest task, records its period and once flag, counts calls, and always reports
  // success.
  bool SetTimer(ITask* task, unsigned long ms, bool once) override {
    m_task = task;
    last_ms = ms;
    last_once = once;
    ++sets;
    return true;
  }
  // Reports whether the task being killed is the one held; the held task is cleared either way.
  bool KillTimer(ITask* task) override {
    const bool had = m_task.get() == task;
    m_task = nullptr;
    ++kills;
    return had;
  }
  unsigned long last_ms = 0;
  bool last_once = true;
  int sets = 0, kills = 0;

 private:
  CRefObj<ITask> m_task;
};

// The keep-alive decorator wraps the scripted stream. The timer, time-out and optional message are
// set before Connect, and the RecordingHandler is installed as the next handler, so it receives
// every notification.
struct Chain {
  Chain(ITimer* timer, unsigned long ms, IBuffer* message) {
    stream = new ScriptedStream(IBaseStream::connecting, false);
    keep_alive = StreamDecorator<CPassiveKeepAliveHandler>(stream.get());
    keep_alive->SetTimer(timer, ms, message);
    keep_alive->Handler(&above);
  }
  CRefObj<ScriptedStream> stream;
  CPassiveKeepAliveHandler* keep_alive;
  RecordingHandler above;
};

TEST(KeepAlive, ChecksEveryTimeOutButAtLeastEveryFiveMinutes) {
  struct Case {
    unsigned long timeout_ms, check_ms;
  } cases[] = {{120000, 120000}, {600000, 300000}, {60001, 60001}, {1200004, 300000}};
  for (const auto& c : cases) {
    RecordingTimer timer;
    Chain chain(&timer, c.timeout_ms, nullptr);
    // No timer is set before Connect; afterwards exactly one repeating timer is set (once is
    // false).
    EXPECT_EQ(timer.sets, 0);
    chain.stream->Connect();
    EXPECT_EQ(timer.sets, 1);
    EXPECT_EQ(timer.last_ms, c.check_ms);
    EXPECT_FALSE(timer.last_once);
    // Notifications reach the next handler with the decorator as the stream.
    ASSERT_EQ(chain.above.Notices().size(), 1u);
    EXPECT_EQ(chain.above.Notices()[0].stream, static_cast<IBaseStream*>(chain.keep_alive));
    // Disconnect must kill that timer once.
    chain.stream->Disconnect(0);
    EXPECT_EQ(timer.kills, 1);
  }
}

// The keep-alive answer is a Velk head whose body is another zeroed head, 40 bytes in all, which
// is why written sizes are checked in multiples of 40.
CRefObj<IBuffer> KeepAliveMessage() {
  VelkMsgPackage<_VELK_MSG_HEAD> msg(g_pMemAlloctor.get(), 0x11111, 0, 0, quorv::kVelkMsgValue);
  return msg.Buffer();
}

// Uses a real CReactor as the timer, so the check runs on its own schedule against wall-clock
// ticks.
TEST(KeepAlive, AnswersTrafficAtMostOncePerQuarterAndDropsASilentStream) {
  constexpr unsigned long kTimeoutMs = 800;
  CReactor reactor;
  ASSERT_TRUE(reactor.Run(1));
  CRefObj<IBuffer> message = KeepAliveMessage();
  Chain chain(&reactor, kTimeoutMs, message.get());
  chain.stream->Connect();

  // Traffic for a while: answered, but at most once per quarter time-out.
  const uint64_t start = gettickcount();
  uint64_t last_feed = start;
  // Feeds "x" about every 20 ms for 1500 ms. Each round first issues a 1-byte read through the
  // decorator, so the fed byte completes a pending read.
  while (gettickcount() - start < 1500 && !chain.stream->IsClosed()) {
    chain.keep_alive->Read(nullptr, 1, kInfiniteMs);  // through the decorator
    chain.stream->Feed("x");
    last_feed = gettickcount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const uint64_t fed_for = last_feed - start;
  const std::string written = chain.stream->Written();
  ASSERT_EQ(written.size() % 40, 0u);
  const size_t answers = written.size() / 40;
  EXPECT_GE(answers, 1u);
  // The upper bound is one answer per quarter time-out (200 ms) of feeding, plus one. For example,
  // about 1500 ms of feeding allows at most 8 answers.
  EXPECT_LE(answers, fed_for / (kTimeoutMs / 4) + 1);
  EXPECT_EQ(written.substr(0, 40), std::string(message->GetPointer(), 40));

  // Silence: the check drops the stream, no sooner than a time-out after the
  // last bytes.
  ASSERT_TRUE(chain.above.WaitFor(IBaseStream::client_disconnect, 1, 10000));
  // The 2 ms slack absorbs the difference between the tick read here and the one taken at the last
  // feed.
  EXPECT_GE(gettickcount() - last_feed + 2, kTimeoutMs);
  EXPECT_EQ(chain.stream->Written().size(), written.size());  // silence is not answered
  reactor.Stop();
}

// With a null message, reads still pass through to the next handler and a silent stream is still
// dropped, but no bytes are ever written.
TEST(KeepAlive, WithoutAMessageNothingIsEverWritten) {
  CReactor reactor;
  ASSERT_TRUE(reactor.Run(1));
  Chain chain(&reactor, 200, nullptr);
  chain.stream->Connect();
  for (int i = 0; i < 20; ++i) {
    chain.keep_alive->Read(nullptr, 4, kInfiniteMs);
    chain.stream->Feed("ping");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(chain.above.CountOf(IBaseStream::read_tranf), 1u);
  ASSERT_TRUE(chain.above.WaitFor(IBaseStream::client_disconnect, 1, 10000));
  EXPECT_TRUE(chain.stream->Written().empty());
  reactor.Stop();
}

}  // namespace
