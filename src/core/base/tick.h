// The process's millisecond clock: gettickcount() on the monotonic clock.
// Thread-safe.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock; never goes back, unrelated to the time
// of day.
uint64_t gettickcount();

// Time-outs are unsigned milliseconds; all bits set means no time-out.
constexpr unsigned int kInfiniteMs = 0xffffffffu;

// True when `timeout` ms have passed between `start` and `now`. Written as an
// unsigned difference so it stays right when a counter wraps (a 32-bit copy of
// the tick wraps after about 49.7 days).
inline bool tick_expired(uint64_t start, uint64_t now, uint64_t timeout) { return now - start >= timeout; }
inline bool tick_expired(uint32_t start, uint32_t now, uint32_t timeout) {
  return static_cast<uint32_t>(now - start) >= timeout;
}
