// Millisecond clock of the message-queue layer: the timer clock of
// platform/timer_clock.h. Due times of delayed messages are read from it, so
// a test can install its own clock and run timers of minutes in a few real
// milliseconds.
// Thread-safe: Time() may be called from any thread. SetClockForTesting is for
// test set-up and tear-down, while no other thread reads the clock it replaces.
#pragma once

#include <cstdint>

#include "platform/timer_clock.h"

namespace talk_base {

using ClockInterface = quorv::platform::TimerClock;

// Milliseconds of the monotonic clock, or of the installed test clock.
uint64_t Time();

// Milliseconds from `earlier` to `later`; negative when `later` is before.
int64_t TimeDiff(uint64_t later, uint64_t earlier);

// Installs `clock` (null restores the monotonic clock) and answers the clock
// it replaces. Every message queue is woken so that it re-reads its due times.
ClockInterface* SetClockForTesting(ClockInterface* clock);

}  // namespace talk_base
