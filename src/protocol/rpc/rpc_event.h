// rpc::event_t: the event object of the JSON RPC client (the wait for the
// event channel's greeting). Automatic-reset events wake one waiter and clear
// the signal as it wakes; manual-reset events wake every waiter and stay
// signalled until reset.
// Every operation takes the event's mutex: any thread may call any of them
// except event_destroy, which needs every waiter gone.
#pragma once

#include <condition_variable>
#include <mutex>

namespace rpc {

struct event_t {
  bool signalled = false;
  bool manual_reset = false;
  std::mutex mutex;  // guards signalled
  std::condition_variable cond;
};

// Codes of the waits.
constexpr int kEventError = -1;
constexpr int kEventOk = 0;
constexpr int kEventTimeout = 1;

// A new event; null when it cannot be made.
event_t* event_create(bool manual_reset, bool initially_signalled);
// Waits without limit: 0, or -1 for a null event.
int event_wait(event_t* event);
// Waits at most `ms` milliseconds (the full time on the monotonic clock):
// 0 signalled, 1 timed out, -1 for a null event or a negative time.
int event_timedwait(event_t* event, long ms);
// 0, or -1 for a null event.
int event_set(event_t* event);
int event_reset(event_t* event);
void event_destroy(event_t* event);
// "event_error" (-1), "event_ok" (0), "event_timeout" (1), else
// "unknown event code".
const char* event_get_code_name(int code);

}  // namespace rpc
