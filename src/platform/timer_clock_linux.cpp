// The timer clock on CLOCK_MONOTONIC.
#include "platform/timer_clock.h"

#include <time.h>

#include <atomic>

namespace quorv::platform {

namespace {
// The clock that InstallTimerClock put in place; while it is null, TimerClockMs reads
// CLOCK_MONOTONIC itself.
std::atomic<TimerClock*> g_clock{nullptr};
}  // namespace

uint64_t TimerClockMs() {
  if (TimerClock* clock = g_clock.load(std::memory_order_acquire)) return clock->TimeMs();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are truncated to whole milliseconds: tv_sec 5 with tv_nsec 999999999 gives 5999.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Answers the clock it replaces; passing null goes back to CLOCK_MONOTONIC.
TimerClock* InstallTimerClock(TimerClock* clock) { return g_clock.exchange(clock, std::memory_order_acq_rel); }

}  // namespace quorv::platform
