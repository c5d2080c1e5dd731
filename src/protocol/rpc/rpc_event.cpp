/*
 * Implements the event object as a flag guarded by a mutex, together with a condition variable.
 * event_set raises the flag and wakes waiters, and the waits block on the flag as a predicate. An
 * automatic-reset event clears the flag under the same lock in which a waiter sees it, so one set
 * lets one waiter through.
 */
#include "protocol/rpc/rpc_event.h"

#include <chrono>
#include <new>

namespace rpc {

event_t* event_create(bool manual_reset, bool initially_signalled) {
  // The nothrow new turns an allocation failure into a null return instead of an exception.
  event_t* event = new (std::nothrow) event_t;
  if (event == nullptr) return nullptr;
  event->manual_reset = manual_reset;
  event->signalled = initially_signalled;
  return event;
}

int event_wait(event_t* event) {
  if (event == nullptr) return kEventError;
  std::unique_lock<std::mutex> lock(event->mutex);
  // The predicate form rechecks the flag after spurious wakeups and returns at once if the event
  // is already signalled.
  event->cond.wait(lock, [event] { return event->signalled; });
  if (!event->manual_reset) event->signalled = false;
  return kEventOk;
}

int event_timedwait(event_t* event, long ms) {
  if (event == nullptr || ms < 0) return kEventError;
  // The deadline is fixed once on the steady clock, so spurious wakeups do not extend the wait and
  // clock changes do not alter it. With ms 0, the wait only tests the flag.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(event->mutex);
  // wait_until reports the predicate's final value, so a signal that lands exactly at the deadline
  // still counts as signalled.
  if (!event->cond.wait_until(lock, deadline, [event] { return event->signalled; })) return kEventTimeout;
  if (!event->manual_reset) event->signalled = false;
  return kEventOk;
}

int event_set(event_t* event) {
  if (event == nullptr) return kEventError;
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signalled = true;
  }
  // Waiters are notified after the lock is released, so a woken thread does not block on the
  // mutex. A manual-reset event wakes all waiters because the flag stays set for every one of
  // them.
  if (event->manual_reset) {
    event->cond.notify_all();
  } else {
    event->cond.notify_one();
  }
  return kEventOk;
}

int event_reset(event_t* event) {
  if (event == nullptr) return kEventError;
  std::lock_guard<std::mutex> lock(event->mutex);
  event->signalled = false;
  return kEventOk;
}

void event_destroy(event_t* event) { delete event; }

const char* event_get_code_name(int code) {
  switch (code) {
    case kEventError:
      return "event_error";
    case kEventOk:
      return "event_ok";
    case kEventTimeout:
      return "event_timeout";
    default:
      return "unknown event code";
  }
}

}  // namespace rpc
