#include "jingle/time_utils.h"

#include "jingle/message_queue.h"

namespace talk_base {

uint64_t Time() { return quorv::platform::TimerClockMs(); }

int64_t TimeDiff(uint64_t later, uint64_t earlier) { return static_cast<int64_t>(later - earlier); }

ClockInterface* SetClockForTesting(ClockInterface* clock) {
  ClockInterface* previous = quorv::platform::InstallTimerClock(clock);
  MessageQueueManager::WakeAll();
  return previous;
}

}  // namespace talk_base
