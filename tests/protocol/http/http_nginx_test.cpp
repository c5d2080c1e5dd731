// The HTTP client engine against nginx over HTTP and HTTPS (a test CA made
// at test time): GET and POST as nginx sees them, connection reuse proven
// from nginx's own log, cookies set with add_header, a redirect, and
// certificates that must be refused.
#include <mbedtls/x509.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/http/http_call.h"
#include "protocol/http/http_test_nginx.h"
#include "protocol/http/http_test_request.h"

using quorv::test::CallCode;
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
                      "location = /old { return 302 $scheme://localhost:$server_port/static.txt; }\n");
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
    // The host alone, the engine's user agent, the form type on every request.
    EXPECT_EQ("localhost|DVRC/1.1.7566(Mac)|application/x-www-form-urlencoded|-|-", Parse(log[scheme * 5]).fields);
    LogLine post = Parse(log[scheme * 5 + 3]);
    EXPECT_EQ("POST /form", post.method + " " + post.uri);
    EXPECT_EQ("localhost|DVRC/1.1.7566(Mac)|application/x-www-form-urlencoded|9|-", post.fields);
    EXPECT_EQ("/form?q=1", Parse(log[scheme * 5 + 4]).uri);
  }
  EXPECT_NE(Parse(log[0]).connection, Parse(log[5]).connection);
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

}  // namespace
