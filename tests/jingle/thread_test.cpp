// Started threads: posts from many threads, Stop and restart, Clear from
// another thread, and a started thread woken by the test clock.
#include "jingle/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace {

using talk_base::Message;
using talk_base::Thread;
using talk_base::TypedMessageData;

// Collects messages handled on another thread; tests wait on it with a bound.
class Collector : public talk_base::MessageHandler {
 public:
  // Runs on the target thread while the test thread reads the same vectors, so every access takes
  // the mutex, and each message wakes any waiter to recheck the count.
  void OnMessage(Message* msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(msg->message_id);
    // Data, when present, is taken to be TypedMessageData<int>; a message without data adds an id
    // but no value, so ids_ and values_ line up only when every message carries data.
    if (msg->pdata) values_.push_back(static_cast<TypedMessageData<int>*>(msg->pdata.get())->data());
    threads_.push_back(Thread::Current());
    cv_.notify_all();
  }

  bool WaitFor(size_t count, int timeout_ms = 30000) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if fewer than count messages arrived within the bound, so a lost message fails
    // the test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return ids_.size() >= count; });
  }

  // Each accessor returns a copy taken under the lock.
  std::vector<uint32_t> ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  std::vector<int> values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  std::vector<Thread*> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> ids_;
  std::vector<int> values_;
  std::vector<Thread*> threads_;
};

TEST(ThreadTest, PostsFromManyThreadsAllArriveInEachPostersOrder) {
  Collector collector;
  Thread thread;
  thread.SetName("PostTarget");
  ASSERT_TRUE(thread.Start());

  // 4 posters times 2000 gives 8000 messages; the id is the poster's index and the data is its
  // sequence number.
  constexpr int kPosters = 4, kEach = 2000;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        thread.Post(&collector, static_cast<uint32_t>(p), std::make_unique<TypedMessageData<int>>(i));
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(collector.WaitFor(kPosters * kEach));
  thread.Stop();

  std::vector<uint32_t> ids = collector.ids();
  std::vector<int> values = collector.values();
  // A missing key reads as 0, so for each poster the values must run 0, 1, 2, and so on; this
  // checks order within one poster, not across posters.
  std::map<uint32_t, int> next;
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(values[i], next[ids[i]]) << "poster " << ids[i] << " out of order";
    ++next[ids[i]];
  }
  // Every message must have been handled with the started thread as Thread::Current().
  for (Thread* t : collector.threads()) ASSERT_EQ(t, &thread);
}

TEST(ThreadTest, StopsAndStartsAgainKeepingWhatWasPostedMeanwhile) {
  Collector collector;
  Thread thread;
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.Start()) << "second Start of a running thread";
  thread.Post(&collector, 1);
  ASSERT_TRUE(collector.WaitFor(1));
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());

  // A message posted while stopped stays queued and is delivered after the next Start, giving ids
  // 1 then 2.
  thread.Post(&collector, 2);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(collector.WaitFor(2));
  thread.Stop();
  EXPECT_EQ(collector.ids(), (std::vector<uint32_t>{1, 2}));
}

// Stops its own thread from inside a message: must not join itself.
class SelfStopper : public talk_base::MessageHandler {
 public:
  explicit SelfStopper(Thread* t) : thread_(t) {}
  // Calling Stop from the thread's own handler must end the loop without the thread waiting on
  // itself.
  void OnMessage(Message*) override { thread_->Stop(); }
  Thread* thread_;
};

TEST(ThreadTest, StopFromItsOwnThreadEndsTheLoop) {
  Thread thread;
  SelfStopper stopper(&thread);
  ASSERT_TRUE(thread.Start());
  thread.Post(&stopper);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (thread.IsRunning() && std::chrono::steady_clock::now() < deadline) Thread::SleepMs(1);
  EXPECT_FALSE(thread.IsRunning());
  thread.Stop();  // joins the ended thread
}

TEST(ThreadTest, ClearFromAnotherThreadCancelsADueTimer) {
  quorv::test::FakeClock clock;
  Collector collector;
  Thread thread;
  ASSERT_TRUE(thread.Start());
  thread.PostDelayed(15000, &collector, 1);
  thread.PostDelayed(15000, &collector, 2);
  // Clear is called from the test thread before the clock moves, so only message 2 becomes due at
  // 15000; posting 3 afterwards and expecting {2, 3} shows that 1 never arrives.
  thread.Clear(&collector, 1);
  clock.Advance(15000);
  ASSERT_TRUE(collector.WaitFor(1));
  thread.Post(&collector, 3);
  ASSERT_TRUE(collector.WaitFor(2));
  thread.Stop();
  EXPECT_EQ(collector.ids(), (std::vector<uint32_t>{2, 3}));
}

TEST(ThreadTest, AdvancingTheTestClockWakesAWaitingThread) {
  quorv::test::FakeClock clock;
  Collector collector;
  Thread thread;
  ASSERT_TRUE(thread.Start());
  thread.PostDelayed(60000, &collector, 9);
  // The thread now sleeps for "a minute"; moving the clock must wake it.
  Thread::SleepMs(20);
  clock.Advance(60000);
  EXPECT_TRUE(collector.WaitFor(1));
  thread.Stop();
}

TEST(ThreadTest, WrapCurrentNamesTheCallingThreadUntilUnwrapped) {
  // The test thread must not already be wrapped; WrapCurrent succeeds once, and a second Thread
  // cannot wrap it while the first does.
  ASSERT_EQ(Thread::Current(), nullptr);
  {
    Thread wrapped;
    EXPECT_TRUE(wrapped.WrapCurrent());
    EXPECT_TRUE(wrapped.IsCurrent());
    Thread other;
    EXPECT_FALSE(other.WrapCurrent()) << "the calling thread is already wrapped";
  }
  EXPECT_EQ(Thread::Current(), nullptr) << "the destructor unwraps";
}

}  // namespace
