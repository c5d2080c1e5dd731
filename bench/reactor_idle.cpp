// CPU time of the work thread of an idle reactor (running, nothing posted, nothing watched) over
// 5 s, and of one that watches 200 idle sockets, as a share of one core.
// Prints the figures (the target is under 0.5% of one core for the idle one) and, last,
// "RATIO reactor_idle <target / idle share>" (above 1 within the target; the share is
// floored at 0.001% so that a thread that never woke gives a finite figure).
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/base/task_bind.h"
#include "core/reactor/reactor.h"
#include "idle_sockets.h"

namespace {

const int kSeconds = FullOrShort(5, 1);

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double IdlePercent(int sockets, double seconds) {
  CReactor_T<CTCPSelectTaskTracker> reactor;
  reactor.Run(1);
  IdleSockets idle(reactor, sockets);
  // The CPU clock of the work thread itself, learnt from a task run on it.
  std::atomic<bool> known{false};
  clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
  reactor.SetTimer(ITaskBind([&] {
                     ::pthread_getcpuclockid(::pthread_self(), &clock);
                     known = true;
                   }),
                   0, true);
  while (!known) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double before = CpuSeconds(clock);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double used = CpuSeconds(clock) - before;
  reactor.Stop();
  return 100.0 * used / wall;
}

void Measure() {
  double idle = IdlePercent(0, kSeconds);
  std::printf("idle reactor over %d s: %.3f%% of one core (target < 0.5%%)\n", kSeconds, idle);
  double watching = IdlePercent(200, 1.0);
  std::printf("reactor watching 200 idle sockets: %.3f%% of one core\n", watching);
  PrintRatio("reactor_idle", 0.5 / std::max(idle, 0.001));
}

}  // namespace

int main() { return RunBenchmark(Measure); }
