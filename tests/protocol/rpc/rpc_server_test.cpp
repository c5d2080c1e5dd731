// The JSON RPC server against real clients written from the wire format:
// Python's http.client and curl posting envelopes (several on one
// connection), a Python socket writing requests in one segment or bytes that
// must be refused, a Python socket on the event port receiving the events a
// service fires from a thread of its own, curl posting as a web page in the
// host's browser would (foreign Host and Origin), and a Python client that
// pipelines requests without reading the replies, and another user's client
// that closes as soon as it has sent.
#include "protocol/rpc/rpc_server_default.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/url_code.h"
#include "protocol/rpc/rpc_message.h"
#include "protocol/rpc/rpc_test_service.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "support/process_memory.h"
#include "support/python_oracle.h"
#include "support/socket_table.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using quorv::test::ChildProcess;
using quorv::test::TestVpnService;
using rpc::protocol::message__;
using rpc::protocol::styled_text;

namespace {

std::vector<std::string> probe_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORV_PYTHON, "-u",
                                std::string(QUORV_SOURCE_DIR) + "/tests/protocol/rpc/rpc_http_probe.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> run_probe(const std::vector<std::string>& args) {
  ChildProcess probe(probe_argv(args));
  return lines_of(probe.read_all(60000));
}

std::string envelope(int type, int channel, const std::string& body) {
  message__ m;
  m.type = type;
  m.channel = channel;
  m.body = body;
  std::string text;
  rpc::json_oarchiver(text) << m;
  return text;
}

Json::Value object(const std::string& json) {
  Json::Value v;
  EXPECT_TRUE(rpc::protocol::parse_json(json, v)) << json;
  return v;
}

struct Reply {
  int status = 0;
  message__ envelope;
};

// "REPLY <status> <content as a JSON string>".
Reply parse_reply(const std::string& line) {
  Reply r;
  std::istringstream in(line);
  std::string word;
  in >> word >> r.status;
  std::string rest;
  std::getline(in, rest);
  Json::Value content;
  EXPECT_TRUE(rpc::protocol::parse_json(rest, content)) << line;
  rpc::json_iarchiver(content.asString()) >> r.envelope;
  return r;
}

std::vector<Reply> replies_of(const std::vector<std::string>& lines) {
  std::vector<Reply> out;
  for (const std::string& line : lines) {
    if (line.rfind("REPLY ", 0) == 0) out.push_back(parse_reply(line));
  }
  return out;
}

std::string post(const std::string& content) {
  std::string body = url_encode(content);
  return "POST /rpccall HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<rpc::server_default>();
    ASSERT_EQ(0, server_->add_service(&service_));
    service_.install();
    request_port_ = quorv::test::free_tcp_port();
    do {
      event_port_ = quorv::test::free_tcp_port();
    } while (event_port_ == request_port_);
    ASSERT_TRUE(server_->start("127.0.0.1", static_cast<unsigned short>(request_port_),
                               static_cast<unsigned short>(event_port_)));
  }
  void TearDown() override {
    service_.release_calls();  // a call a failed test left held
    server_.reset();
  }

  std::string req() const { return std::to_string(request_port_); }
  std::string evt() const { return std::to_string(event_port_); }

  TestVpnService service_;  // outlives the server
  std::unique_ptr<rpc::server_default> server_;
  int request_port_ = 0;
  int event_port_ = 0;
};

Json::Value expected_directory() {
  Json::Value funcs(Json::arrayValue);
  const char* names[] = {"Login", "Logout", "GetGrps", "GetGrpMbrs"};
  for (int i = 0; i < 4; ++i) {
    Json::Value f(Json::objectValue);
    f["id"] = i + 1;
    f["name"] = names[i];
    funcs.append(f);
  }
  Json::Value service(Json::objectValue);
  service["funcs"] = funcs;
  service["id"] = 0;
  service["name"] = "VPNClientRpcService";
  Json::Value directory(Json::objectValue);
  directory["action"] = "serviceinfo";
  directory["services"].append(service);
  return directory;
}

TEST_F(RpcServerTest, CatalogueOverOneHttpClientConnection) {
  struct Case {
    std::string request;
    int channel;       // of the reply
    Json::Value body;  // compared in styled form, byte for byte
  };
  const Case cases[] = {
      {envelope(0, -1, ""), -1, expected_directory()},
      {envelope(0, 0, styled_text(object(R"({"action": 1, "parameters": {"user": "ann"}})"))), 0,
       object(R"({"result_code": 0, "user": "ann"})")},
      {envelope(0, 0, styled_text(object(R"({"action": 3})"))), 0,
       object(R"({"groups": ["alpha", "beta"], "result_code": 0})")},
      {envelope(0, 0, styled_text(object(R"({"action": 2})"))), 0,
       object(R"({"message": "not logged in", "result_code": -1})")},
      {envelope(0, 0, styled_text(object(R"({"action": 99})"))), 0, object(R"({"result_code": 0})")},
      {envelope(0, 5, "{}"), 5, object(R"({"message": "unknow service id:5", "result_code": -1})")},
      {envelope(0, -3, ""), -3, object(R"({"message": "unknow service request:-3", "result_code": -1})")},
      {envelope(1, 0, ""), 0, object(R"({"message": "un acceptable message", "result_code": -2})")},
      {envelope(2, 7, styled_text(object(R"({"action": 0, "key": "k"})"))), -1,
       object(R"({"message": "unknow service id:7"})")},
      {envelope(2, 0, styled_text(object(R"({"action": 5, "key": "k"})"))), -1,
       object(R"({"message": "unacceptable event action"})")},
      {envelope(0, 0, ""), 0, object(R"({"result_code": 0})")},  // last: the service sees a null request
  };
  std::vector<std::string> args{"http", req()};
  for (const Case& c : cases) args.push_back(c.request);
  std::vector<std::string> lines = run_probe(args);
  std::vector<Reply> replies = replies_of(lines);
  ASSERT_EQ(std::size(cases), replies.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(cases[i].request);
    EXPECT_EQ(200, replies[i].status);
    EXPECT_EQ(1, replies[i].envelope.type);
    EXPECT_EQ(cases[i].channel, replies[i].envelope.channel);
    EXPECT_EQ(styled_text(cases[i].body), replies[i].envelope.body);
  }
  EXPECT_TRUE(service_.last_request().isNull());

  std::set<std::string> locals;
  for (const std::string& line : lines) {
    if (line.rfind("LOCAL ", 0) == 0) locals.insert(line);
  }
  EXPECT_EQ(1u, locals.size()) << "every request went over one connection";
}

TEST_F(RpcServerTest, CurlPostsTwiceOnOneConnection) {
  if (!quorv::test::have_program("curl")) GTEST_SKIP() << "curl not installed";
  std::string body = url_encode(envelope(0, 0, styled_text(object(R"({"action": 4, "parameters": {"group": 9}})"))));
  std::string url = "http://127.0.0.1:" + req() + "/rpccall";
  std::string out =
      quorv::test::run_program({"curl", "-s", "--max-time", "20", "-w", "\\n%{num_connects}\\n", "-H",
                                "Content-Type: application/x-www-form-urlencoded", "--data-binary", body, url, url},
                               30000);
  std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(4u, lines.size()) << out;
  EXPECT_EQ("1", lines[1]);
  EXPECT_EQ("0", lines[3]) << "the second post reused the connection";
  for (size_t i : {0u, 2u}) {
    message__ reply;
    rpc::json_iarchiver(url_decode(lines[i])) >> reply;
    EXPECT_EQ(1, reply.type);
    EXPECT_EQ(0, reply.channel);
    EXPECT_EQ(styled_text(object(R"({"group": 9, "result_code": 0})")), reply.body);
  }
}

TEST_F(RpcServerTest, RequestsInOneSegmentAreAllAnswered) {
  std::vector<std::string> lines =
      run_probe({"pipelined", req(), envelope(0, -1, ""), envelope(0, 0, styled_text(object(R"({"action": 3})"))),
                 envelope(0, 0, styled_text(object(R"({"action": 1, "parameters": {"user": "bo"}})")))});
  std::vector<Reply> replies = replies_of(lines);
  ASSERT_EQ(3u, replies.size());
  EXPECT_EQ(styled_text(expected_directory()), replies[0].envelope.body);
  EXPECT_EQ(styled_text(object(R"({"groups": ["alpha", "beta"], "result_code": 0})")), replies[1].envelope.body);
  EXPECT_EQ(styled_text(object(R"({"result_code": 0, "user": "bo"})")), replies[2].envelope.body);
}

TEST_F(RpcServerTest, InvalidAndUnboundedRequests) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // of the channel -1 error reply; empty: any text
    bool closes;
  };
  const Case cases[] = {
      {"GET", "GET /rpccall HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "serialize error", false},
      {"content not JSON", post("not json"), "serialize error", false},
      {"envelope not an object", post("[1, 2]"), "serialize error", false},
      {"member of the wrong type", post(R"({"type": {}, "channel": 0})"), "", false},
      {"body without Content-Length", "POST /rpccall HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nabc", "length required", true},
      {"Content-Length beyond the bound", "POST /rpccall HTTP/1.1\r\nContent-Length: 2000000\r\n\r\nab",
       "request too large", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"raw", req(), quorv::test::to_hex(c.bytes), "1"};
    if (c.closes) args.push_back("close");
    std::vector<std::string> lines = run_probe(args);
    std::vector<Reply> replies = replies_of(lines);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(1, replies[0].envelope.type);
    EXPECT_EQ(-1, replies[0].envelope.channel);
    Json::Value body = object(replies[0].envelope.body);
    if (c.message.empty()) {
      EXPECT_FALSE(body["message"].asString().empty());
    } else {
      EXPECT_EQ(c.message, body["message"].asString());
    }
    bool closed = !lines.empty() && lines.back() == "CLOSED";
    EXPECT_EQ(c.closes, closed);
  }
  EXPECT_EQ(0, service_.calls());
}

// A request the server cannot read may still carry a password: the standard
// error stream gets its method and length, never its text.
TEST_F(RpcServerTest, InvalidRequestIsReportedByMethodAndLengthOnly) {
  const std::string content = R"({"type": 0, "channel": 0, "body": {"user": "alice", "pass": "s3cret")";
  testing::internal::CaptureStderr();
  std::vector<Reply> replies = replies_of(run_probe({"raw", req(), quorv::test::to_hex(post(content)), "1"}));
  std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(-1, replies[0].envelope.channel);
  EXPECT_NE(printed.find("recv invalid request POST, " + std::to_string(content.size()) + " bytes\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
}

TEST_F(RpcServerTest, EventsFiredFromAnotherThreadReachThePythonEventConnection) {
  const int kEvents = 20;
  ChildProcess probe(probe_argv({"events", req(), evt(), std::to_string(kEvents)}));
  // Python starts slowly on a loaded machine.
  std::string key = probe.wait_for("KEY ", 60000);
  std::string cookie = probe.wait_for("COOKIE ", 30000);
  probe.wait_for("READY", 30000);
  EXPECT_EQ(32u, key.size());
  EXPECT_EQ(std::string::npos, key.find_first_not_of("0123456789abcdef")) << key;
  EXPECT_NE(nullptr, server_->get_dispatch(key));

  std::thread firing = service_.fire_from_thread(101, kEvents);
  firing.join();
  for (int i = 1; i <= kEvents; ++i) {
    std::string text = probe.wait_for("EVENT ", 30000);
    ASSERT_FALSE(text.empty()) << "event " << i;
    Json::Value body = object(object(text).asString());
    EXPECT_EQ(2, body["action"].asInt());
    EXPECT_EQ(cookie, std::to_string(body["cookie"].asUInt()));
    EXPECT_EQ(101, body["id"].asInt());
    EXPECT_EQ(key, body["key"].asString());
    EXPECT_EQ(i, body["parameters"]["seq"].asInt());
  }
  std::string removed = probe.wait_for("REMOVED ", 30000);
  EXPECT_EQ("null\n", object(removed).asString());
  probe.wait(30000);
  EXPECT_EQ(0u, service_.listener_count());
}

TEST_F(RpcServerTest, ClosedEventConnectionIsForgotten) {
  std::string first = run_probe({"greeting", evt()}).at(0);
  std::string second = run_probe({"greeting", evt()}).at(0);
  ASSERT_EQ(0u, first.rfind("KEY ", 0));
  EXPECT_NE(first, second) << "every connection gets its own key";
  std::string key = first.substr(4);

  // Both probes closed; the keys go after the removal delay.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->get_dispatch(key) != nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(nullptr, server_->get_dispatch(key));

  // A subscription naming it still gets a cookie, for a listener that never
  // receives anything.
  std::vector<Reply> replies = replies_of(
      run_probe({"http", req(), envelope(2, 0, styled_text(object(R"({"action": 0, "key": ")" + key + R"("})")))}));
  ASSERT_EQ(1u, replies.size());
  EXPECT_GT(object(replies[0].envelope.body)["cookie"].asUInt(), 0u);
  EXPECT_EQ(1u, service_.listeners_without_connection());
}

// A page in the host's browser can post this form-encoded request to
// 127.0.0.1 (no preflight), or reach it through a DNS name rebound to it: the
// browser then names the page's host in Host or Origin. Only requests that
// name this server are served; the others get 403 and reach no service.
TEST_F(RpcServerTest, OnlyRequestsNamingThisServerAreServed) {
  if (!quorv::test::have_program("curl")) GTEST_SKIP() << "curl not installed";
  struct Case {
    std::vector<std::string> headers;
    std::string status;
  };
  const std::string port = req();
  const Case cases[] = {
      {{"Host: evil.example", "Origin: http://evil.example"}, "403"},
      {{"Host: evil.example"}, "403"},
      {{"Origin: http://evil.example"}, "403"},
      {{"Origin: null"}, "403"},
      {{"Origin: https://127.0.0.1:" + port}, "403"},
      {{"Host: 127.0.0.1:1"}, "403"},
      {{"Host: 127.0.0.1.evil.example"}, "403"},
      // A page served on port 80 of this host is another origin.
      {{"Origin: http://localhost"}, "403"},
      {{"Origin: http://127.0.0.1"}, "403"},
      {{"Origin: http://127.0.0.1/"}, "403"},
      {{"Host: 127.0.0.1", "Origin: http://127.0.0.1"}, "403"},
      // What our own client sends, and what a local tool or page of this
      // server itself sends.
      {{"Host: 127.0.0.1"}, "200"},
      {{}, "200"},  // curl's own "Host: 127.0.0.1:<port>"
      {{"Host: localhost:" + port, "Origin: http://localhost:" + port}, "200"},
      {{"Host: LOCALHOST", "Origin: http://127.0.0.1:" + port}, "200"},
  };
  // "Logout": the call the experiment made a web page run.
  std::string body = url_encode(envelope(0, 0, styled_text(object(R"({"action": 2})"))));
  int served = 0;
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& h : c.headers) trace += h + "; ";
    SCOPED_TRACE(trace);
    std::vector<std::string> argv{
        "curl",      "-s", "--max-time",   "20", "-o",
        "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/x-www-form-urlencoded"};
    for (const std::string& h : c.headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.insert(argv.end(), {"--data-binary", body, "http://127.0.0.1:" + port + "/rpccall"});
    EXPECT_EQ(c.status, quorv::test::run_program(argv, 30000));
    if (c.status == "200") ++served;
    EXPECT_EQ(served, service_.calls());
  }
}

// Calls steer the host: a local user who is neither root nor in the admin
// group gets every call answered as a failure (result code -1) and no
// service runs for it; root's calls run.
TEST_F(RpcServerTest, OnlyAdminsCall) {
  if (!quorv::test::have_program("curl")) GTEST_SKIP() << "curl not installed";
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  const std::string body =
      url_encode(envelope(0, 0, styled_text(object(R"({"action": 4, "parameters": {"group": 9}})"))));
  const std::vector<std::string> post{"curl",
                                      "-s",
                                      "--max-time",
                                      "20",
                                      "-H",
                                      "Content-Type: application/x-www-form-urlencoded",
                                      "--data-binary",
                                      body,
                                      "http://127.0.0.1:" + req() + "/rpccall"};
  struct Case {
    bool other_user;  // run as the other user, else as this process
    int result_code;
    int calls;
  } cases[] = {
      {true, -1, 0},
      {false, 0, 1},
  };
  for (const Case& c : cases) {
    message__ reply;
    rpc::json_iarchiver(
        url_decode(quorv::test::run_program(c.other_user ? quorv::test::OtherUser::Command(post) : post, 30000))) >>
        reply;
    Json::Value answer;
    ASSERT_TRUE(rpc::protocol::parse_json(reply.body, answer)) << reply.body;
    EXPECT_EQ(c.result_code, answer["result_code"].asInt()) << reply.body;
    EXPECT_EQ(c.calls, service_.calls());
  }
}

// A local user's Logins on connections it closes the moment it has sent run
// nothing. First 100 while the server's thread is held (root's call waits in
// the service) until every one of their sockets is a time-wait entry, which
// names no owner (uid 0): the server takes them only then. Then 100 more, 50
// at a time, while the server runs. Root's calls, on connections kept open
// until the answer, are served meanwhile.
TEST_F(RpcServerTest, CallsOfAnotherUserWhoClosesAtOnceRunNothing) {
  if (!quorv::test::have_program("curl")) GTEST_SKIP() << "curl not installed";
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  quorv::test::OtherUser others;
  ASSERT_TRUE(others.ok());
  quorv::test::LogCapture log;
  auto login = [](const char* user) {
    Json::Value call(Json::objectValue);
    call["action"] = 1;
    call["parameters"]["user"] = user;
    return envelope(0, 0, styled_text(call));
  };
  const std::vector<std::string> root_post{"curl",
                                           "-s",
                                           "--max-time",
                                           "60",
                                           "-H",
                                           "Content-Type: application/x-www-form-urlencoded",
                                           "--data-binary",
                                           url_encode(login("root")),
                                           "http://127.0.0.1:" + req() + "/rpccall"};
  auto served_to_root = [](const std::string& output) {
    message__ reply;
    rpc::json_iarchiver(url_decode(output)) >> reply;
    Json::Value answer;
    return rpc::protocol::parse_json(reply.body, answer) && answer["result_code"].asInt() == 0 &&
           answer["user"].asString() == "root";
  };
  auto refused = [&log] {
    int n = 0;
    for (const std::string& line : log.Messages()) {
      n += line.find("[rpc] calls from") != std::string::npos && line.find(" refused to uid ") != std::string::npos;
    }
    return n;
  };
  const std::vector<std::string> flood{req(), quorv::test::to_hex(post(login("nobody"))), "100", "50"};

  service_.hold_calls();
  ChildProcess root(root_post);
  ASSERT_TRUE(service_.wait_for_held_call(30000));
  std::set<std::string> ends;
  {
    ChildProcess nobody(others.PythonPeer("send_and_close.py", flood));
    for (std::string line = nobody.read_line(); !line.empty() && line.rfind("DONE ", 0) != 0;
         line = nobody.read_line()) {
      if (line.rfind("CLOSED ", 0) == 0) ends.insert("127.0.0.1:" + line.substr(7));
    }
  }
  ASSERT_EQ(100u, ends.size());
  const std::string server_end = "127.0.0.1:" + req();
  EXPECT_TRUE(quorv::test::wait_until(
      [&] {
        size_t closed = 0;
        for (const auto& row : quorv::test::tcp_table()) {
          closed += row.time_wait && row.peer == server_end && ends.count(row.local) != 0;
        }
        return closed == ends.size();
      },
      30000));
  service_.release_calls();
  EXPECT_TRUE(served_to_root(root.read_all(60000)));
  EXPECT_TRUE(quorv::test::wait_until([&] { return refused() + service_.calls() - 1 >= 100; }, 60000));
  EXPECT_EQ(1, service_.calls());

  ChildProcess nobody(others.PythonPeer("send_and_close.py", flood));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(served_to_root(quorv::test::run_program(root_post, 60000))) << i;
  EXPECT_EQ("100", nobody.wait_for("DONE ", 60000));
  EXPECT_TRUE(quorv::test::wait_until([&] { return refused() + service_.calls() - 4 >= 200; }, 60000));
  EXPECT_EQ(4, service_.calls());
  EXPECT_EQ(200, refused());
}

// Cookies are 1, 2, 3...: any local client could name another's. Only the
// connection that subscribed may unsubscribe.
TEST_F(RpcServerTest, ASubscriptionIsRemovedOnlyByTheConnectionThatMadeIt) {
  std::vector<Reply> added =
      replies_of(run_probe({"http", req(), envelope(2, 0, styled_text(object(R"({"action": 0, "key": "k"})")))}));
  ASSERT_EQ(1u, added.size());
  unsigned cookie = object(added[0].envelope.body)["cookie"].asUInt();
  ASSERT_GT(cookie, 0u);
  ASSERT_EQ(1u, service_.listener_count());

  std::string remove =
      envelope(2, 0, styled_text(object(R"({"action": 1, "key": "k", "cookie": )" + std::to_string(cookie) + "}")));
  std::vector<Reply> removed = replies_of(run_probe({"http", req(), remove}));
  ASSERT_EQ(1u, removed.size());
  EXPECT_EQ("null\n", removed[0].envelope.body);  // as for a cookie it does not know
  EXPECT_EQ(1u, service_.listener_count());
  // The subscribing connection itself removing its own cookie is shown by
  // EventsFiredFromAnotherThreadReachThePythonEventConnection.
}

// A client that pipelines requests and never reads made the replies queue
// without bound (65 MB of requests grew a server's VmRSS to 1 GB). The server
// stops reading such a connection while 1 MiB of replies wait, and goes on
// once the client reads: every whole request sent is answered.
TEST_F(RpcServerTest, AClientThatDoesNotReadHoldsTheServerMemoryBounded) {
  const int kMiB = 8;                      // of requests; their replies are several times larger
  const long kGrowthBoundKib = 16 * 1024;  // 1 MiB of replies and what serving takes
  quorv::test::TempDir dir;
  std::string go = dir.file("go");
  long before = quorv::test::HeldKib();
  ASSERT_GT(before, 0);
  ChildProcess flood(probe_argv({"flood", req(), envelope(0, -1, ""), std::to_string(kMiB), go}));
  std::string sent = flood.wait_for("SENT ", 240000);
  ASSERT_FALSE(sent.empty());
  long growth = quorv::test::HeldKib() - before;
  EXPECT_LT(growth, kGrowthBoundKib) << "sent: " << sent;
  EXPECT_NE(std::string::npos, sent.find("STALLED")) << sent;

  ASSERT_TRUE(quorv::test::write_file(go, ""));
  std::string replies = flood.wait_for("REPLIES ", 240000);
  EXPECT_EQ(sent.substr(0, sent.find(' ')), replies);
  flood.wait(30000);
}

}  // namespace
