// Asynchronous forms of the HTTP client engine: a reactor task that runs one
// call on the reactor's work thread (async_call_task), and a thread of its
// own per call (async_call). Both hold a reference on the request until the
// outcome has been reported to the callback.
// Threading: the call runs on the reactor's work thread or on the new thread;
// the callback is called there.
#pragma once

#include <mutex>

#include "core/base/base_thread.h"
#include "core/base/reference.h"
#include "core/base/task.h"
#include "protocol/http/http_object.h"

namespace http {

// The work of async_call_task: one call_with_callback.
struct http_task {
  CRefObj<ihttp_object> request;
  iasync_callback* callback;  // not owned; must outlive the task's run
  void operator()() const;
};

// A task (count 0; the reactor that receives it takes the reference) whose
// Done runs call_with_callback(request, callback).
ITask* async_call_task(ihttp_object* request, iasync_callback* callback);

// A thread that runs one call_with_callback and then deletes itself.
class http_call_thread : public CBaseThread {
 public:
  http_call_thread(ihttp_object* request, iasync_callback* callback);
  // Starts the thread once; false when it could not be started (the object
  // is then still the caller's).
  bool start();

  bool ThreadLoop() override;
  void OnExit() override;

 private:
  std::mutex started_;  // held by start() until the thread may delete the object
  CRefObj<ihttp_object> request_;
  iasync_callback* callback_;
};

// Runs call_with_callback(request, callback) on a thread of its own. When no
// thread can be started the callback hears -1 at once.
void async_call(ihttp_object* request, iasync_callback* callback);

}  // namespace http
