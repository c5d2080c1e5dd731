// Running web-API request objects.
//   Synchronous: DoCallObject and its short forms DoCallWithObject, DoCall and
//   DoCall2 block the calling thread for at most the call's time-out.
//   Asynchronous: an http::HttpCallback<T> hands the engine's outcome to the
//   object's Response (for use with http::async_call_task); PostHttpCall
//   sets such a call as a one-shot reactor task.
// Threading: a synchronous call runs entirely on its caller's thread. An
// asynchronous one runs, Response and the events included, on the work thread
// of the reactor it was posted to.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/base/file_log.h"
#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/base/task_bind.h"
#include "protocol/http/http_call.h"
#include "protocol/http/http_object.h"
#include "session/webapi/base_http_call.h"
#include "session/webapi/web_params.h"

// The time-out of a synchronous web-API call.
constexpr int kWebCallTimeoutMs = 30000;

// Runs `object` synchronously with the parameter table `params` (replacing
// its own), the address scheme "://" server path and the method. True when
// the answer was read successfully with code 0. On an engine failure the
// object's code becomes the engine's number and its message the engine's
// text (or, for an HTTP status, the answer's content); Response and the
// events are then not called. False with "[http] invalid params!" when a
// text is null.
bool RunHttpCall(CBaseHttpCallImpl* object, const ParamTable& params, const char* scheme, const char* server,
                 const char* path, http::call_method method, int timeout_ms = kWebCallTimeoutMs);

// The same with the parameters given as a form text (separate_parameters).
template <class T>
bool DoCallObject(T* object, const char* params, const char* scheme, const char* server, const char* path,
                  http::call_method method, int timeout_ms = kWebCallTimeoutMs) {
  if (object == nullptr || params == nullptr || scheme == nullptr || server == nullptr || path == nullptr) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[http] invalid params!\n");
    return false;
  }
  ParamTable table;
  separate_parameters(params, table);
  return RunHttpCall(object, table, scheme, server, path, method, timeout_ms);
}

template <class T>
bool DoCallObject(T* object, const ParamTable& params, const char* scheme, const char* server, const char* path,
                  http::call_method method, int timeout_ms = kWebCallTimeoutMs) {
  return RunHttpCall(object, params, scheme, server, path, method, timeout_ms);
}

inline bool DoCallWithObject(CBaseHttpCallImpl* object, const char* params, const char* scheme, const char* server,
                             const char* path, http::call_method method, int timeout_ms = kWebCallTimeoutMs) {
  return DoCallObject<CBaseHttpCallImpl>(object, params, scheme, server, path, method, timeout_ms);
}

inline bool DoCallWithObject(CBaseHttpCallImpl* object, const ParamTable& params, const char* scheme,
                             const char* server, const char* path, http::call_method method,
                             int timeout_ms = kWebCallTimeoutMs) {
  return RunHttpCall(object, params, scheme, server, path, method, timeout_ms);
}

// A fresh CBaseHttpCallImpl through DoCallObject; code, message and datas are
// copied out (-1 and "unknown error" when the call did not get as far).
bool DoCall2(const char* params, const char* scheme, const char* server, const char* path, int& code,
             std::string& message, std::map<std::string, std::string>& datas, http::call_method method);
bool DoCall(const char* params, const char* scheme, const char* server, const char* path, int& code,
            std::string& message, http::call_method method);

namespace http {

// The engine's outcome of one asynchronous call, handed to T::Response(status,
// content) (an empty content on failure, so Response fails); the adapter
// deletes itself after forwarding. It holds a reference on the object.
template <class T>
class HttpCallback : public iasync_callback, public CReference {
 public:
  explicit HttpCallback(T* object) : m_object(object) {}

  void on_completed(int status, const std::string& content) override {
    m_object->Response(status, content);
    delete this;
  }

 private:
  CRefObj<T> m_object;
};

}  // namespace http

// The task PostHttpCall sets: it owns the adapter until the call runs, so
// that a task a stopping reactor drops unrun frees the adapter and its object.
template <class T>
struct PostedHttpCall {
  CRefObj<T> object;
  std::unique_ptr<http::HttpCallback<T>> callback;
  void operator()() {
    // From here on the adapter deletes itself after forwarding the outcome.
    http::call_with_callback(object.get(), callback.release());
  }
};

// Runs `object` asynchronously on `reactor`'s work thread, `delay_ms` from
// now, as a one-shot task; the outcome goes to T::Response through an
// http::HttpCallback<T>.
template <class T>
void PostHttpCall(ITimer* reactor, T* object, unsigned long delay_ms = 0) {
  PostedHttpCall<T> call{CRefObj<T>(object), std::unique_ptr<http::HttpCallback<T>>(new http::HttpCallback<T>(object))};
  CRefObj<ITask> task(ITaskBind(std::move(call)));
  reactor->SetTimer(task.get(), delay_ms, true);
}
