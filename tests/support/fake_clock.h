// A clock for the message-queue layer that only moves when a test advances
// it, so that timers of seconds or minutes run at once. Installed for the
// life of the object; every queue is woken when it moves. Create it before
// the objects whose timers it drives and let them go first.
#pragma once

#include <atomic>
#include <cstdint>

#include "jingle/message_queue.h"
#include "jingle/time_utils.h"

namespace quorv::test {

class FakeClock : public talk_base::ClockInterface {
 public:
  explicit FakeClock(uint64_t start_ms = 1000000) : now_(start_ms) { previous_ = talk_base::SetClockForTesting(this); }
  ~FakeClock() override { talk_base::SetClockForTesting(previous_); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  uint64_t TimeMs() const override { return now_.load(); }

  void Advance(uint64_t ms) {
    now_ += ms;
    talk_base::MessageQueueManager::WakeAll();
  }

 private:
  std::atomic<uint64_t> now_;
  talk_base::ClockInterface* previous_ = nullptr;
};

}  // namespace quorv::test
