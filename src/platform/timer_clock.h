// The millisecond clock that timers read: the due times of the reactor's
// timers, the keep-alive silence checks and the message queues' delayed
// messages. It is the monotonic clock unless a test installs a clock of its
// own, which then drives every one of them together, so that timers of
// minutes run in a few real milliseconds. Deadlines of blocking waits do not
// read it: they stay on the real clock.
// Thread-safe: TimerClockMs() may be called from any thread. InstallTimerClock
// is for test set-up and tear-down, while no other thread reads the clock it
// replaces.
#pragma once

#include <cstdint>

namespace quorv::platform {

class TimerClock {
 public:
  virtual ~TimerClock() = default;
  virtual uint64_t TimeMs() const = 0;
};

// Milliseconds of the monotonic clock, or of the installed clock.
uint64_t TimerClockMs();

// Installs `clock` (null restores the monotonic clock) and answers the clock
// it replaces. Whoever installs a clock wakes the loops that wait on it.
TimerClock* InstallTimerClock(TimerClock* clock);

}  // namespace quorv::platform
