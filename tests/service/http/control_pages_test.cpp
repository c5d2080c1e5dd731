// The peer-facing pages over real sockets: requests reach the endpoint's
// listener, its decider hooks them to the page handlers, and curl or a raw
// socket reads the answers byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "core/reactor/reactor.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "service/http/page_router.h"
#include "service/listener/mac_client_event_listener.h"
#include "session/logon/connect_manager.h"
#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/decider_acceptor.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/ports.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::ControlledPeer;
using quorv::test::DeciderAcceptor;
using quorv::test::LogCapture;
using quorv::test::TcpClient;
using quorv::test::TestPluginManager;

// The access password the host compares against. The tests also send it in requests, and
// ForwardedRequests writes it into the listener's configuration.
const char kPassword[] = "pw-4417";

// Builds the exact bytes of a 200 answer. With a cookie, the CID and VER cookies come before
// Content-Length. Content-Length is the body's byte count, so Answer200("ok") ends with
// "Content-Length: 2" and a blank line, then "ok".
std::string Answer200(const std::string& text, const std::string& cookie = "") {
  std::string a = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n";
  if (!cookie.empty()) a += "Set-Cookie: CID=" + cookie + "\r\nSet-Cookie: VER=33568\r\n";
  return a + "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

const std::string kRedirect =
    "<html><head><meta http-equiv=\"Refresh\" content=\"0; url=/\" /></head><body><p>Redirecting...</p></body></html>";
// The status answer has two Cache-Control headers and no Content-Type. Its body "timeout" is the 7
// bytes its Content-Length states.
const std::string kStatus =
    "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nCache-Control: no-store, no-cache, must-revalidate\r\n"
    "Pragma: no-cache\r\nContent-Length: 7\r\n\r\ntimeout";
// The 89 in Content-Length is the byte count of the HTML body that follows.
const std::string kError =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: 89\r\n\r\n"
    "<html><head><title> 400 Bad Request </title></head><body><p>Bad Request</p></body></html>";

// The endpoint is given a plugin manager whose hook sends every request to the page handlers with
// host. The acceptor listens on a loopback port chosen at SetUp.
class ControlPages : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = new TestPluginManager;
    // The plugin does nothing: every answer in these tests comes from the hook.
    manager->SetPlugin([](TestPluginManager&, IPluginStreamRaw*) {});
    // host shares the endpoint's sessions, so ids the pages issue can be checked through
    // endpoint.Sessions().
    host.sessions = endpoint.Sessions();
    host.access_password = [this] {
      std::lock_guard<std::mutex> hold(password_lock);
      return password;
    };
    // The hook returns what HookPageRequest returns.
    manager->hook = [this](const CRequestHandler& request, IBaseStream& stream, IBuffer* data) {
      return HookPageRequest(request, stream, data, host, nullptr);
    };
    endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(manager.get()));
    endpoint.SetAcceptDeadline(&reactor, 20000);
    // The reactor runs before StartListen, which takes it as the acceptor's reactor.
    ASSERT_TRUE(reactor.Run(1));
    ASSERT_TRUE(acceptor.StartListen("127.0.0.1", 0, &reactor));
    // The port is read only after listening on port 0 has bound it.
    port = acceptor.Port();
  }
  void TearDown() override {
    // The reactor stops last, so the clock and password members stay readable until nothing calls
    // them.
    acceptor.Stop();
    manager->Stop();
    reactor.Stop();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // curl's -i output: the answer's head and body as received.
  std::string Curl(std::vector<std::string> args) {
    // -i keeps the status line and headers in the output, -s drops the progress output, and
    // --max-time bounds each run at 20 seconds.
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess curl(argv);
    return curl.read_all();
  }

  // The reactor thread reads the password while the test body changes it.
  void SetPassword(const std::string& value) {
    std::lock_guard<std::mutex> hold(password_lock);
    password = value;
  }

  std::mutex password_lock;  // guards password
  std::string password = kPassword;
  // The sessions' clock: a member, since the reactor thread may ask it until TearDown stops the reactor.
  std::atomic<uint64_t> now{1000000};
  ControlPageHost host;
  CConnectManager connect_manager;
  CRefObj<TestPluginManager> manager;
  CReactor reactor;
  // connect_manager is declared first, so it is built before the endpoint that holds its address
  // and destroyed after it. The acceptor below likewise comes after the endpoint it points to.
  CRemtCtrlClient endpoint{&connect_manager};
  DeciderAcceptor acceptor{&endpoint};
  unsigned short port = 0;
};

// Each row opens a new connection and sends the request with HTTP/1.1 and a Host header. The
// answer must match byte for byte. A closing row must then see the host close the connection. Any
// other row must stay open, and is then repeated as HTTP/1.0, which must close.
TEST_F(ControlPages, AnswersByteForByteAndClosesWhereTheyShould) {
  const std::string rpc = "GET /cgi-bin/rpc?action=fast-login";
  struct Row {
    std::string request;
    std::string answer;
    bool closes;
  } rows[] = {
      {"GET /cgi-bin/rpc?action=login-type", Answer200("{\"__code\":0,\"use_custom\":1} "), true},
      {"GET /cgi-bin/rpc", Answer200("{\"__code\":-1,\"__errmsg\":\"query empty\"} "), true},
      {rpc,
       Answer200("{\"__code\":-2,\"__errmsg\":\"invalid parameter\xA3\xBA"
                 "fastcode\"} "),
       true},
      {rpc + "&fastcode=1", Answer200("{\"__code\":-2,\"__errmsg\":\"Check the login type failed\"} "), true},
      {rpc + "&fastcode=1&use_custom_password=1",
       Answer200("{\"__code\":-2,\"__errmsg\":\"invalid parameter\xA3\xBA verify_string\"} "), true},
      {rpc + "&fastcode=1&use_custom_password=0&verify_string=" + kPassword,
       Answer200("{\"__code\":-3,\"__errmsg\":\"mac client is not support the login type.\"} "), true},
      {rpc + "&fastcode=1&use_custom_password=1&verify_string=nope",
       Answer200("{\"__code\":-2,\"__errmsg\":\"Login the host failed\"} "), true},
      {"GET //CGI-BIN/rpc?action=other", Answer200(""), true},
      {"GET /cgi-bin/login.cgi?act=login&password=nope",
       Answer200("{\"success\":false,\"msg\":\"Logon failure: unknown user name or bad password :-(\r\n\"} "), true},
      {"GET /cgi-bin/login.cgi?act=other", Answer200(kRedirect), true},
      {"GET /query_status", kStatus, false},
      {"GET //Query_Status", kStatus, false},
      {"GET /desktop.list", Answer200("{\"errorcode\":0,\"message\":1}"), true},
      {"GET /cloudconfig?action=a&modules=", Answer200("{\"errorcode\":2,\"message\":\"invalid parameter\"}"), true},
      {"GET /cloudconfig?modules=a|b", Answer200("{\"errorcode\":1,\"message\":\"invalid parameter\"}"), true},
      {"GET /cloudconfig?session=s&action=x&modules=a|b", Answer200("{\"errorcode\":0,\"message\":\"success\"}"), true},
      {"GET /cgi-bin/index.cgi?keepalive", Answer200("ok"), false},
      {"GET /cgi-bin/index.cgi?x", Answer200(""), false},
      {"GET /cgi-bin/perf_mon.cgi", Answer200(""), false},
      {"GET /cgi-bin/control.cgi?__mode=monitor", Answer200(""), false},
      {"GET /cgi-bin/control.cgi?__mode=x", kError, false},
      {"GET /cgi-bin/control.cgi", kError, false},
      {"GET //",
       Answer200("<html><head><meta http-equiv=\"refresh\" content=\"0;URL=cgi-bin/login.cgi\" /></head></html>"),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    TcpClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(row.request + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Receive reads exactly as many bytes as the expected answer, so a longer answer shows up only
    // in the check after it.
    EXPECT_EQ(row.answer, client.Receive(row.answer.size()));
    if (row.closes) {
      EXPECT_TRUE(client.WaitClosed());
    } else {
      EXPECT_EQ("", client.Receive(1, 300)) << "nothing more, still open";
      // HTTP/1.0 closes after any answer.
      TcpClient old(port);
      // The HTTP/1.0 request has no Host header, and it still gets the same answer.
      ASSERT_TRUE(old.Send(row.request + " HTTP/1.0\r\n\r\n"));
      EXPECT_EQ(row.answer, old.Receive(row.answer.size()));
      EXPECT_TRUE(old.WaitClosed());
    }
  }
}

// The same pages as Python's http.client reads them (through the controlling
// peer stand-in): status, body bytes, the CID cookie, and whether the host
// closed the connection after the answer.
TEST_F(ControlPages, PythonHttpClientReadsThePagesFromATable) {
  // The peer runs with --control. Each Control call sends one command line and returns the peer's
  // result line with named fields.
  quorv::test::ControlledPeer peer("controller_peer.py", {"--control"});
  ASSERT_TRUE(peer.ok());
  // Rows append the value of use_custom_password and the parameters after it.
  const std::string fast = "/cgi-bin/rpc?action=fast-login&fastcode=1&use_custom_password=";
  const std::string ok_login = "{\"success\":true,\"msg\":\"Logon ok :-)\r\n\"} ";
  const std::string status_page = "timeout";
  const std::string refresh =
      "<html><head><meta http-equiv=\"refresh\" content=\"0;URL=cgi-bin/login.cgi\" /></head></html>";
  const std::string bad_request =
      "<html><head><title> 400 Bad Request </title></head><body><p>Bad Request</p></body></html>";
  // GET rows pass "-" as the body, and session rows expect a new 32-character id in the CID
  // cookie.
  struct Row {
    std::string method, target, body, version;
    std::string status;  // "-": not answered
    std::string text;
    bool session;  // a fresh id in the CID cookie
    bool closes;
  } rows[] = {
      {"GET", "/cgi-bin/rpc?action=login-type", "-", "1.1", "200", "{\"__code\":0,\"use_custom\":1} ", false, true},
      {"GET", fast + "1&fastcode=1", "-", "1.1", "200",
       "{\"__code\":-2,\"__errmsg\":\"invalid parameter\xA3\xBA verify_string\"} ", false, true},
      {"GET", fast + "1&fastcode=1&verify_string=" + kPassword, "-", "1.1", "200", "", true, true},
      {"POST", "/cgi-bin/login.cgi", std::string("act=login&password=") + kPassword, "1.1", "200", ok_login, true,
       true},
      {"POST", "/cgi-bin/index.cgi", "-", "1.1", "200", kRedirect, false, true},
      {"GET", "/query_status", "-", "1.1", "200", status_page, false, false},
      {"GET", "/query_status", "-", "1.0", "200", status_page, false, true},
      {"GET", "/desktop.list", "-", "1.1", "200", "{\"errorcode\":0,\"message\":1}", false, true},
      {"GET", "/cloudconfig?session=s&action=&modules=a", "-", "1.1", "200",
       "{\"errorcode\":1,\"message\":\"invalid parameter\"}", false, true},
      {"GET", "/cgi-bin/index.cgi?keepalive", "-", "1.0", "200", "ok", false, true},
      {"GET", "/cgi-bin/control.cgi?__mode=x", "-", "1.1", "400", bad_request, false, false},
      {"GET", "//", "-", "1.1", "200", refresh, false, false},
      {"GET", "/cgi-bin/control.cgi?__mode=event", "-", "1.1", "-", "", false, false},
      {"GET", std::string("/cgi-bin/login.cgi?act=login&username=u&password=") + kPassword, "-", "1.1", "-", "",
       false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target + " HTTP/" + row.version);
    // The command line is "http", then host:port, method, target, body and version, separated by
    // blanks.
    const std::string line = peer.Control("http 127.0.0.1:" + std::to_string(port) + " " + row.method + " " +
                                          row.target + " " + row.body + " " + row.version);
    // The reply must begin with "OK "; find returning 0 checks exactly that.
    ASSERT_EQ(0u, line.find("OK ")) << line;
    EXPECT_EQ(row.status, ControlledPeer::Field(line, "status")) << line;
    EXPECT_EQ(row.closes ? "1" : "0", ControlledPeer::Field(line, "closed")) << line;
    // An unanswered row is judged only by its status and closed fields.
    if (row.status == "-") continue;
    const std::string cookie = ControlledPeer::Field(line, "cookie");
    // A session cookie must be 32 characters, and the endpoint's sessions must accept it for
    // 127.0.0.1.
    if (row.session) {
      EXPECT_EQ(32u, cookie.size()) << line;
      EXPECT_TRUE(endpoint.Sessions()->Check(cookie.c_str(), "127.0.0.1"));
    } else {
      EXPECT_EQ("-", cookie);
    }
    // Rows with empty text skip the body check. The fast login with the right password is one of
    // them, because its body carries the new id.
    if (!row.text.empty()) {
      EXPECT_EQ(row.text, quorv::test::from_hex(ControlledPeer::Field(line, "body")));
    }
  }
}

TEST_F(ControlPages, UnansweredRequestsStayOpen) {
  // All three connections are opened and written before any waiting, so each check below overlaps
  // the others' second of waiting.
  const char* requests[] = {
      "GET /cgi-bin/control.cgi?__mode=event HTTP/1.1\r\n\r\n",
      "GET /cgi-bin/login.cgi?act=login&username=u&password=pw-4417 HTTP/1.1\r\n\r\n",
      "GET /cgi-bin/login.cgi?act=logout HTTP/1.1\r\n\r\n",
  };
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (const char* r : requests) {
    clients.push_back(std::make_unique<TcpClient>(port));
    ASSERT_TRUE(clients.back()->Send(r));
  }
  // WaitClosed(1000) returns false while a connection is still open after the wait.
  for (auto& c : clients) EXPECT_FALSE(c->WaitClosed(1000)) << "open and unanswered after 1 s";
}

TEST_F(ControlPages, LoginsIssueRegisteredSessions) {
  // fast-login through curl: the id is the JSON's CID and the cookie, and it is live.
  const std::string fast = Curl(
      {Url("/cgi-bin/rpc?action=fast-login&fastcode=1&use_custom_password=1&verify_string=" + std::string(kPassword))});
  std::smatch m;
  // The id must be 32 letters or digits, and the body must end with "} " right after the VER
  // field.
  ASSERT_TRUE(std::regex_search(fast, m, std::regex("\"CID\":\"([0-9a-zA-Z]{32})\",\"VER\":\"27398\"\\} $"))) << fast;
  const std::string fast_id = m[1];
  EXPECT_NE(std::string::npos, fast.find("Set-Cookie: CID=" + fast_id + "\r\nSet-Cookie: VER=33568\r\n")) << fast;
  // An id issued by the fast login is accepted for the loopback address.
  EXPECT_TRUE(endpoint.Sessions()->Check(fast_id.c_str(), "127.0.0.1"));

  // act=login as a browser posts it: a fresh id, never a fixed one.
  const std::string login = Curl({"--data", std::string("act=login&password=") + kPassword, Url("/cgi-bin/login.cgi")});
  // The id is taken from the cookie header, since this answer carries no CID in its JSON.
  ASSERT_TRUE(std::regex_search(login, m, std::regex("Set-Cookie: CID=([0-9a-zA-Z]{32})\r\n"))) << login;
  EXPECT_NE(std::string::npos, login.find("{\"success\":true,\"msg\":\"Logon ok :-)\r\n\"} ")) << login;
  // Two logins from the same address get different ids.
  EXPECT_NE(fast_id, m[1]);
  EXPECT_TRUE(endpoint.Sessions()->Check(m[1].str().c_str(), "127.0.0.1"));

  // verify-haras hands out a challenge that opens nothing.
  const std::string haras = Curl({Url("/cgi-bin/rpc?action=verify-haras")});
  // A challenge has the same 32-character form as a session id, but Check still refuses it.
  ASSERT_TRUE(std::regex_search(haras, m, std::regex("\"verify_string\":\"([0-9a-zA-Z]{32})\"\\} $"))) << haras;
  EXPECT_FALSE(endpoint.Sessions()->Check(m[1].str().c_str(), "127.0.0.1"));
}

TEST_F(ControlPages, PasswordChecksAreThrottledAndAnEmptyPasswordMatchesNothing) {
  // With refuse_ms at 5000, a refused address stays refused until the clock moves 5000 forward.
  // Only the test moves the clock, through now.
  CControllerSessions::Settings settings;
  settings.refuse_ms = 5000;
  host.sessions = std::make_shared<CControllerSessions>(settings, [this] { return now.load(); });
  // The endpoint and host now share the new sessions, so both see the same failures.
  endpoint.SetSessions(host.sessions);
  LogCapture log;
  const std::string fast = "/cgi-bin/rpc?action=fast-login&fastcode=1&use_custom_password=1&verify_string=";
  // With an empty password, even an empty verify_string fails.
  SetPassword("");
  EXPECT_NE(std::string::npos, Curl({Url(fast)}).find("Login the host failed"));
  SetPassword(kPassword);
  for (int i = 0; i < 4; ++i) EXPECT_NE(std::string::npos, Curl({Url(fast + "wrong")}).find("Login the host failed"));
  // The fifth failure in the window (the empty one counted) refuses the address, right password included.
  EXPECT_NE(std::string::npos, Curl({Url(fast + kPassword)}).find("Login the host failed"));
  // A second right password inside the lockout also fails, and the warning below is still counted
  // only once.
  EXPECT_NE(std::string::npos, Curl({Url(fast + kPassword)}).find("Login the host failed"));
  EXPECT_TRUE(host.sessions->Throttled("127.0.0.1"));
  // The warning is logged once at the moment the address is refused, not once per refused request.
  EXPECT_EQ(1, log.Count("[Security] 127.0.0.1 refused for 5000 ms after 5 failures", LOG_LEVEL_WARNING));
  now += 5000;  // the lockout ends
  // After the clock moves 5000 forward, the right password gets a CID again.
  EXPECT_NE(std::string::npos, Curl({Url(fast + kPassword)}).find("\"CID\":\""));
}

// A login the host had no turn to compare is not told its password is
// wrong: its answer says the host is busy. A compared wrong password, and
// an address refused for its own failures, keep the wrong-password answer;
// the fast login's failure stays the same either way. The sessions' clock
// stands still, so the queue filled below stays full.
TEST_F(ControlPages, ALoginNeverComparedIsAnsweredBusyNotAsAWrongPassword) {
  // Default settings with a clock that never moves, so nothing queued here expires.
  host.sessions = std::make_shared<CControllerSessions>(CControllerSessions::Settings(), [this] { return now.load(); });
  endpoint.SetSessions(host.sessions);
  const std::string wrong =
      Answer200("{\"success\":false,\"msg\":\"Logon failure: unknown user name or bad password :-(\r\n\"} ");
  const std::string busy =
      Answer200("{\"success\":false,\"msg\":\"Logon failure: the host is busy, please try again :-(\r\n\"} ");
  const std::string fast_failure = Answer200("{\"__code\":-2,\"__errmsg\":\"Login the host failed\"} ");
  // ask sends one request on a new connection, reads exactly length bytes and expects the host to
  // close.
  auto ask = [this](const std::string& request, size_t length) {
    TcpClient client(port);
    EXPECT_TRUE(client.Send(request + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    const std::string answer = client.Receive(length);
    EXPECT_TRUE(client.WaitClosed());
    return answer;
  };
  const std::string login = "GET /cgi-bin/login.cgi?act=login&password=";
  const std::string fast = "GET /cgi-bin/rpc?action=fast-login&fastcode=1&use_custom_password=1&verify_string=";

  // The first wrong password is compared, and it leaves a failure on 127.0.0.1.
  EXPECT_EQ(wrong, ask(login + "nope", wrong.size())) << "compared";
  // The turns used up, and the queue full of other networks' checks: a
  // source with a failure gets no place.
  auto other = [](int i) { return "10.7." + std::to_string(i) + ".1"; };
  for (int i = 0; i < 14; ++i) {
    host.sessions->CheckAccessPasswordInTurn("x", kPassword, other(i).c_str(), [](CControllerSessions::TurnAnswer) {});
  }
  // The assert holds the queue at 10 waiting checks; the rest of the test relies on that full
  // queue.
  ASSERT_EQ(10u, host.sessions->WaitingChecks());
  EXPECT_EQ(busy, ask(login + kPassword, busy.size()));
  EXPECT_EQ(fast_failure, ask(fast + kPassword, fast_failure.size()));
  // Four more direct failures follow; the next assert requires that they leave the address
  // throttled.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(host.sessions->CheckAccessPassword("x", kPassword, "127.0.0.1"));
  ASSERT_TRUE(host.sessions->Throttled("127.0.0.1"));
  EXPECT_EQ(wrong, ask(login + kPassword, wrong.size())) << "refused for its own failures";
}

TEST_F(ControlPages, OneRequestOneAnswerWhateverTheReads) {
  // A request in three writes.
  TcpClient split(port);
  // The first write ends in the middle of the path and the second in the middle of a header name,
  // yet exactly one answer comes back.
  ASSERT_TRUE(split.Send("GET /query_st"));
  ASSERT_TRUE(split.Send("atus HTTP/1.1\r\nHo"));
  ASSERT_TRUE(split.Send("st: h\r\n\r\n"));
  EXPECT_EQ(kStatus, split.Receive(kStatus.size()));
  // A second request on the same stream is not read.
  ASSERT_TRUE(split.Send("GET /query_status HTTP/1.1\r\n\r\n"));
  EXPECT_EQ("", split.Receive(1, 500));

  // A POST whose body fills the posted read of 1024 bytes exactly: the
  // read's completion after the answer answers nothing more.
  const std::string post =
      "POST /cgi-bin/index.cgi?keepalive HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x');
  TcpClient filled(port);
  ASSERT_TRUE(filled.Send(post));
  EXPECT_EQ(Answer200("ok"), filled.Receive(Answer200("ok").size()));
  EXPECT_EQ("", filled.Receive(1, 500));

  // An empty POST gets the redirect.
  TcpClient empty(port);
  // The Content-Length of 0 leaves the body empty.
  ASSERT_TRUE(empty.Send("POST /cgi-bin/rpc HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  const std::string answer = Answer200(kRedirect);
  EXPECT_EQ(answer, empty.Receive(answer.size()));
}

// The declared 70000-byte body is sent in full; the connection must close with no answer read.
TEST_F(ControlPages, ABodyOverItsBoundClosesUnanswered) {
  TcpClient client(port);
  ASSERT_TRUE(client.Send("POST /cgi-bin/rpc HTTP/1.1\r\nContent-Length: 70000\r\n\r\n"));
  ASSERT_TRUE(client.Send(std::string(70000, 'a')));
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(ControlPages, LoggedRequestsHideSecrets) {
  LogCapture log;
  Curl({Url("/cgi-bin/index.cgi?verify_string=vs-5521&password=pw-9912&a=1")});
  // The values of verify_string and password are masked, while the other parameters keep theirs.
  EXPECT_TRUE(log.AnyHolds("request /cgi-bin/index.cgi, query verify_string=***&password=***&a=1"));
  EXPECT_FALSE(log.AnyHolds("vs-5521"));
  EXPECT_FALSE(log.AnyHolds("pw-9912"));
}

// Requests no page takes go through the listener's forward proxy to the
// host's web server, a real nginx.
class ForwardedRequests : public ControlPages {
 protected:
  // The base SetUp runs first. Then nginx starts, the configuration is written with its port, and
  // the listener reads that file. Finally the hook is replaced so that every request goes through
  // the listener.
  void SetUp() override {
    ControlPages::SetUp();
    quorv::test::NginxOptions options;
    options.dir = dir.path();
    nginx = std::make_unique<quorv::test::NginxServer>(options);
    ASSERT_TRUE(nginx->started());
    ASSERT_TRUE(quorv::test::write_file(nginx->docroot() + "/index.html", "host web page\n"));
    Forward(nginx->port());
    // The listener is built after Forward, so the configuration file it is given already exists.
    listener = new CMacClientEventListener("", dir.file("quorvad.conf").c_str());
    listener->SetSessions(endpoint.Sessions());
    listener->SetReactor(&reactor);
    manager->hook = [this](const CRequestHandler& request, IBaseStream& stream, IBuffer* data) {
      return listener->HookHttpRequest(request, stream, data);
    };
  }
  // Writes the configuration with the access password under [base] and the target port under
  // [forward]. Calling it again rewrites the file with another port.
  void Forward(unsigned short port) {
    ASSERT_TRUE(quorv::test::write_file(
        dir.file("quorvad.conf"),
        "[base]\npassword=" + std::string(kPassword) + "\n[forward]\nport=" + std::to_string(port) + "\n"));
  }
  quorv::test::TempDir dir;
  std::unique_ptr<quorv::test::NginxServer> nginx;
  CRefObj<CMacClientEventListener> listener;
};

TEST_F(ForwardedRequests, OnlyALoggedInPeerReachesTheWebServer) {
  const std::string cid = endpoint.Sessions()->Issue("127.0.0.1");
  // VER comes before CID in the cookie header, and the session is still found.
  const std::string page = Curl({"-H", "Cookie: VER=33568; CID=" + cid, Url("/")});
  EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK")) << page;
  EXPECT_NE(std::string::npos, page.find("Server: nginx")) << page;
  // 14 is the length of "host web page\n", so the page must be the last bytes of curl's output.
  EXPECT_EQ(page.size() - 14, page.find("host web page\n")) << page;

  // A CID that was never issued, and a request with no cookie at all, both get the 400 answer
  // instead of the web server.
  for (const std::string& cookie :
       {std::string("Cookie: CID=0123456789abcdef0123456789abcdef"), std::string("X-None: 1")}) {
    SCOPED_TRACE(cookie);
    EXPECT_EQ(kError, Curl({"-H", cookie, Url("/")}).substr(0, kError.size()));
  }
  // The pages still answer through the listener.
  EXPECT_EQ(kStatus, Curl({Url("/query_status")}).substr(0, kStatus.size()));
  // Only the logged-in request reached nginx; the refused ones and the status page left nothing in
  // its access log.
  EXPECT_EQ(1u, nginx->access_log().size());
}

TEST_F(ForwardedRequests, ChangingTheAccessPasswordEndsSessions) {
  const std::string cid = endpoint.Sessions()->Issue("127.0.0.1");
  EXPECT_TRUE(endpoint.Sessions()->Check(cid.c_str(), "127.0.0.1"));
  // Changing the password through SetConfig ends the session issued before it.
  ASSERT_TRUE(listener->SetConfig("base", "password", "changed-1"));
  EXPECT_EQ(kError, Curl({"-H", "Cookie: CID=" + cid, Url("/")}).substr(0, kError.size()));
  EXPECT_FALSE(endpoint.Sessions()->Check(cid.c_str(), "127.0.0.1"));
}

TEST_F(ForwardedRequests, ARefusingWebServerClosesThePeersStream) {
  // The configuration is rewritten to a free port where nothing listens, after the listener was
  // made. The peer's connection must then close within 15000.
  Forward(quorv::test::free_tcp_port());
  const std::string cid = endpoint.Sessions()->Issue("127.0.0.1");
  TcpClient client(port);
  ASSERT_TRUE(client.Send("GET /other HTTP/1.1\r\nCookie: CID=" + cid + "\r\n\r\n"));
  EXPECT_TRUE(client.WaitClosed(15000));
}

}  // namespace
