// Two-thread ping-pong through a pair of sem_queue<int>, against the same
// ping-pong through a plain mutex + condition-variable queue.
// Prints "RATIO sem_queue_pingpong <peer time / sem_queue time>".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "bench_result.h"
#include "core/base/sem_queue.h"
#include "core/base/tick.h"

namespace {

// Round trips per run; each one makes two handoffs.
const int kRounds = FullOrShort(100000, 10000);

// The peer: the simplest blocking queue one would write by hand.
class PlainQueue {
 public:
  void push(int v) {
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(v);
    }
    cv_.notify_one();
  }
  int pop() {
    std::unique_lock<std::mutex> lk(m_);
    // The predicate guards against spurious wakeups and against a push that came before the wait.
    cv_.wait(lk, [this] { return !q_.empty(); });
    int v = q_.front();
    q_.pop_front();
    return v;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<int> q_;
};

template <class Push, class Pop>
double pingpong(Push push, Pop pop) {
  auto start = std::chrono::steady_clock::now();
  std::thread echo([&] {
    // The echo thread moves each value from queue 0 to queue 1, so the main thread's pop waits out
    // a full round trip.
    for (int i = 0; i < kRounds; ++i) push(1, pop(0));
  });
  for (int i = 0; i < kRounds; ++i) {
    push(0, i);
    // A lost or reordered value shows here but does not stop the run.
    if (pop(1) != i) std::fprintf(stderr, "mismatch at %d\n", i);
  }
  echo.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Measure() {
  sem_queue<int> sq[2];
  sq[0].open(0);
  sq[1].open(0);
  double sem = pingpong([&](int q, int v) { sq[q].push_timedwait(v, kInfiniteMs, true); },
                        [&](int q) {
                          // Starts at -1, so a pop that leaves `v` unset surfaces as a mismatch.
                          int v = -1;
                          sq[q].pop_timedwait(v, kInfiniteMs);
                          return v;
                        });
  PlainQueue pq[2];
  double plain = pingpong([&](int q, int v) { pq[q].push(v); }, [&](int q) { return pq[q].pop(); });
  std::printf("sem_queue:        %d round trips in %.3f s\n", kRounds, sem);
  std::printf("mutex+condvar:    %d round trips in %.3f s\n", kRounds, plain);
  // Above 1 when sem_queue is faster than the plain queue.
  PrintRatio("sem_queue_pingpong", sem > 0 ? plain / sem : 0.0);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
