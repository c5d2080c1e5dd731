#include "core/base/base_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/base/mutex_lock.h"
#include "core/base/tick.h"
#include "core/base/timer.h"

namespace {

bool wait_until(const std::function<bool()>& done, int ms = 10000) {
  uint64_t start = gettickcount();
  while (!done()) {
    if (tick_expired(start, gettickcount(), static_cast<uint64_t>(ms))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Counter : public CBaseThread {
 public:
  explicit Counter(int stop_after = -1) : stop_after_(stop_after) {}
  bool ThreadLoop() override {
    int n = ++loops;
    if (self_stop) Stop();
    return stop_after_ < 0 || n < stop_after_;
  }
  void OnBegin() override { ++begins; }
  void OnExit() override { ++exits; }
  std::atomic<int> loops{0}, begins{0}, exits{0};
  std::atomic<bool> self_stop{false};

 private:
  int stop_after_;
};

TEST(BaseThread, RunLoopsUntilStop) {
  Counter t;
  EXPECT_TRUE(t.Stop());  // never ran: nothing happens
  ASSERT_TRUE(t.Run());
  EXPECT_TRUE(t.Run());  // already running
  ASSERT_TRUE(wait_until([&] { return t.loops > 3; }));
  EXPECT_TRUE(t.IsRunning());
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(1, t.begins.load());
  EXPECT_EQ(1, t.exits.load());
  // A stopped thread may start again.
  ASSERT_TRUE(t.Run());
  EXPECT_TRUE(t.Stop());
  EXPECT_EQ(2, t.begins.load());
}

TEST(BaseThread, LoopEndsWhenThreadLoopAnswersFalse) {
  Counter t(3);
  ASSERT_TRUE(t.Run());
  ASSERT_TRUE(wait_until([&] { return t.exits == 1; }));
  EXPECT_EQ(3, t.loops.load());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.Stop());
}

TEST(BaseThread, RunOnceRunsBodyOnce) {
  Counter t;
  ASSERT_TRUE(t.RunOnce());
  ASSERT_TRUE(wait_until([&] { return t.exits == 1; }));
  EXPECT_EQ(1, t.loops.load());
  // Let the detached thread leave its function before the object goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A run-once thread that frees itself when done, as connection threads do:
// the object must not be touched by RunOnce after the thread may have ended.
class SelfDeleting : public CBaseThread {
 public:
  explicit SelfDeleting(std::atomic<int>* done) : done_(done) {}
  bool ThreadLoop() override { return false; }
  void OnExit() override {
    std::atomic<int>* done = done_;
    delete this;
    ++*done;
  }

 private:
  std::atomic<int>* done_;
};

TEST(BaseThread, RunOnceThreadMayDeleteItselfAtOnce) {
  std::atomic<int> done{0};
  constexpr int kThreads = 200;
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE((new SelfDeleting(&done))->RunOnce());
  ASSERT_TRUE(wait_until([&] { return done == kThreads; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A Stop on the worker thread cannot join it: the thread stays the owner's to
// join, and no second thread starts on the object before that.
TEST(BaseThread, StopOnOwnThreadLeavesTheJoinToTheNextStop) {
  Counter t;
  t.self_stop = true;
  ASSERT_TRUE(t.Run());
  ASSERT_TRUE(wait_until([&] { return t.exits == 1; }));
  EXPECT_EQ(1, t.loops.load());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_FALSE(t.IsCurrentThread());
  EXPECT_TRUE(t.Run());   // not joined yet: still the first thread's
  EXPECT_TRUE(t.Stop());  // joins it
  EXPECT_EQ(1, t.begins.load());
  t.self_stop = false;
  ASSERT_TRUE(t.Run());
  ASSERT_TRUE(wait_until([&] { return t.begins == 2; }));
  EXPECT_TRUE(t.Stop());
  EXPECT_EQ(2, t.exits.load());
}

TEST(MutexLock, IsRecursive) {
  CMutexLock m("test");
  ASSERT_TRUE(m.Lock());
  ASSERT_TRUE(m.Lock());
  EXPECT_TRUE(m.Unlock());
  std::atomic<bool> got{false};
  std::thread other([&] {
    std::lock_guard<CMutexLock> g(m);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(got.load());  // still held once
  EXPECT_TRUE(m.Unlock());
  other.join();
  EXPECT_TRUE(got.load());
}

TEST(MutexLock, LockUntilGivesUpAtTheDeadlineAndAdmitsTheHolder) {
  CMutexLock m("test");
  ASSERT_TRUE(m.Lock());
  EXPECT_TRUE(m.LockUntil(0));  // the holder, even past its deadline
  EXPECT_TRUE(m.Unlock());
  bool got = true;
  std::thread other([&] { got = m.LockUntil(gettickcount() + 150); });
  other.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(m.Unlock());
  std::thread later([&] {
    got = m.LockUntil(gettickcount() + 60000);
    if (got) m.Unlock();
  });
  later.join();
  EXPECT_TRUE(got);
}

TEST(Timer, SleepLastsUntilScheduledTimeAndInterruptEndsIt) {
  CTimer timer;
  EXPECT_EQ(1u, CTimer::getCPUFrequency());
  auto start = CTimer::getTime();
  timer.sleep(20000);
  EXPECT_GE(CTimer::getTime() - start, 20000u);

  std::thread ticker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    timer.tick();  // only makes the sleeper look at the clock
  });
  start = CTimer::getTime();
  timer.sleepto(start + 30000);
  EXPECT_GE(CTimer::getTime() - start, 30000u);
  ticker.join();

  std::atomic<bool> woke{false};
  std::thread interrupter([&] {
    // Repeat: an interrupt that comes before the sleep starts is lost.
    while (!woke) {
      timer.interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  timer.sleep(3600ull * 1000000);  // an hour, ended early
  woke = true;
  interrupter.join();
}

}  // namespace
