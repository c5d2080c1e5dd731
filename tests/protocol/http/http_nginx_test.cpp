// The HTTP client engine against nginx over HTTP and HTTPS (a test CA made
// at test time): GET and POST as nginx sees them, connection reuse proven
// from nginx's own log, cookies set with add_header, a redirect, certificates
// that must be refused, and nginx's TLS bytes trickled through a slow relay.
#include <mbedtls/x509.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/http/http_call.h"
#include "protocol/http/http_cookie.h"
#include "protocol/http/http_test_nginx.h"
#include "protocol/http/http_test_request.h"
#include "support/net_namespace.h"

using quorv::test::CallCode;
using quorv::test::ChildProcess;
using quorv::test::TestRequest;

namespace {

// One access-log line: "<connection> <requests> <method> <uri> <status> <fields>".
struct LogLine {
  std::string connection;
  int requests = 0;
  std::string method, uri, status, fields;
};

LogLine Parse(const std::string& line) {
  LogLine l;
  std::istringstream in(line);
  in >> l.connection >> l.requests >> l.method >> l.uri >> l.status;
  std::getline(in >> std::ws, l.fields);
  return l;
}

class HttpNginx : public quorv::test::NginxTlsTest {
 protected:
  void SetUp() override {
    NginxTlsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = Start("nginx", certs_.server_cert, certs_.server_key);
    ASSERT_TRUE(server_->started());
    ASSERT_TRUE(quorv::test::write_file(server_->docroot() + "/static.txt", "static content\n"));
  }

  std::unique_ptr<quorv::test::NginxServer> Start(const std::string& name, const std::string& cert,
                                                  const std::string& key) {
    return StartNginx(name, cert, key,
                      "location = /form { return 200 \"form $request_method\"; }\n"
                      "location = /login { add_header Set-Cookie \"sid=abc123; path=/; httponly\";"
                      " add_header Set-Cookie \"lang=en\"; return 200 \"in\"; }\n"
                      "location = /old { return 302 $scheme://localhost:$server_port/static.txt; }\n"
                      "location = /secure { add_header Set-Cookie \"tok=s3; Secure\"; return 200 \"in\"; }\n"
                      "location = /down { return 302 http://localhost:@HTTP_PORT@/form; }\n"
                      "location = /down-same-port { return 302 http://localhost:$server_port/form; }\n");
  }

  std::string Url(bool tls, const std::string& path) {
    return (tls ? "https://localhost:" + std::to_string(server_->tls_port())
                : "http://localhost:" + std::to_string(server_->port())) +
           path;
  }

  int Call(const std::string& url, std::string* content = nullptr, const std::string& data = "",
           http::call_method method = http::GET) {
    CRefObj<TestRequest> r(new TestRequest(url, data, method));
    return CallCode([&] { return http::call(r, 10000); }, content);
  }

  std::unique_ptr<quorv::test::NginxServer> server_;
};

TEST_F(HttpNginx, GetAndPostShareOneKeptConnectionPerScheme) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::string content;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(0, Call(Url(tls, "/static.txt"), &content));
      EXPECT_EQ("static content\n", content);
    }
    ASSERT_EQ(0, Call(Url(tls, "/form"), &content, "a=1&b=two", http::POST));
    EXPECT_EQ("form POST", content);
    ASSERT_EQ(0, Call(Url(tls, "/form"), &content, "q=1"));
    EXPECT_EQ("form GET", content);
  }
  std::vector<std::string> log = server_->access_log();
  ASSERT_EQ(10u, log.size());
  for (size_t scheme = 0; scheme < 2; ++scheme) {
    std::string connection = Parse(log[scheme * 5]).connection;
    for (size_t i = 0; i < 5; ++i) {
      LogLine l = Parse(log[scheme * 5 + i]);
      EXPECT_EQ(connection, l.connection) << log[scheme * 5 + i];
      EXPECT_EQ(static_cast<int>(i) + 1, l.requests) << log[scheme * 5 + i];
      EXPECT_EQ("200", l.status);
    }
    EXPECT_EQ("GET /static.txt", Parse(log[scheme * 5]).method + " " + Parse(log[scheme * 5]).uri);
    // The host with its port (not the scheme's own), the engine's user
    // agent, the form type on every request.
    const std::string host = "localhost:" + std::to_string(scheme == 0 ? server_->port() : server_->tls_port());
    EXPECT_EQ(host + "|DVRC/1.1.7566(Mac)|application/x-www-form-urlencoded|-|-", Parse(log[scheme * 5]).fields);
    LogLine post = Parse(log[scheme * 5 + 3]);
    EXPECT_EQ("POST /form", post.method + " " + post.uri);
    EXPECT_EQ(host + "|DVRC/1.1.7566(Mac)|application/x-www-form-urlencoded|9|-", post.fields);
    EXPECT_EQ("/form?q=1", Parse(log[scheme * 5 + 4]).uri);
  }
  EXPECT_NE(Parse(log[0]).connection, Parse(log[5]).connection);
}

// The Host header names the port only when it is not the scheme's own, for
// a GET, a form POST and a file upload alike, as nginx logs it: one nginx on
// ports 80 and 443 of a network namespace of the test's own, one on others.
TEST_F(HttpNginx, TheHostHeaderNamesThePortWhenItIsNotTheSchemes) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([&] {
              const std::string locations = "location = /form { return 200 \"form $request_method\"; }\n";
              auto own = StartNginx("own-ports", certs_.server_cert, certs_.server_key, locations, 80, 443);
              auto other = StartNginx("other-ports", certs_.server_cert, certs_.server_key, locations, 8080, 8443);
              ASSERT_TRUE(own->started());
              ASSERT_TRUE(other->started());
              ASSERT_TRUE(quorv::test::write_file(dir_.file("upload.txt"), "uploaded\n"));
              const struct {
                const char* url;
                quorv::test::NginxServer* server;
                const char* host;
              } rows[] = {
                  {"http://localhost/form", own.get(), "localhost"},
                  {"https://localhost/form", own.get(), "localhost"},
                  {"http://localhost:80/form", own.get(), "localhost"},
                  {"https://localhost:443/form", own.get(), "localhost"},
                  {"http://localhost:8080/form", other.get(), "localhost:8080"},
                  {"https://localhost:8443/form", other.get(), "localhost:8443"},
              };
              for (const auto& row : rows) {
                SCOPED_TRACE(row.url);
                const size_t logged = row.server->access_log().size();
                std::string content;
                EXPECT_EQ(0, Call(std::string(row.url) + "?q=1", &content));
                EXPECT_EQ(0, Call(row.url, &content, "a=1", http::POST));
                CRefObj<quorv::test::TestFileRequest> upload(
                    new quorv::test::TestFileRequest(row.url, "kind=log", dir_.file("upload.txt")));
                EXPECT_EQ(0, CallCode([&] { return http::post_file(upload, 10000); }, &content));
                const std::vector<std::string> log = row.server->access_log();
                ASSERT_EQ(logged + 3, log.size());
                for (size_t i = logged; i < log.size(); ++i) {
                  const LogLine l = Parse(log[i]);
                  EXPECT_EQ(row.host, l.fields.substr(0, l.fields.find('|'))) << log[i];
                }
              }
            }));
}

TEST_F(HttpNginx, CookiesSetByTheServerComeBack) {
  std::string content;
  ASSERT_EQ(0, Call(Url(true, "/login"), &content));
  EXPECT_EQ("in", content);
  ASSERT_EQ(0, Call(Url(true, "/static.txt")));
  // The same server reached over plain HTTP is another jar (another port).
  ASSERT_EQ(0, Call(Url(false, "/static.txt")));
  std::vector<std::string> log = server_->access_log();
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ("-", Parse(log[0]).fields.substr(Parse(log[0]).fields.rfind('|') + 1));
  EXPECT_EQ("lang=en; sid=abc123", Parse(log[1]).fields.substr(Parse(log[1]).fields.rfind('|') + 1));
  EXPECT_EQ("-", Parse(log[2]).fields.substr(Parse(log[2]).fields.rfind('|') + 1));
}

TEST_F(HttpNginx, RedirectIsFollowedOnAFreshConnection) {
  std::string content;
  ASSERT_EQ(0, Call(Url(true, "/old"), &content));
  EXPECT_EQ("static content\n", content);
  std::vector<std::string> log = server_->access_log();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("302", Parse(log[0]).status);
  EXPECT_EQ("/static.txt", Parse(log[1]).uri);
  EXPECT_NE(Parse(log[0]).connection, Parse(log[1]).connection);
}

// An https call must not end in clear text: a redirect to http is refused
// (the call fails with the 3xx status) whether it names the plain port or the
// https server's own port, where the https cookies would otherwise go too.
TEST_F(HttpNginx, RedirectsFromHttpsToHttpAreRefused) {
  ASSERT_EQ(0, Call(Url(true, "/login")));
  for (const char* path : {"/down", "/down-same-port"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(302, Call(Url(true, path), nullptr, "secret=1", http::POST));
  }
  std::vector<std::string> log = server_->access_log();
  ASSERT_EQ(3u, log.size()) << "no request followed a redirect";
  EXPECT_EQ("302", Parse(log[2]).status);
  // The plain server itself still redirects nowhere else and answers.
  std::string content;
  ASSERT_EQ(0, Call(Url(false, "/form"), &content));
  EXPECT_EQ("form GET", content);
}

// Cookies are kept per scheme, host and port: the https jar goes to the
// https server only, and a cookie marked Secure is not kept when a plain-HTTP
// server sets it.
TEST_F(HttpNginx, SecureAndHttpsCookiesNeverTravelInClearText) {
  ASSERT_EQ(0, Call(Url(true, "/secure")));
  ASSERT_EQ(0, Call(Url(false, "/secure")));
  ASSERT_EQ(0, Call(Url(true, "/form")));
  ASSERT_EQ(0, Call(Url(false, "/form")));
  std::vector<std::string> log = server_->access_log();
  ASSERT_EQ(4u, log.size());
  auto cookie = [](const std::string& line) { return line.substr(line.rfind('|') + 1); };
  EXPECT_EQ("tok=s3", cookie(log[2]));
  EXPECT_EQ("-", cookie(log[3]));

  std::string jar;
  http::cookie_get("http://localhost:" + std::to_string(server_->tls_port()) + "/", jar);
  EXPECT_EQ("", jar) << "plain HTTP to the https port has a jar of its own";
}

TEST_F(HttpNginx, CertificatesThatDoNotProveTheServerAreRefused) {
  struct Case {
    const char* name;
    std::string cert, key;
  } cases[] = {
      {"untrusted CA", certs_.wrong_ca_server_cert, certs_.wrong_ca_server_key},
      {"another host name", certs_.other_host_cert, certs_.other_host_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<quorv::test::NginxServer> bad = Start(c.name[0] == 'u' ? "untrusted" : "otherhost", c.cert, c.key);
    ASSERT_TRUE(bad->started());
    CRefObj<TestRequest> r(new TestRequest("https://localhost:" + std::to_string(bad->tls_port()) + "/form"));
    EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, CallCode([&] { return http::call(r, 10000); }));
    EXPECT_TRUE(bad->access_log().empty());
  }
}

// A server (or a relay) that sends its bytes one by one, its genuine TLS
// records too, never lets a single receive time out: a call with a 1 s
// time-out went on for as long as the bytes kept coming, holding the engine's
// process-wide lock, and an unrelated call waited behind it. Each call now
// has one deadline for connect, handshake, request and answer.
TEST_F(HttpNginx, ATricklingServerCannotHoldTheEnginePastTheCallsTimeOut) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    unsigned short target = tls ? server_->tls_port() : server_->port();
    ChildProcess relay(quorv::test::python_peer("tcp_behaviour_peer.py", {"trickle", std::to_string(target)}));
    std::string port = relay.wait_for("PORT ", 60000);
    ASSERT_FALSE(port.empty());

    std::promise<int> slow_code;
    std::thread slow([&] {
      CRefObj<TestRequest> r(
          new TestRequest((tls ? "https://localhost:" : "http://localhost:") + port + "/static.txt"));
      slow_code.set_value(CallCode([&] { return http::call(r, 1000); }));
    });
    // The slow call holds the engine once the relay has its connection.
    EXPECT_FALSE(relay.wait_for("ACCEPTED ", 60000).empty());
    std::promise<int> other_code;
    std::string content;
    std::thread other([&] { other_code.set_value(Call(Url(false, "/static.txt"), &content)); });

    // The relay takes many seconds to pass on nginx's answer, and minutes
    // for its first handshake flight.
    std::future<int> other_done = other_code.get_future();
    bool served = other_done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(served) << "the unrelated call waited behind the trickling one";
    if (!served) relay.stop();  // ends the slow call, so the threads can be joined
    other.join();
    slow.join();
    EXPECT_EQ(-6, slow_code.get_future().get());
    if (served) {
      EXPECT_EQ(0, other_done.get());
      EXPECT_EQ("static content\n", content);
    }
  }
}

}  // namespace
