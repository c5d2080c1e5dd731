#include "protocol/http/http_cookie.h"

#include <strings.h>

#include <mutex>

#include "core/base/immortal.h"
#include "core/codec/separater.h"
#include "protocol/http/http_object.h"
#include "protocol/http/url_parser.h"

namespace http {

namespace {

// Never destroyed: threads still running while the process ends make calls.
quorv::Immortal<cookie_cache> g_cookies;

}  // namespace

cookie_cache& g_host_cookie_cache = g_cookies.value;

namespace {

// The "Set-Cookie" value carries the Secure attribute (any letter case).
bool secure_only(const std::string& set_cookie_value) {
  size_t start = set_cookie_value.find(';');
  while (start != std::string::npos) {
    size_t end = set_cookie_value.find(';', start + 1);
    std::string item = set_cookie_value.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    item = item.substr(0, item.find('='));
    size_t first = item.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
      item = item.substr(first, item.find_last_not_of(" \t\r\n") - first + 1);
      if (strcasecmp(item.c_str(), "secure") == 0) return true;
    }
    start = end;
  }
  return false;
}

bool https_url(const std::string& url) {
  return strcasecmp(UrlParser(url.c_str())(UrlParser::URL_SCHEME).c_str(), "https") == 0;
}

}  // namespace

void cookie::push(const std::string& set_cookie_value) {
  // The first item is the cookie; every later item is an attribute (Path,
  // Expires, Domain, Max-Age, Secure, HttpOnly, SameSite, in any letter
  // case), none of which is a cookie to send back. A first item without
  // "=" or with an empty name sets nothing.
  std::string item = set_cookie_value.substr(0, set_cookie_value.find(';'));
  size_t pair = item.find('=');
  if (pair == std::string::npos) return;
  set(separater_detail::trim(item.substr(0, pair)), item.substr(pair + 1));
}

bool cookie::set(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  values_[name] = value;
  return true;
}

void cookie::toString(const char*, std::string& out) const {
  out.clear();
  for (const auto& pair : values_) {
    if (!out.empty()) out += "; ";
    out += pair.first + "=" + pair.second;
  }
}

cookie_cache::~cookie_cache() { clear(); }

cookie* cookie_cache::get(const std::string& key, bool create) {
  if (key.empty()) return nullptr;
  std::lock_guard<CMutexLock> hold(lock_);
  auto it = jars_.find(key);
  if (it != jars_.end()) return it->second;
  if (!create) return nullptr;
  cookie* jar = new cookie;
  jars_[key] = jar;
  return jar;
}

void cookie_cache::set_data(const std::string& key, const std::string& set_cookie_value) {
  std::lock_guard<CMutexLock> hold(lock_);
  cookie* jar = get(key, true);
  if (jar != nullptr) jar->push(set_cookie_value);
}

void cookie_cache::get_data(const std::string& key, std::string& out) {
  std::lock_guard<CMutexLock> hold(lock_);
  cookie* jar = get(key, true);
  if (jar != nullptr) jar->toString(nullptr, out);
}

void cookie_cache::clear() {
  std::lock_guard<CMutexLock> hold(lock_);
  for (auto& pair : jars_) delete pair.second;
  jars_.clear();
}

std::string get_chost(const std::string& url) {
  if (url.empty()) return std::string();
  UrlParser parts(url.c_str());
  std::string scheme = parts(UrlParser::URL_SCHEME);
  bool https = strcasecmp(scheme.c_str(), "https") == 0;
  std::string port = parts(UrlParser::URL_PORT);
  if (port.empty()) port = https ? "443" : "80";
  std::string key = parts(UrlParser::URL_HOST) + ":" + port;
  if (scheme.empty()) return key;
  // The scheme is part of the key: cookies an https server set must not go
  // out in clear text to a plain-HTTP server on the same host and port.
  return (https ? "https://" : "http://") + key;
}

std::string get_host(ihttp_object* request) {
  if (request == nullptr || request->url() == nullptr) return std::string();
  return get_chost(request->url());
}

void cookie_set(ihttp_object* request, const std::string& value) { cookie_set(get_host(request), value); }

void cookie_set(const std::string& host, const std::string& value) {
  // A cookie its server marks Secure travels over https only: one set over
  // plain HTTP is not kept (so it is never sent), and one set over https
  // lives in an https jar.
  if (!https_url(host) && secure_only(value)) return;
  g_host_cookie_cache.set_data(get_chost(host), value);
}

void cookie_get(ihttp_object* request, std::string& out) { cookie_get(get_host(request), out); }

void cookie_get(const std::string& host, std::string& out) { g_host_cookie_cache.get_data(get_chost(host), out); }

}  // namespace http
