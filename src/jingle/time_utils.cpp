#include "jingle/time_utils.h"

#include <atomic>
#include <chrono>

#include "jingle/message_queue.h"

namespace talk_base {

namespace {
std::atomic<ClockInterface*> g_clock{nullptr};
}  // namespace

uint64_t Time() {
  if (ClockInterface* clock = g_clock.load(std::memory_order_acquire)) return clock->TimeMs();
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

int64_t TimeDiff(uint64_t later, uint64_t earlier) { return static_cast<int64_t>(later - earlier); }

ClockInterface* SetClockForTesting(ClockInterface* clock) {
  ClockInterface* previous = g_clock.exchange(clock, std::memory_order_acq_rel);
  MessageQueueManager::WakeAll();
  return previous;
}

}  // namespace talk_base
