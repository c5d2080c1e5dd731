/*
 * Sleeps a caller until a microsecond deadline on the monotonic clock, waking on a condition
 * variable that tick() and interrupt() signal, or after at most 10 ms.
 */
#include "core/base/timer.h"

#include <time.h>

#include <chrono>

unsigned long long CTimer::s_ullCPUFrequency = 1;

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(10);
}

unsigned long long CTimer::getTime() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds become microseconds: 2 s and 500000 ns give 2000500.
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000u;
}

void CTimer::sleep(const unsigned long long& interval) { sleepto(getTime() + interval); }

void CTimer::sleepto(const unsigned long long& time) {
  std::unique_lock<std::mutex> lk(m_lock);
  m_ullSchedTime = time;
  for (;;) {
    const unsigned long long now = getTime();
    // interrupt() sets the deadline to 0, which every now passes, so the loop ends.
    if (now >= m_ullSchedTime) break;
    // Look again at least every 10 ms (a tick looks at once).
    auto left = std::chrono::microseconds(m_ullSchedTime - now);
    m_cond.wait_for(lk, left < kPollInterval ? left : std::chrono::microseconds(kPollInterval));
  }
}

void CTimer::tick() { m_cond.notify_all(); }

void CTimer::interrupt() {
  std::lock_guard<std::mutex> g(m_lock);
  m_ullSchedTime = 0;
  m_cond.notify_all();
}
