// A turn of a timer's work thread, for a test that must know what that
// thread has done: a task due at once is set on the timer and waited for.
// The thread runs its tasks one after another and its due timers in order of
// due time, then of setting, so once the task ran, whatever the thread was
// running when it was set has finished, and every timer already due (on the
// timer clock as it then read) has run.
// Header-only, no state; any thread but the timer's own.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "core/base/task.h"
#include "core/base/task_bind.h"

namespace quorv::test {

// True once the turn ran; false when it did not within `timeout_ms`.
inline bool TimerTurn(ITimer& timer, int timeout_ms = 10000) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  if (!timer.SetTimer(ITaskBind([ran] { ran->set_value(); }), 0, true)) return false;
  return done.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

}  // namespace quorv::test
