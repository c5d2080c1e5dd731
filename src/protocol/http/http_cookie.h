// The cookie store of the HTTP client engine: one jar per server (scheme
// "://" host ":" port), filled from "Set-Cookie" answers and read back as the
// "Cookie" header of the next request to that server. Cookie attributes are
// not stored and not interpreted (nothing expires, and no domain or path rule
// applies), except that a cookie marked Secure is kept only when an https
// server set it.
// Threading: the store's operations lock it (re-entrantly); a jar handed out
// by get() is used under the engine's process-wide lock.
#pragma once

#include <map>
#include <string>

#include "core/base/mutex_lock.h"

namespace http {

class ihttp_object;

// One server's cookies, by name.
class cookie {
 public:
  // Stores the cookie of one "Set-Cookie" value: its first item, name "="
  // value (the name trimmed, the value as it stands); the items after the
  // first ";" are attributes and are dropped. A first item without "=" or
  // with an empty name stores nothing.
  void push(const std::string& set_cookie_value);
  // False for an empty name; otherwise stores or replaces the pair.
  bool set(const std::string& name, const std::string& value);
  // name "=" value pairs in name order joined by "; ". `filter` is unused.
  void toString(const char* filter, std::string& out) const;

 private:
  std::map<std::string, std::string> values_;
};

class cookie_cache {
 public:
  cookie_cache() = default;
  ~cookie_cache();
  cookie_cache(const cookie_cache&) = delete;
  cookie_cache& operator=(const cookie_cache&) = delete;

  // The jar of `key`; with `create` a new empty one when there is none.
  // Null for an empty key. The store owns the jar.
  cookie* get(const std::string& key, bool create);
  void set_data(const std::string& key, const std::string& set_cookie_value);
  // `out` = the "Cookie" text of the key's jar (asking creates an empty jar);
  // unchanged for an empty key.
  void get_data(const std::string& key, std::string& out);
  void clear();

 private:
  CMutexLock lock_;  // guards jars_; re-entrant: operations take it again inside get()
  std::map<std::string, cookie*> jars_;
};

extern cookie_cache& g_host_cookie_cache;  // never destroyed

// The jar key of a URL: "https://" or "http://", host ":" port, the port
// being the URL's own, else 443 for https, else 80. Empty for an empty text;
// "host:port" without a scheme stays as it is.
std::string get_chost(const std::string& url);
// The jar key of a request's URL; empty without request or URL.
std::string get_host(ihttp_object* request);

// Stores one "Set-Cookie" value for the request's (or URL's) server; one
// marked Secure only when that URL is https.
void cookie_set(ihttp_object* request, const std::string& value);
void cookie_set(const std::string& host, const std::string& value);
void cookie_get(ihttp_object* request, std::string& out);
void cookie_get(const std::string& host, std::string& out);

}  // namespace http
