// CTimer: a microsecond sleep-until timer on the monotonic clock.
// One thread sleeps in sleep/sleepto; any thread may tick() or interrupt() it.
// The sleeper looks at the clock at least every 10 ms.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CTimer {
 public:
  CTimer() = default;
  CTimer(const CTimer&) = delete;
  CTimer& operator=(const CTimer&) = delete;

  // Timer ticks per microsecond (1: ticks are microseconds).
  static unsigned long long getCPUFrequency() { return s_ullCPUFrequency; }
  // Now, in microseconds of the monotonic clock (the clock of sleepto).
  static unsigned long long getTime();

  // Sleeps until `interval` microseconds from now have passed.
  void sleep(const unsigned long long& interval);
  // Sleeps until getTime() reaches `time`, or interrupt() is called.
  void sleepto(const unsigned long long& time);
  // Makes the sleeper look at the clock now; the sleep still lasts until its
  // scheduled time.
  void tick();
  // Ends the current sleep now.
  void interrupt();

  static unsigned long long s_ullCPUFrequency;

 private:
  std::mutex m_lock;  // guards m_ullSchedTime
  std::condition_variable m_cond;
  uint64_t m_ullSchedTime = 0;  // microseconds of getTime()
};
