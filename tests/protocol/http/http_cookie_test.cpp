// The cookie store and its keys, and the keep-alive pool's bookkeeping.
#include "protocol/http/http_cookie.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/http/http_keepalive.h"

namespace {

// The first item of a "Set-Cookie" value is the cookie; the rest are its
// attributes, whatever their letter case, and never go back as cookies.
TEST(HttpCookie, PushStoresTheFirstItemAndDropsTheAttributes) {
  struct Case {
    std::vector<std::string> set_cookie;  // values in order of arrival
    std::string header;
  } cases[] = {
      {{"sid=abc; path=/; expires=Wed, 01 Jan 2031 00:00:00 GMT; httponly"}, "sid=abc"},
      {{"sid=abc; Path=/; HttpOnly; Domain=example.com; Max-Age=60; SameSite=Lax; Secure"}, "sid=abc"},
      {{"s1=v; SECURE; EXPIRES=Thu, 01 Jan 1970 00:00:00 GMT; domain=.x; samesite=None"}, "s1=v"},
      // An attribute written like a cookie is still an attribute.
      {{"a=1; a=2; b=3"}, "a=1"},
      // The later value of a name wins across headers.
      {{"a=1", "b=x", "a=3; Path=/"}, "a=3; b=x"},
      // Names are trimmed, values are kept as they are.
      {{"  spaced = v w ;\tt=1"}, "spaced= v w "},
      {{"\tx=; Secure"}, "x="},
      // No name, or no "=": nothing is set, and the attributes are not taken.
      {{"=novalue; x=1"}, ""},
      {{"token; x=1"}, ""},
      {{""}, ""},
  };
  for (const Case& c : cases) {
    http::cookie jar;
    for (const std::string& v : c.set_cookie) jar.push(v);
    std::string out = "stale";
    jar.toString(nullptr, out);
    EXPECT_EQ(c.header, out) << c.set_cookie[0];
  }
}

// The scheme is part of the key, so that https cookies never reach a plain
// server on the same host and port; the default port may be written or not.
TEST(HttpCookie, JarKeyIsSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"https://api.example.com/x", "https://api.example.com:443"},
      {"https://api.example.com:443/x", "https://api.example.com:443"},
      {"HTTPS://api.example.com", "https://api.example.com:443"},
      {"http://api.example.com:443/x", "http://api.example.com:443"},
      {"http://api.example.com/x?y", "http://api.example.com:80"},
      {"http://api.example.com:8080", "http://api.example.com:8080"},
      {"api.example.com:8443", "api.example.com:8443"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.key, http::get_chost(c.url)) << c.url;
}

TEST(HttpCookie, StoreKeepsOneJarPerServer) {
  http::cookie_cache store;
  std::string out = "untouched";
  store.get_data("", out);
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(nullptr, store.get("", true));

  // Asking for a server never seen answers nothing and leaves an empty jar.
  EXPECT_EQ(nullptr, store.get("a:80", false));
  store.get_data("a:80", out);
  EXPECT_EQ("", out);
  EXPECT_NE(nullptr, store.get("a:80", false));

  store.set_data("a:80", "k=1");
  store.set_data("b:80", "k=2");
  store.get_data("a:80", out);
  EXPECT_EQ("k=1", out);
  store.get_data("b:80", out);
  EXPECT_EQ("k=2", out);

  // The engine's entry points share one jar for both spellings of a server.
  http::cookie_set("https://c.example:443/login", "t=9");
  http::cookie_get("https://c.example/other", out);
  EXPECT_EQ("t=9", out);
  http::cookie_get("http://c.example:443/other", out);
  EXPECT_EQ("", out);
}

TEST(HttpCookie, ASecureCookieIsKeptOnlyFromAnHttpsServer) {
  struct Case {
    const char* url;
    const char* set_cookie;
    const char* kept;
  } cases[] = {
      {"http://d.example/", "s=1; Secure", ""},
      {"http://e.example/", "s=1; path=/;  SECURE ;x=2", ""},
      {"f.example:80", "s=1; secure=yes", ""},
      {"http://g.example/", "secure=1", "secure=1"},  // a cookie of that name, no attribute
      {"http://h.example/", "s=1; Securely", "s=1"},
      {"https://i.example/", "s=1; Secure", "s=1"},
      {"https://j.example/", "s=1; Path=/; sEcUrE; HttpOnly", "s=1"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    http::cookie_set(c.url, c.set_cookie);
    http::cookie_get(c.url, out);
    EXPECT_EQ(c.kept, out) << c.url << " " << c.set_cookie;
  }
}

TEST(HttpKeepalive, PoolHandsOutEachConnectionOnce) {
  http::connection_keepalive pool;
  CRefObj<velk::istream> first(new velk::tcp_stream);
  CRefObj<velk::istream> second(new velk::tcp_stream);
  pool.insert("http://a", first, 300000);
  pool.insert("http://b", second, 300000);
  EXPECT_EQ(2u, pool.size());
  // Inserting under a key replaces what was kept there.
  pool.insert("http://a", second, 300000);
  EXPECT_EQ(2u, pool.size());
  EXPECT_EQ(second.get(), pool.get("http://a").get());
  EXPECT_EQ(nullptr, pool.get("http://a").get());
  EXPECT_EQ(second.get(), pool.get("http://b").get());
  EXPECT_EQ(0u, pool.size());
}

TEST(HttpKeepalive, ExpiredConnectionsAreClosedOnCheckButStillHandedOutBefore) {
  http::connection_keepalive pool;
  CRefObj<velk::istream> old(new velk::tcp_stream);
  CRefObj<velk::istream> fresh(new velk::tcp_stream);
  ASSERT_GE(old->fd(), 0);
  pool.insert("http://old", old, 0);
  pool.insert("http://fresh", fresh, 300000);
  // The expiry is not looked at when a connection is taken.
  EXPECT_EQ(old.get(), pool.get("http://old").get());
  pool.insert("http://old", old, 0);
  pool.check_timeout();
  EXPECT_EQ(1u, pool.size());
  EXPECT_EQ(-1, old->fd());  // closed
  EXPECT_GE(fresh->fd(), 0);
  EXPECT_EQ(nullptr, pool.get("http://old").get());
}

}  // namespace
