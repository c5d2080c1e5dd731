// A timer clock (platform/timer_clock.h) that only moves when a test advances
// it, so that timers of seconds or minutes run at once: the reactors' timers
// and keep-alive checks, and the message queues' delayed messages. Installed
// for the life of the object; every reactor and queue is woken when it moves.
// Deadlines of blocking waits keep the real clock. Create it before the
// objects whose timers it drives and let them go first.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/reactor/reactor.h"
#include "jingle/message_queue.h"
#include "jingle/time_utils.h"
#include "platform/timer_clock.h"

namespace quorv::test {

class FakeClock : public quorv::platform::TimerClock {
 public:
  explicit FakeClock(uint64_t start_ms = 1000000) : now_(start_ms) {
    previous_ = talk_base::SetClockForTesting(this);
    WakeAllReactors();
  }
  ~FakeClock() override {
    talk_base::SetClockForTesting(previous_);
    WakeAllReactors();
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  uint64_t TimeMs() const override { return now_.load(); }

  void Advance(uint64_t ms) {
    now_ += ms;
    talk_base::MessageQueueManager::WakeAll();
    WakeAllReactors();
  }

 private:
  std::atomic<uint64_t> now_;
  quorv::platform::TimerClock* previous_ = nullptr;
};

}  // namespace quorv::test
