// The worst lateness of a periodic reactor timer: a benchmark arms the probe
// for the span it measures and sets LatenessTick as a repeating timer task
// of the reactor under test (ITaskBind). Only the timer's thread writes the
// figures; any thread may arm, disarm and read them.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/base/tick.h"

struct LatenessProbe {
  std::atomic<uint64_t> last{0};
  std::atomic<uint64_t> worst{0};  // ms past the period, at most
  std::atomic<bool> armed{false};
};

struct LatenessTick {
  LatenessProbe* probe;
  unsigned long period_ms;
  void operator()() {
    uint64_t now = gettickcount();
    uint64_t last = probe->last.exchange(now);
    if (probe->armed && last != 0 && now > last + period_ms) {
      uint64_t late = now - last - period_ms;
      if (late > probe->worst) probe->worst = late;
    }
  }
};
