#include "protocol/http/http_async.h"

#include <mutex>

#include "core/base/task_bind.h"
#include "protocol/http/http_call.h"
#include "protocol/http/http_exchange.h"

namespace http {

void http_task::operator()() const { call_with_callback(request.get(), callback); }

ITask* async_call_task(ihttp_object* request, iasync_callback* callback) {
  return new Arg0TaskImpl<http_task>(http_task{CRefObj<ihttp_object>(request), callback});
}

http_call_thread::http_call_thread(ihttp_object* request, iasync_callback* callback)
    : request_(request), callback_(callback) {}

bool http_call_thread::start() {
  // The thread deletes the object when it ends, possibly before RunOnce has
  // returned: it first waits here until the starter is done with it.
  std::lock_guard<std::mutex> hold(started_);
  return RunOnce();
}

bool http_call_thread::ThreadLoop() {
  { std::lock_guard<std::mutex> wait_for_start(started_); }
  call_with_callback(request_.get(), callback_);
  return false;
}

void http_call_thread::OnExit() { delete this; }

void async_call(ihttp_object* request, iasync_callback* callback) {
  http_call_thread* thread = new http_call_thread(request, callback);
  if (thread->start()) return;
  delete thread;
  if (callback != nullptr) callback->on_completed(HTTP_NET_ERROR, std::string());
}

}  // namespace http
