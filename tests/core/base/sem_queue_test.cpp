/*
 * Exercises a bounded blocking queue whose push and pop answer 0 on success, 1 when the wait ends
 * with the queue still full or empty, and -1 once it is closed. The tests cover open, close and
 * reopen, capacity limits, insertion at the front and concurrent producers and consumers. They
 * also check that tick expiry survives counter wrap.
 */
#include "core/base/sem_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/tick.h"
#include "support/wait_until.h"

namespace {

TEST(SemQueue, ClosedQueueRefusesAtOnce) {
  sem_queue<int> q;
  int v = 0;
  // A queue that was never opened refuses at once with -1, even under an infinite wait, instead of
  // blocking.
  EXPECT_EQ(-1, q.push_timedwait(1, kInfiniteMs, true));
  EXPECT_EQ(-1, q.pop_timedwait(v, kInfiniteMs));
  EXPECT_FALSE(q.peek(v));
  EXPECT_EQ(0, q.close());
  EXPECT_TRUE(q.open(2));
  EXPECT_FALSE(q.open(2));
}

TEST(SemQueue, FifoFrontInsertAndPeek) {
  sem_queue<int> q;
  ASSERT_TRUE(q.open(0));
  EXPECT_EQ(0, q.push_timedwait(1, 0, true));
  EXPECT_EQ(0, q.push_timedwait(2, 0, true));
  EXPECT_EQ(0, q.push_timedwait(0, 0, false));  // goes ahead of everything
  int v = -1;
  EXPECT_TRUE(q.peek(v));  // takes (removes) the front
  EXPECT_EQ(0, v);
  EXPECT_EQ(0, q.pop_timedwait(v, 0));
  EXPECT_EQ(1, v);
  EXPECT_EQ(0, q.pop_timedwait(v, 10));
  EXPECT_EQ(2, v);
  EXPECT_FALSE(q.peek(v));
  EXPECT_EQ(1, q.pop_timedwait(v, 0));
  EXPECT_EQ(1, q.pop_timedwait(v, 5));
}

TEST(SemQueue, CapacityAndDefaultCapacity) {
  sem_queue<int> q;
  ASSERT_TRUE(q.open(2));
  EXPECT_EQ(0, q.push_timedwait(1, 0, true));
  EXPECT_EQ(0, q.push_timedwait(2, 0, true));
  // At capacity 2 the third push answers 1, both with no wait and after waiting 5.
  EXPECT_EQ(1, q.push_timedwait(3, 0, true));
  EXPECT_EQ(1, q.push_timedwait(3, 5, true));
  EXPECT_EQ(0, q.close());

  ASSERT_TRUE(q.open(0));
  // Capacity 0 selects a default, which these pushes show to be 0x7fff items.
  for (int i = 0; i < 0x7fff; ++i) ASSERT_EQ(0, q.push_timedwait(i, 0, true)) << i;
  EXPECT_EQ(1, q.push_timedwait(0, 0, true));
  EXPECT_FALSE(sem_queue<int>().open(-1));
}

TEST(SemQueue, CloseWakesEveryBlockedWaiter) {
  auto q = std::make_unique<sem_queue<int>>();
  ASSERT_TRUE(q->open(1));
  ASSERT_EQ(0, q->push_timedwait(7, 0, true));
  std::atomic<int> minus_one{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {  // blocked on a full queue
      if (q->push_timedwait(8, kInfiniteMs, true) == -1) ++minus_one;
    });
  }
  sem_queue<int> empty;
  ASSERT_TRUE(empty.open(1));
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {  // blocked in an untimed pop
      int v;
      if (empty.pop_timedwait(v, kInfiniteMs) == -1) ++minus_one;
    });
  }
  // Closed only once all six are blocked: a thread still on its way would
  // find the queue closed (the same -1) but, for q, already freed.
  const bool blocked = quorv::test::wait_until([&] { return q->waiting() == 3 && empty.waiting() == 3; }, 30000);
  EXPECT_TRUE(blocked);
  EXPECT_EQ(0, q->close());
  EXPECT_EQ(0, empty.close());
  if (blocked) q.reset();  // freeing right after close is safe: no waiter is inside
  for (auto& t : threads) t.join();
  // Each of the three pushers blocked on the full queue and the three poppers blocked on the empty
  // one woke with -1.
  EXPECT_EQ(6, minus_one.load());
}

TEST(SemQueue, ReopenedQueueWorksAndDropsOldItems) {
  sem_queue<int> q;
  ASSERT_TRUE(q.open(4));
  q.push_timedwait(1, 0, true);
  q.close();
  ASSERT_TRUE(q.open(4));
  int v;
  // The item pushed before close is gone after reopening, so the pop finds the queue empty.
  EXPECT_EQ(1, q.pop_timedwait(v, 0));
  EXPECT_EQ(0, q.push_timedwait(2, 0, true));
  EXPECT_EQ(0, q.pop_timedwait(v, 0));
  EXPECT_EQ(2, v);
}

TEST(SemQueue, ProducersAndConsumersLoseNothing) {
  sem_queue<int> q;
  ASSERT_TRUE(q.open(8));
  constexpr int kPerProducer = 5000;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p)
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_EQ(0, q.push_timedwait(i, kInfiniteMs, true));
    });
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = 0;
        // Alternating between an untimed wait and a timed one exercises both blocking paths under
        // contention.
        ASSERT_EQ(0, q.pop_timedwait(v, i % 2 ? kInfiniteMs : 10000));
        sum += v;
      }
    });
  for (auto& t : threads) t.join();
  // Each producer pushes 1 to 5000, which sum to 12502500; two producers give 25005000, and a lost
  // item would lower it.
  EXPECT_EQ(2L * kPerProducer * (kPerProducer + 1) / 2, sum.load());
}

TEST(Tick, ExpiryIsWrapSafe) {
  // Elapsed is the unsigned difference from the first tick to the second, so 0x10 minus 0xfffffff0
  // wraps to 0x20 and reaches the limit 0x20. Below it, the difference 0x1f falls short. The
  // 64-bit case gives 0x11, and the last gives 9, under 10.
  EXPECT_TRUE(tick_expired(uint32_t{0xfffffff0u}, uint32_t{0x10u}, uint32_t{0x20u}));
  EXPECT_FALSE(tick_expired(uint32_t{0xfffffff0u}, uint32_t{0x0fu}, uint32_t{0x20u}));
  EXPECT_TRUE(tick_expired(uint64_t{0xffffffffull}, uint64_t{0x100000010ull}, uint64_t{0x11}));
  EXPECT_FALSE(tick_expired(~uint64_t{0} - 5, uint64_t{3}, uint64_t{10}));
  uint64_t a = gettickcount(), b = gettickcount();
  EXPECT_LE(a, b);
}

}  // namespace
