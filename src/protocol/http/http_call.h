// The HTTP client engine: runs one request object at a time over blocking
// TCP or TLS connections (directly or through a proxy), reuses connections
// the server keeps alive, sends and stores cookies, follows redirects, and
// hands back the answer's content or an error code.
//
// Error codes: 0 ok, -1 net error, -4 invalid argument, -6 net timeout,
// -8 invalid response, -9 peer closed the connection; a negative TLS library
// code for a failed TLS handshake; positive codes are HTTP statuses (every
// status but 200). str_error gives the text of a code.
//
// Threading: g_mutex_lock serialises every call of the process, whatever
// thread it runs on; it is re-entrant because a redirect runs the engine
// again while holding it. A call blocks its thread; its time-out bounds all
// of its waits together, the wait for that lock included (a call whose
// time-out passes while another call holds the engine fails with -6 and
// sends nothing).
#pragma once

#include <string>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/proxy/proxy_info.h"
#include "core/socket/velk_stream.h"
#include "protocol/http/http_object.h"

namespace http {

// Redirects followed in one call; the answer that would lead further ends
// the call with its 3xx status.
constexpr int kMaxRedirects = 5;
// The time-out of call_with_callback and the asynchronous forms.
constexpr int kAsyncCallTimeoutMs = 100000;
// Codes of call(ihttp_object2*) and call_with_callback for exceptions
// other than the engine's codes.
constexpr int kRuntimeErrorCode = -101;
constexpr int kUnknownErrorCode = -100;

// Never destroyed (core/base/immortal.h), like the engine's other globals.
extern CMutexLock& g_mutex_lock;
// An exchange dump file (appended to after every answered call); empty: none.
extern std::string& g_log_path;

// Runs the engine with handler type Handler (http_handler or post_handler)
// for `request`; answers the content, throws the error code as an int.
template <class Handler, class Object>
std::string call_t(Object* request, int timeout);

// The content of the answer; throws the error code as an int. `timeout`
// (milliseconds) bounds the connection set-up and every wait for the server.
std::string call(ihttp_object* request, int timeout);
// The same engine, reporting to the object: the content on success, then the
// code and a text (empty on success; also written to standard error).
void call(ihttp_object2* request, int timeout);
// call(request, kAsyncCallTimeoutMs) on this thread; the outcome goes to
// `callback` (may be null). Throws nothing.
void call_with_callback(ihttp_object* request, iasync_callback* callback);
// A multipart upload of the request's parameters and file.
std::string post_file(ihttp_file* request, int timeout);

const char* str_error(int code);

// Opens a connection to host:port, with TLS when `ssl` (the server must
// present a certificate for `host`). `error` gets 0, -1, -6 (time-out) or a
// TLS code. The outermost stream is answered, also on error.
CRefObj<velk::istream> connect(const std::string& host, unsigned short port, bool ssl, int timeout, int& error);
// The same through the proxy `proxy` names when it asks for one: the TCP
// connection goes to the proxy, which tunnels to host:port; TLS runs inside.
CRefObj<velk::istream> connect(const std::string& host, unsigned short port, bool ssl, int timeout, int& error,
                               PROXY_INFO proxy);

// Splits the request's URL: host, port (the URL's own, else 443 for https,
// else 80), path ("/" when empty), https, and the pool key (scheme "://"
// authority as written). False when the scheme is neither http nor https.
bool get_request_params(ihttp_object* request, std::string& host, unsigned short& port, std::string& path, bool& https,
                        std::string& key);

// How long an idle connection is kept in the pool.
void set_default_connection_timeout(int ms);
// Names the exchange dump file; null is ignored.
void set_logpath(const char* path);

}  // namespace http
