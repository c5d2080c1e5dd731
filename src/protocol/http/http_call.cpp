#include "protocol/http/http_call.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/base/file_log.h"
#include "core/base/immortal.h"
#include "core/base/safe_convert.h"
#include "core/base/tick.h"
#include "core/socket/velk_socket.h"
#include "core/socket/velk_ssl_stream.h"
#include "protocol/http/http_cookie.h"
#include "protocol/http/http_keepalive.h"
#include "protocol/http/http_post_handler.h"
#include "protocol/http/http_request_handler.h"
#include "protocol/http/secret_redaction.h"
#include "protocol/http/url_parser.h"
#include "protocol/http/velk_proxy_stream.h"

namespace http {

namespace {

// Never destroyed: threads still running while the process ends (the web-API
// calls of a service that ends on a failure) call the engine.
quorv::Immortal<CMutexLock> g_callLock;
quorv::Immortal<std::string> g_dumpPath;

}  // namespace

CMutexLock& g_mutex_lock = g_callLock.value;
std::string& g_log_path = g_dumpPath.value;

namespace {

#define HTTP_LOG(level, ...) flogger::s_logger.write_log(level, __VA_ARGS__)

// A dotted IPv4 address other than 0.0.0.0 and 255.255.255.255.
bool usable_ip(const char* ip) {
  in_addr a;
  if (ip == nullptr || inet_pton(AF_INET, ip, &a) != 1) return false;
  return a.s_addr != 0 && a.s_addr != INADDR_NONE;
}

// Opens the chain: TCP, a proxy stream when `proxy` asks for one, TLS for
// `tls_name` when `ssl`. `server` is the target the connection must reach.
// With a `deadline` (gettickcount() milliseconds; 0: none) every wait of the
// connect and the handshakes ends there too, and a failure after it is the
// time-out.
CRefObj<velk::istream> open_connection(const std::string& server, const std::string& tls_name, unsigned short port,
                                       bool ssl, int timeout, int& error, const PROXY_INFO* proxy,
                                       uint64_t deadline = 0) {
  error = 0;
  CRefObj<velk::istream> tcp(new velk::tcp_stream);
  tcp->set_deadline(deadline);
  CRefObj<velk::istream> top = tcp;
  std::string connect_host = server;
  unsigned short connect_port = port;
  if (proxy != nullptr && proxy->is_proxy()) {
    bool through = true;
    switch (Safe_Convert<int>(proxy->type)) {
      case PROXY_HTTP:
        top = velk::http1proxy_stream::decorate(tcp, server, port, proxy->user, proxy->password).get();
        break;
      case PROXY_SOCKS5:
        top = velk::socks5proxy_stream::decorate(tcp, server, port, proxy->extra, proxy->user, proxy->password).get();
        break;
      case PROXY_SOCKS4:
        top = velk::socks4proxy_stream::decorate(tcp, server, port).get();
        break;
      default:
        through = false;
        break;
    }
    if (through) {
      connect_host = proxy->host;
      connect_port = Safe_ToInteger<unsigned short>(proxy->port, 0);
    }
  }
  if (ssl) {
    CRefObj<velk::ssl_stream> tls = velk::stream_decorate<velk::ssl_stream>(top.get(), tls_name);
    tls->set_handshake_timeout(timeout);
    top = tls.get();
  }

  velk::address a(connect_host.c_str(), connect_port);
  std::string dotted = a.ip();
  HTTP_LOG(LOG_LEVEL_INFO, "[http_call] connect server: %s:%d(%s)", connect_host.c_str(), connect_port, dotted.c_str());
  // An unresolvable name reads as 0.0.0.0, which would reach this machine.
  const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(static_cast<const sockaddr*>(a));
  if (sin->sin_addr.s_addr == 0) {
    error = HTTP_NET_ERROR;
    return top;
  }
  int r = velk::connect(tcp, dotted.c_str(), connect_port, timeout);
  error = r == -2 || (r != 0 && tcp->deadline_passed()) ? HTTP_NET_TIMEOUT : r;
  return top;
}

void close_stream(CRefObj<velk::istream>& stream) {
  if (stream) stream->disconnect(0);
  stream = nullptr;
}

// Appends one exchange to the dump file, which only its owner may read.
void dump_exchange(const std::string& request, const char* content) {
  int fd = ::open(g_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  FILE* f = fdopen(fd, "a");
  if (f == nullptr) {
    ::close(fd);
    return;
  }
  char when[32];
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  // Passwords go in form bodies and queries, and come back in answers: the
  // dump shows neither.
  fprintf(f, "time:%s\t\nrequest:%s\nresponse:%s\n\n\n", when, RedactRequestSecrets(request).c_str(),
          RedactSecrets(content ? content : "").c_str());
  fclose(f);
}

// Clears the request's connection when the call ends, however it ends.
struct stream_slot {
  ihttp_object* request;
  ~stream_slot() { request->set_stream(nullptr); }
};

// Milliseconds left before `deadline`, at least 1 (the deadline itself ends
// the waits).
int left_ms(uint64_t deadline) {
  uint64_t now = gettickcount();
  return now + 1 >= deadline ? 1 : static_cast<int>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF));
}

// One call, and each redirect it follows, ends by `deadline` (the wait for
// the engine's lock, connect, handshake, request and answer): a server that
// keeps sending slowly cannot hold the engine, and with it every other call
// of the process, for longer than the caller's time-out, and a call that
// waits behind it gives up by its own time-out without touching the
// network. 0: the deadline starts now.
template <class Handler, class Object>
std::string run(Object* request, int timeout, int redirects, uint64_t deadline = 0) {
  if (deadline == 0) deadline = gettickcount() + static_cast<uint64_t>(timeout > 0 ? timeout : 1);
  if (!g_mutex_lock.LockUntil(deadline)) {
    HTTP_LOG(LOG_LEVEL_ERROR, "[http_call] call(%s) timed out waiting for another call to end",
             request != nullptr && request->url() != nullptr ? request->url() : "");
    throw HTTP_NET_TIMEOUT;
  }
  std::lock_guard<CMutexLock> hold(g_mutex_lock, std::adopt_lock);
  std::string host, path, key;
  unsigned short port = 80;
  bool https = false;
  if (request == nullptr || !get_request_params(request, host, port, path, https, key)) throw HTTP_INVALID_ARGUMENT;
  std::string cookie;
  cookie_get(request, cookie);
  call_method method = request->method();
  const char* data_text = request->data();
  std::string data = data_text != nullptr ? data_text : "";
  // The Host header names the port unless it is the scheme's own.
  const std::string authority = host.empty() ? host : UrlAuthority(host, port, https ? 443 : 80);
  std::unique_ptr<Handler> handler = Handler::decorate(request, authority, path, method, data, cookie);
  if (!handler) throw HTTP_INVALID_ARGUMENT;
  const char* ip = request->ip();
  std::string server = usable_ip(ip) ? ip : host;
  HTTP_LOG(LOG_LEVEL_DEBUG, "[http_call] attempt to connect server: %s%s", host.c_str(), path.c_str());

  stream_slot slot{request};
  PROXY_INFO proxy = GetProxyInfo();
  CRefObj<velk::istream> stream;
  // A fresh connection, handed to the request; a connect error ends the call.
  auto open_fresh = [&] {
    int error = 0;
    stream = open_connection(server, host, port, https, left_ms(deadline), error, &proxy, deadline);
    if (error != 0) {
      HTTP_LOG(LOG_LEVEL_ERROR, "[http_call] connect %s failed", host.c_str());
      close_stream(stream);
      throw error;
    }
    request->set_stream(stream);
  };
  if (!g_keepalive.disabled()) stream = g_keepalive.get(key);
  bool pooled = static_cast<bool>(stream);
  if (pooled) {
    HTTP_LOG(LOG_LEVEL_DEBUG, "[http_call] use alive stream/");
    stream->set_deadline(deadline);
    request->set_stream(stream);
  } else {
    HTTP_LOG(LOG_LEVEL_DEBUG, "[http_call] create new stream because alive streams is empty.");
    open_fresh();
  }

  int code = handler->call(stream, left_ms(deadline));
  if (code != HTTP_OK && pooled) {
    // The server may have closed the idle connection: one fresh try.
    HTTP_LOG(LOG_LEVEL_DEBUG, "[http_call] create new stream");
    close_stream(stream);
    open_fresh();
    handler = Handler::decorate(request, authority, path, method, data, cookie);
    code = handler->call(stream, left_ms(deadline));
    if (code != HTTP_OK) HTTP_LOG(LOG_LEVEL_ERROR, "[http_call] call %s failed", request->url());
  }
  if (code != HTTP_OK) {
    close_stream(stream);
    throw code;
  }

  const CRespondHandler& answer = handler->response();
  if (!g_log_path.empty()) dump_exchange(handler->request_text(), answer.Content());
  request->set_content(answer.Content());
  const char* connection = answer.Header("Connection", 0);
  for (unsigned long i = 0; const char* value = answer.Header("Set-Cookie", i); ++i) cookie_set(request, value);

  int status = answer.StatusCode();
  if (status < 1) {
    code = HTTP_INVALID_RESPONSE;
  } else if (status >= 300 && status <= 399) {
    const char* location = answer.Header("Location", 0);
    if (location == nullptr || redirects >= kMaxRedirects) {
      code = status;
    } else if (https && strcasecmp(UrlParser(location)(UrlParser::URL_SCHEME).c_str(), "http") == 0) {
      // Followed, the plain answer would pass for the https one, and the
      // request's data would go out in clear text.
      HTTP_LOG(LOG_LEVEL_ERROR, "[http_call] redirect from https to %s refused", location);
      code = status;
    } else {
      std::string target = location;
      size_t q = target.find('?');
      CRefObj<refer_object> next(
          new refer_object(target.substr(0, q), q == std::string::npos ? std::string() : target.substr(q + 1)));
      close_stream(stream);
      return run<http_handler, ihttp_object>(next.get(), timeout, redirects + 1, deadline);
    }
  } else if (status != 200) {
    code = status;
  }

  if (!g_keepalive.disabled() && code == HTTP_OK && connection != nullptr &&
      strcasecmp(connection, "keep-alive") == 0 && handler->read_to_end()) {
    stream->set_deadline(0);  // the next call that takes it sets its own
    g_keepalive.insert(key, stream, g_keepalive.keep_time_ms());
    stream = nullptr;
  } else {
    close_stream(stream);
  }
  if (code != HTTP_OK) throw code;
  return answer.Content();
}

void report_failure(ihttp_object* request, int code) {
  const char* url = request != nullptr && request->url() != nullptr ? request->url() : "";
  if (code < 0) {
    HTTP_LOG(LOG_LEVEL_ERROR, "[http_call] call(%s) failed with error message: %s", url, str_error(code));
  } else {
    HTTP_LOG(LOG_LEVEL_ERROR, "[http_call] call(%s) failed with statuscode: %d", url, code);
  }
}

}  // namespace

template <class Handler, class Object>
std::string call_t(Object* request, int timeout) {
  return run<Handler, Object>(request, timeout, 0);
}

template std::string call_t<http_handler, ihttp_object>(ihttp_object*, int);
template std::string call_t<post_handler, ihttp_file>(ihttp_file*, int);

std::string call(ihttp_object* request, int timeout) { return call_t<http_handler, ihttp_object>(request, timeout); }

std::string post_file(ihttp_file* request, int timeout) { return call_t<post_handler, ihttp_file>(request, timeout); }

void call(ihttp_object2* request, int timeout) {
  std::string text;
  int code = 0;
  try {
    request->on_content(call_t<http_handler, ihttp_object>(request, timeout));
  } catch (int c) {
    code = c;
    report_failure(request, code);
    text = code < 0 ? str_error(code) : "http error-> " + std::to_string(code);
  } catch (const std::runtime_error& e) {
    code = kRuntimeErrorCode;
    text = std::string("runtime error -> ") + e.what();
  } catch (...) {
    code = kUnknownErrorCode;
    text = "unkonw error ";
  }
  if (code != 0) request->on_code(code);
  fprintf(stderr, "%s\n", text.c_str());
  request->on_message(text.c_str());
}

void call_with_callback(ihttp_object* request, iasync_callback* callback) {
  std::string content;
  int status = 0;
  try {
    content = call(request, kAsyncCallTimeoutMs);
  } catch (int code) {
    status = code;
    report_failure(request, code);
  } catch (const std::exception& e) {
    // Nothing but the engine's codes may reach the thread that runs the call.
    status = dynamic_cast<const std::runtime_error*>(&e) != nullptr ? kRuntimeErrorCode : kUnknownErrorCode;
    HTTP_LOG(LOG_LEVEL_ERROR, "[http_call] call(%s) failed with exception: %s",
             request != nullptr && request->url() != nullptr ? request->url() : "", e.what());
  } catch (...) {
    status = kUnknownErrorCode;
  }
  if (status != 0) content.clear();
  if (callback != nullptr) callback->on_completed(status, content);
}

const char* str_error(int code) {
  switch (code) {
    case 0:
      return "ok";
    case -1:
      return "net error";
    case -4:
      return "invalid argument";
    case -6:
      return "net timeout";
    case -8:
      return "invalid response";
    case -9:
      return "peer close connection";
    default:
      return "unkown error";
  }
}

CRefObj<velk::istream> connect(const std::string& host, unsigned short port, bool ssl, int timeout, int& error) {
  return open_connection(host, host, port, ssl, timeout, error, nullptr);
}

CRefObj<velk::istream> connect(const std::string& host, unsigned short port, bool ssl, int timeout, int& error,
                               PROXY_INFO proxy) {
  return open_connection(host, host, port, ssl, timeout, error, &proxy);
}

bool get_request_params(ihttp_object* request, std::string& host, unsigned short& port, std::string& path, bool& https,
                        std::string& key) {
  const char* url_text = request != nullptr ? request->url() : nullptr;
  std::string url = url_text != nullptr ? url_text : "";
  UrlParser parts(url.c_str());
  std::string scheme = parts(UrlParser::URL_SCHEME);
  https = strcasecmp(scheme.c_str(), "https") == 0;
  if (!https && strcasecmp(scheme.c_str(), "http") != 0) return false;
  host = parts(UrlParser::URL_HOST);
  path = parts(UrlParser::URL_PATH);
  if (path.empty()) path = "/";
  std::string port_text = parts(UrlParser::URL_PORT);
  if (port_text.empty()) {
    port = https ? 443 : 80;
  } else {
    // Not an unsigned 16-bit decimal number: port 80, also for https.
    bool digits = port_text.size() <= 5 && port_text.find_first_not_of("0123456789") == std::string::npos;
    unsigned long value = digits ? std::stoul(port_text) : 0x10000;
    port = value <= 0xFFFF ? static_cast<unsigned short>(value) : 80;
  }
  for (char& c : url) {
    if (c == '\\') c = '/';
  }
  size_t authority = url.find("://");
  size_t slash = authority == std::string::npos ? std::string::npos : url.find('/', authority + 3);
  key = url.substr(0, slash);
  return true;
}

void set_default_connection_timeout(int ms) {
  std::lock_guard<CMutexLock> hold(g_mutex_lock);
  g_keepalive.set_keep_time_ms(ms);
}

void set_logpath(const char* path) {
  if (path == nullptr) return;
  std::lock_guard<CMutexLock> hold(g_mutex_lock);
  g_log_path = path;
}

}  // namespace http
