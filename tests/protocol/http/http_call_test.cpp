// The HTTP client engine against a scripted Python server: the exact request
// text, redirects, statuses, framing (no length, chunked), time-outs, the
// answer size cap, connection reuse and its retry, cookies, multipart
// uploads, and the callback, task and thread forms.
#include "protocol/http/http_call.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/reactor/reactor.h"
#include "protocol/http/http_async.h"
#include "protocol/http/http_keepalive.h"
#include "protocol/http/http_test_request.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using quorv::test::CallCode;
using quorv::test::ChildProcess;
using quorv::test::TestCallback;
using quorv::test::TestFileRequest;
using quorv::test::TestRequest;

namespace {

// Generous bounds: a loaded machine may take seconds to start a peer.
constexpr int kPeerTimeoutMs = 60000;

// One request as the scripted server reported it: the server's number for the connection it came
// on, and its raw bytes. Two requests carrying the same number show that a connection was reused.
struct Seen {
  int connection = 0;
  std::string text;  // the request as it arrived
};

class HttpCall : public ::testing::Test {
 protected:
  // A fresh server for each test prints its port after "PORT ", so its connection numbers start
  // anew every test.
  void SetUp() override {
    server_.reset(new ChildProcess(quorv::test::python_peer("http_script_server.py")));
    std::string port = server_->wait_for("PORT ", kPeerTimeoutMs);
    ASSERT_FALSE(port.empty());
    base_ = "http://127.0.0.1:" + port;
  }

  // The next request the server recorded.
  Seen Next(int timeout_ms = kPeerTimeoutMs) {
    // Parses "REQ <connection> <hex>": the number before the first space, then the hex-encoded
    // request text. When nothing arrives in time there is no space to find, and the Seen stays
    // empty; tests read empty text as "no more requests".
    Seen seen;
    std::string rest = server_->wait_for("REQ ", timeout_ms);
    size_t blank = rest.find(' ');
    if (blank == std::string::npos) return seen;
    seen.connection = std::stoi(rest.substr(0, blank));
    seen.text = quorv::test::from_hex(rest.substr(blank + 1));
    return seen;
  }

  // Sends a plain GET for base_ + path and returns the code CallCode derives; content, when given,
  // receives the answer. The timeout is in milliseconds and is passed to http::call.
  int Get(const std::string& path, std::string* content = nullptr, int timeout = 10000) {
    CRefObj<TestRequest> r(new TestRequest(base_ + path));
    return CallCode([&] { return http::call(r, timeout); }, content);
  }

  std::string base_;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(HttpCall, WritesTheExactRequestText) {
  const std::string port = base_.substr(base_.rfind(':') + 1);
  // Header lines every request carries, in this order, GET included; POST adds Content-Length
  // after them, even for empty data.
  const std::string head = "Accept: */*\r\nHost: 127.0.0.1:" + port +
                           "\r\nUser-Agent: DVRC/1.1.7566(Mac)\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string path;
    std::string data;
    http::call_method method;
    std::string expected;
  } cases[] = {
      {"/ok", "", http::GET, "GET /ok HTTP/1.1\r\n" + head + "\r\n"},
      {"", "", http::GET, "GET / HTTP/1.1\r\n" + head + "\r\n"},
      {"/ok", "a=1&b=x%20y", http::GET, "GET /ok?a=1&b=x%20y HTTP/1.1\r\n" + head + "\r\n"},
      {"/ok", "a=1&b=2", http::POST, "POST /ok HTTP/1.1\r\n" + head + "Content-Length: 7\r\n\r\na=1&b=2"},
      {"/ok", "", http::POST, "POST /ok HTTP/1.1\r\n" + head + "Content-Length: 0\r\n\r\n"},
      // The URL's query is not sent: parameters travel in the data text.
      {"/ok?ignored=1", "", http::GET, "GET /ok HTTP/1.1\r\n" + head + "\r\n"},
  };
  for (const Case& c : cases) {
    CRefObj<TestRequest> r(new TestRequest(base_ + c.path, c.data, c.method));
    std::string content;
    int code = CallCode([&] { return http::call(r, 10000); }, &content);
    Seen seen = Next();
    EXPECT_EQ(c.expected, seen.text) << c.path << " " << c.data;
    // The empty path is sent as "/", which the server does not serve: the call gives 404, and the
    // body is still stored on the request object.
    if (c.path.empty()) {
      EXPECT_EQ(404, code);
      EXPECT_EQ("not found", std::string(r->content()));  // the server's text is kept for a status
    } else {
      // Code 0 means success, and the content handed back equals what the request object stored.
      EXPECT_EQ(0, code);
      EXPECT_EQ(content, std::string(r->content()));
    }
  }
}

// The exchange dump keeps passwords out: of form bodies and queries sent, and
// of the answers.
TEST_F(HttpCall, DumpFileHoldsNoPasswords) {
  quorv::test::TempDir dir;
  const std::string dump = dir.file("exchanges.log");
  // Set before the two calls and reset to the empty path before the file is read.
  http::set_logpath(dump.c_str());
  CRefObj<TestRequest> post(new TestRequest(base_ + "/secret", "code=alice&psw=s3cret", http::POST));
  EXPECT_EQ(0, CallCode([&] { return http::call(post, 10000); }));
  // Each recorded request is drained so that later reads stay in step with the calls.
  Next();
  CRefObj<TestRequest> get(new TestRequest(base_ + "/secret", "auth=tok123&x=1", http::GET));
  EXPECT_EQ(0, CallCode([&] { return http::call(get, 10000); }));
  Next();
  http::set_logpath("");
  const std::string text = quorv::test::read_file(dump);
  // The masked forms must appear: the psw field of a POST body, the auth field of a GET query, and
  // the value inside the tag in the answer.
  for (const char* shown :
       {"\r\n\r\ncode=alice&psw=***\n", "GET /secret?auth=***&x=1 HTTP/1.1", "<fastcodepwd>***</fastcodepwd>"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
  }
  // None of the raw values may appear anywhere in the dump.
  for (const char* secret : {"s3cret", "tok123", "9999"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST_F(HttpCall, SendsAndStoresCookiesPerServer) {
  // The server's answer to /cookies sets the cookies; the next request to the same server must
  // carry them.
  ASSERT_EQ(0, Get("/cookies"));
  Next();
  ASSERT_EQ(0, Get("/ok"));
  Seen seen = Next();
  // Attributes in any letter case stay out of the jar; the later "a" wins.
  EXPECT_NE(std::string::npos, seen.text.find("\r\nCookie: a=3; b=2\r\n")) << seen.text;
}

// A call waits for the engine while a trickling server holds it, but only
// within its own time-out: it then fails as a time-out without touching the
// network. (A 2 s call came back after about 30 s, when the slow call ended.)
TEST_F(HttpCall, TheWaitForTheEngineCountsAgainstTheCallersTimeOut) {
  const std::string target = base_.substr(base_.rfind(':') + 1);
  // A trickling relay in front of the server passes the answer slowly, so a call through it holds
  // the engine for a long time.
  ChildProcess relay(quorv::test::python_peer("tcp_behaviour_peer.py", {"trickle", target}));
  const std::string relay_port = relay.wait_for("PORT ", kPeerTimeoutMs);
  ASSERT_FALSE(relay_port.empty());

  std::promise<int> slow_code;
  std::thread slow([&] {
    CRefObj<TestRequest> r(new TestRequest("http://127.0.0.1:" + relay_port + "/big"));
    slow_code.set_value(CallCode([&] { return http::call(r, kPeerTimeoutMs); }));
  });
  // The slow call holds the engine once its request has reached the server.
  const Seen held = Next();
  // The server numbers connections from 1, so the slow call's connection is the first.
  EXPECT_EQ(1, held.connection);
  EXPECT_EQ(0u, held.text.find("GET /big HTTP/1.1\r\n"));

  // -6 is the time-out code: this 300 ms call gave up while still waiting for the engine.
  EXPECT_EQ(-6, Get("/ok", nullptr, 300));

  relay.stop();  // ends the slow call
  slow.join();
  // The slow call fails once the relay is stopped.
  EXPECT_NE(0, slow_code.get_future().get());
  // The call that timed out opened no connection: the next one is the
  // server's second.
  std::string content;
  EXPECT_EQ(0, Get("/ok", &content));
  // The server answers /ok with its connection number; "ok 2" proves that the timed-out call
  // opened no connection.
  EXPECT_EQ("ok 2", content);
}

TEST_F(HttpCall, FollowsRedirectsWithTheirDataAndStopsAtTheCap) {
  CRefObj<TestRequest> r(new TestRequest(base_ + "/redirect/1"));
  std::string content;
  ASSERT_EQ(0, CallCode([&] { return http::call(r, 10000); }, &content));
  EXPECT_EQ("moved", std::string(r->content()));  // the first object keeps the 3xx content
  Seen first = Next();
  Seen second = Next();
  Seen third = Next();
  // Each /redirect/N points to /redirect/N-1 with from=N, ending at /ok, so every hop carries its
  // own data into the next request.
  EXPECT_EQ(0u, first.text.find("GET /redirect/1 HTTP/1.1\r\n"));
  EXPECT_EQ(0u, second.text.find("GET /redirect/0?from=1 HTTP/1.1\r\n"));
  EXPECT_EQ(0u, third.text.find("GET /ok?from=0 HTTP/1.1\r\n"));
  // Each hop closes the connection it came on.
  EXPECT_NE(first.connection, second.connection);
  EXPECT_NE(second.connection, third.connection);
  // The final content comes from the last hop's connection.
  EXPECT_EQ("ok " + std::to_string(third.connection), content);

  // In a redirect loop the engine stops following after the cap and returns the last 302 status
  // itself.
  EXPECT_EQ(302, Get("/redirect-loop"));
  int hops = 0;
  while (!Next(500).text.empty()) ++hops;
  // The first request plus kMaxRedirects followed ones; a Next(500) with empty text ends the
  // count.
  EXPECT_EQ(1 + http::kMaxRedirects, hops);

  // A 3xx with no Location header is not followed, so its status is the result.
  EXPECT_EQ(302, Get("/no-location"));
}

TEST_F(HttpCall, StatusesAndFramingGiveTheirCodes) {
  struct Case {
    const char* path;
    int code;
    const char* content;
  } cases[] = {
      {"/status/201", 201, ""},    {"/status/204", 204, ""},         {"/status/304", 304, ""}, {"/status/500", 500, ""},
      {"/no-length", -9, nullptr}, {"/chunked", 0, "hello chunked"}, {"/nul", 0, "abc"},
  };
  for (const Case& c : cases) {
    std::string content;
    // Every status other than 200 comes back as itself, 201 and 204 included, rather than as 0. An
    // answer with no length gives -9 (peer close connection), and a chunked answer decodes to its
    // text.
    EXPECT_EQ(c.code, Get(c.path, &content, 5000)) << c.path;
    // A null expected content leaves the body unchecked.
    if (c.content != nullptr) {
      EXPECT_EQ(c.content, content) << c.path;
    }
  }
}

TEST_F(HttpCall, ReadsAreBoundedByTheTimeOutAndTheLockIsFreedAgain) {
  for (const char* path : {"/stall", "/stall-body"}) {
    // Whether the server stalls before the headers or in the middle of the body, the call still
    // ends at its 300 ms time-out with -6.
    EXPECT_EQ(-6, Get(path, nullptr, 300)) << path;
  }
  // Another thread gets the engine once the stalled calls gave up.
  int code = 1;
  // If a stalled call had kept the engine's lock, this call on another thread would wait and then
  // fail rather than answer 0.
  std::thread other([&] { code = Get("/ok"); });
  other.join();
  EXPECT_EQ(0, code);
}

// /big exceeds the answer size cap, so the call fails with -8 (invalid response).
TEST_F(HttpCall, AnOversizedAnswerFailsAsInvalid) { EXPECT_EQ(-8, Get("/big", nullptr, 20000)); }

TEST_F(HttpCall, KeepAliveAnswersReuseTheConnection) {
  // The Connection header decides, in any letter case; the next call shows
  // whether the connection was kept.
  struct Case {
    const char* path;
    bool kept;
  } cases[] = {
      {"/conn/keep-alive", true}, {"/conn/Keep-Alive", true}, {"/conn/KEEP-ALIVE", true}, {"/conn/close", false},
      {"/conn/alive", false},     {"/close", false},          {"/chunked", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, Get(c.path)) << c.path;
    // Records which connection the /conn case came on; the /close that follows reuses it only if
    // the connection was pooled.
    int first = Next().connection;
    ASSERT_EQ(0, Get("/close"));  // never kept, so each case starts clean
    EXPECT_EQ(c.kept, Next().connection == first) << c.path;
  }
}

// The body decodes in full, but the chunked end never arrives, so the connection is not pooled and
// /ok opens a new one.
TEST_F(HttpCall, AChunkedAnswerNotReadToItsEndIsNotPooled) {
  std::string content;
  ASSERT_EQ(0, Get("/chunked-unended", &content));
  EXPECT_EQ("hello chunked", content);
  int first = Next().connection;
  ASSERT_EQ(0, Get("/ok", &content));
  int second = Next().connection;
  EXPECT_NE(first, second);
  EXPECT_EQ("ok " + std::to_string(second), content);
}

TEST_F(HttpCall, AStalePooledConnectionIsRetriedOnceOnAFreshOne) {
  // The server closes the idle connection after answering and reports "CLOSED <n>"; waiting for
  // that line makes sure the pooled connection is stale before the next call.
  ASSERT_EQ(0, Get("/idle-close"));
  int first = Next().connection;
  ASSERT_EQ(std::to_string(first), server_->wait_for("CLOSED ", kPeerTimeoutMs));
  std::string content;
  // The call meets the stale connection, retries once on a fresh one, and still answers 0.
  ASSERT_EQ(0, Get("/ok", &content));
  Seen seen = Next();
  EXPECT_NE(first, seen.connection);
  EXPECT_EQ("ok " + std::to_string(seen.connection), content);
}

TEST_F(HttpCall, BadAddressesFailBeforeAnyExchange) {
  std::string port = base_.substr(base_.rfind(':') + 1);
  struct Case {
    std::string url;
    int code;
  } cases[] = {
      {"ftp://127.0.0.1:" + port + "/ok", -4},
      {"127.0.0.1:" + port + "/ok", -4},
      {"http:///ok", -4},
      {"http://name.invalid:" + port + "/ok", -1},  // unresolvable: never reaches this machine
      {"http://127.0.0.1:1/ok", -1},                // nothing listens
  };
  // A wrong scheme, a missing scheme or an empty host gives -4 (invalid argument); a name that
  // does not resolve, or port 1 with nothing listening, gives -1 (net error).
  for (const Case& c : cases) {
    CRefObj<TestRequest> r(new TestRequest(c.url));
    EXPECT_EQ(c.code, CallCode([&] { return http::call(r, 3000); })) << c.url;
  }
  // None of these calls reached the server: no request is recorded within 300 ms.
  EXPECT_TRUE(Next(300).text.empty());
}

TEST_F(HttpCall, AnIpOverridesTheHostOnlyWhenItIsAUsableAddress) {
  std::string port = base_.substr(base_.rfind(':') + 1);
  // The fourth argument gives an address to connect to in place of resolving the host; the Host
  // header still names the host from the URL.
  CRefObj<TestRequest> by_ip(new TestRequest("http://name.invalid:" + port + "/ok", "", http::GET, "127.0.0.1"));
  ASSERT_EQ(0, CallCode([&] { return http::call(by_ip, 5000); }));
  EXPECT_NE(std::string::npos, Next().text.find("\r\nHost: name.invalid:" + port + "\r\n"));
  // Unusable overrides (all-zero, broadcast, an octet out of range, a name) are ignored and the
  // URL's own host is used, so each call still succeeds.
  for (const char* ip : {"0.0.0.0", "255.255.255.255", "999.1.1.1", "localhost"}) {
    CRefObj<TestRequest> r(new TestRequest(base_ + "/close", "", http::GET, ip));
    EXPECT_EQ(0, CallCode([&] { return http::call(r, 5000); })) << ip;
    Next();
  }
}

TEST_F(HttpCall, MultipartUploadReachesAFormParser) {
  quorv::test::TempDir dir;
  std::string file = dir.file("report.bin");
  // The 18 bytes hold CR LF, a NUL and 0xff; the explicit length keeps the NUL and the bytes after
  // it.
  std::string bytes("line1\r\nline2\0\xff end", 18);
  ASSERT_TRUE(quorv::test::write_file(file, bytes));

  // The data holds a percent-encoded TYPE, a repeated key and a pair with an empty key; no part
  // appears for the empty key in the answer below.
  CRefObj<TestFileRequest> upload(
      new TestFileRequest(base_ + "/upload", "name=abc&TYPE=text%2Fplain&a=1&a=2&=skip", file));
  std::string content;
  ASSERT_EQ(0, CallCode([&] { return http::post_file(upload, 10000); }, &content));
  // Parameters in key order, the first of equal keys, the TYPE value as the
  // part's content type; then the file under its own name.
  EXPECT_EQ("TYPE||text/plain|" + quorv::test::to_hex("text%2Fplain") + "\n" + "a|||" + quorv::test::to_hex("1") +
                "\n" + "name|||" + quorv::test::to_hex("abc") + "\n" + "filedata|report.bin||" +
                quorv::test::to_hex(bytes) + "\n",
            content);
  Seen seen = Next();
  const std::string port = base_.substr(base_.rfind(':') + 1);
  // A multipart post sends Accept and Host but not the User-Agent and form Content-Type lines that
  // a plain call sends.
  EXPECT_EQ(0u,
            seen.text.find("POST /upload HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: "));
  // The boundary is a fixed string, which lets the body be checked byte for byte below.
  EXPECT_NE(std::string::npos, seen.text.find("Content-Type: multipart/form-data; boundary=d280XPGGNXTXBPHNM\r\n\r\n"));

  // Without a file only the parameter parts travel, with no closing delimiter.
  CRefObj<TestFileRequest> plain(new TestFileRequest(base_ + "/upload", "k=v", ""));
  ASSERT_EQ(0, CallCode([&] { return http::post_file(plain, 10000); }, &content));
  seen = Next();
  const std::string body = "--d280XPGGNXTXBPHNM\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n";
  EXPECT_EQ(body, seen.text.substr(seen.text.size() - body.size()));
  // Content-Length counts exactly that parameter body.
  EXPECT_NE(std::string::npos, seen.text.find("Content-Length: " + std::to_string(body.size()) + "\r\n"));
}

TEST_F(HttpCall, CallbackTaskAndThreadFormsReportTheOutcome) {
  CRefObj<TestRequest> good(new TestRequest(base_ + "/ok"));
  CRefObj<TestRequest> bad(new TestRequest(base_ + "/status/500"));

  TestCallback direct;
  // The synchronous form calls the callback before returning, so its status can be read at once.
  http::call_with_callback(good, &direct);
  EXPECT_EQ(0, direct.status());
  EXPECT_EQ(0u, direct.content().find("ok "));
  http::call_with_callback(bad, nullptr);  // a null callback is allowed

  CReactor_T<CTCPSelectTaskTracker> reactor;
  ASSERT_TRUE(reactor.Run(1));
  TestCallback by_task;
  {
    CRefObj<TestRequest> request(new TestRequest(base_ + "/status/500"));
    // The inner scope ends before the task runs, so the task alone holds the request.
    reactor.SetTimer(http::async_call_task(request, &by_task), 0, true);
  }  // the task keeps the request alive
  ASSERT_TRUE(by_task.wait());
  // Through a callback, a 500 status arrives with empty content.
  EXPECT_EQ(500, by_task.status());
  EXPECT_EQ("", by_task.content());
  reactor.Stop();

  TestCallback by_thread;
  // async_call reports on another thread; wait blocks until the callback fires, and calls() being
  // 1 shows that it fired once.
  http::async_call(good, &by_thread);
  ASSERT_TRUE(by_thread.wait());
  EXPECT_EQ(0, by_thread.status());
  EXPECT_EQ(1, by_thread.calls());
}

// A request object that records what the engine reports through on_content, on_message and
// on_code; message and code start at sentinel values, so a report that never came shows.
class ReportingRequest : public http::ihttp_object2, public CReference {
 public:
  explicit ReportingRequest(std::string url) : url_(std::move(url)) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  const char* url() override { return url_.c_str(); }
  const char* data() override { return ""; }
  void on_content(const std::string& c) override { content = c; }
  void on_message(const char* text) override { message = text; }
  void on_code(int c) override { code = c; }
  std::string content, message = "unset";
  int code = 12345;

 private:
  std::string url_;
};

TEST_F(HttpCall, ReportingObjectsHearContentCodeAndText) {
  CRefObj<ReportingRequest> ok(new ReportingRequest(base_ + "/ok"));
  http::call(ok.get(), 5000);
  EXPECT_EQ(0u, ok->content.find("ok "));
  EXPECT_EQ("", ok->message);
  // A success delivers content and an empty message but no code, so code keeps its sentinel.
  EXPECT_EQ(12345, ok->code);

  CRefObj<ReportingRequest> status(new ReportingRequest(base_ + "/status/201"));
  http::call(status.get(), 5000);
  EXPECT_EQ(201, status->code);
  // A non-zero status is reported through on_code, with the text "http error-> " followed by the
  // number.
  EXPECT_EQ("http error-> 201", status->message);

  CRefObj<ReportingRequest> invalid(new ReportingRequest("gopher://x/"));
  http::call(invalid.get(), 5000);
  EXPECT_EQ(-4, invalid->code);
  // An unknown scheme gives -4 and str_error's text for it.
  EXPECT_EQ("invalid argument", invalid->message);
}

TEST(HttpCallParams, UrlsSplitIntoConnectionParameters) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    unsigned short port;
    const char* path;
    bool https;
    const char* key;
  } cases[] = {
      {"https://api.example.com/v1/x", true, "api.example.com", 443, "/v1/x", true, "https://api.example.com"},
      {"HTTPS://api.example.com:8443", true, "api.example.com", 8443, "/", true, "HTTPS://api.example.com:8443"},
      {"http://h:abc/p", true, "h", 80, "/p", false, "http://h:abc"},
      {"https://h:70000/p", true, "h", 80, "/p", true, "https://h:70000"},
      {"http:\\\\h:81\\p", true, "h", 81, "/p", false, "http://h:81"},
      {"ftp://h/p", false, "", 0, "", false, ""},
  };
  for (const Case& c : cases) {
    CRefObj<TestRequest> r(new TestRequest(c.url));
    std::string host, path, key;
    unsigned short port = 0;
    bool https = false;
    ASSERT_EQ(c.ok, http::get_request_params(r, host, port, path, https, key)) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(c.host, host) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
    EXPECT_EQ(c.path, path) << c.url;
    EXPECT_EQ(c.https, https) << c.url;
    EXPECT_EQ(c.key, key) << c.url;
  }
  // The six known codes map to their texts; every other code, here -2, -7, 5 and -10, gives
  // "unkown error", spelled as str_error spells it.
  for (int code : {0, -1, -4, -6, -8, -9, -2, -7, 5, -10}) {
    static const char* const texts[] = {"ok",          "net error",        "invalid argument",
                                        "net timeout", "invalid response", "peer close connection"};
    static const int codes[] = {0, -1, -4, -6, -8, -9};
    std::string expected = "unkown error";
    for (int i = 0; i < 6; ++i) {
      if (codes[i] == code) expected = texts[i];
    }
    EXPECT_EQ(expected, http::str_error(code)) << code;
  }
}

TEST(HttpDynamicServer, BuildsItsUrlAtRunTime) {
  class Dynamic : public http::IDynamicServerObject {
   public:
    const char* data() override { return ""; }
  };
  CRefObj<Dynamic> d(new Dynamic);
  // set_uri_info sets scheme, domain and path, and set_domain_server replaces only the domain,
  // here with a port; url() is built from the parts each time it is asked.
  d->set_uri_info("https", "a.example", "/p");
  EXPECT_STREQ("https://a.example/p", d->url());
  d->set_domain_server("b.example:8443");
  d->set_method(http::POST);
  EXPECT_STREQ("https://b.example:8443/p", d->url());
  EXPECT_EQ(http::POST, d->method());
}

}  // namespace
