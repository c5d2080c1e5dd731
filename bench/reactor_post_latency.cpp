// Latency from posting work on another thread (SetTimer of a bound task with
// delay 0) until it runs on the reactor's work thread, while 200 idle
// sockets are watched; against a plain condition-variable hand-off between
// two threads in the same run.
// Prints p50 and p99 of both, then "RATIO post_latency <peer p50 / reactor p50>".
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/base/task_bind.h"
#include "core/reactor/reactor.h"
#include "idle_sockets.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kRounds = FullOrShort(3000, 300);
constexpr int kIdleSockets = 200;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
  double p50, p99;
};

Figures Percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

Figures MeasureReactor() {
  CReactor_T<CTCPSelectTaskTracker> reactor;
  reactor.Run(1);
  IdleSockets idle(reactor, kIdleSockets);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the sockets are being watched

  std::vector<double> samples;
  std::atomic<bool> ran{false};
  Clock::time_point ran_at;
  for (int i = 0; i < kRounds; ++i) {
    ran = false;
    auto posted = Clock::now();
    reactor.SetTimer(ITaskBind([&] {
                       ran_at = Clock::now();
                       ran.store(true, std::memory_order_release);
                     }),
                     0, true);
    while (!ran.load(std::memory_order_acquire)) std::this_thread::yield();
    samples.push_back(Micros(ran_at - posted));
    // Let the work thread settle back into its wait, as a real poster would find it.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  reactor.Stop();
  return Percentiles(samples);
}

Figures MeasureConditionVariable() {
  std::mutex lock;
  std::condition_variable cv;
  bool posted = false, quit = false;
  std::atomic<bool> ran{false};
  Clock::time_point ran_at;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lk(lock);
    for (;;) {
      cv.wait(lk, [&] { return posted || quit; });
      if (quit) return;
      posted = false;
      ran_at = Clock::now();
      ran.store(true, std::memory_order_release);
    }
  });
  std::vector<double> samples;
  for (int i = 0; i < kRounds; ++i) {
    ran = false;
    auto post = Clock::now();
    {
      std::lock_guard<std::mutex> g(lock);
      posted = true;
    }
    cv.notify_one();
    while (!ran.load(std::memory_order_acquire)) std::this_thread::yield();
    samples.push_back(Micros(ran_at - post));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  {
    std::lock_guard<std::mutex> g(lock);
    quit = true;
  }
  cv.notify_one();
  worker.join();
  return Percentiles(samples);
}

void Measure() {
  Figures reactor = MeasureReactor();
  Figures peer = MeasureConditionVariable();
  std::printf("reactor post latency with %d idle sockets: p50 %.1f us, p99 %.1f us\n", kIdleSockets, reactor.p50,
              reactor.p99);
  std::printf("condition-variable hand-off: p50 %.1f us, p99 %.1f us\n", peer.p50, peer.p99);
  PrintRatio("post_latency", peer.p50 / reactor.p50);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
