// The setup web page over real sockets, asked by curl (and, for a look at
// it, headless chromium): the exact HTTP/1.0 answer, values from the
// configuration escaped and placed in one pass, the form actions, requests
// from other origins refused, methods left unanswered, the account login
// kept off the reactor, and the forms of callers who are not admins refused:
// another local user (also one who closes the moment it has sent), and a
// caller on another address, who cannot be identified. The host event listener is the real one over a
// configuration file; the remote client a recording stand-in that moves the
// listener's state as a logon or logout would.
#include "service/setup/website_notify_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/task_bind.h"
#include "core/reactor/reactor.h"
#include "service/setup/setup_page.h"
#include "support/artefacts.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/programs.h"
#include "support/socket_table.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::TcpClient;

constexpr char kVisitPassword[] = "visit-pw-5521";

// The remote client as the page uses it: Login and Logout move the
// listener's state; LoginWithAccount records its arguments and blocks until
// the test releases it.
class StandInClient : public IRemoteClient, public CReference {
 public:
  explicit StandInClient(CMacClientEventListener* listener) : m_listener(listener) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  bool Login() override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      calls.push_back("login");
    }
    if (login_answer) m_listener->OnStateChanged(1, 0);
    return login_answer;
  }
  bool Logout() override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      calls.push_back("logout");
    }
    m_listener->OnStateChanged(0, 0);
    return true;
  }
  bool LoginWithAccount(const char* account, const char* password) override {
    std::unique_lock<std::mutex> hold(m_lock);
    calls.push_back(std::string("account ") + account + " " + password);
    m_changed.notify_all();
    m_changed.wait_for(hold, std::chrono::seconds(20), [this] { return m_released; });
    return account_answer;
  }
  // Lets a waiting account login return `answer`.
  void Answer(bool answer) {
    std::lock_guard<std::mutex> hold(m_lock);
    account_answer = answer;
    m_released = true;
    m_changed.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(m_lock);
    return calls;
  }

  bool set_udp_server_addr(const char*) override { return true; }
  bool set_tcp_server_addr(const char*) override { return true; }
  bool Start() override { return true; }
  bool Stop() override { return true; }
  bool LoginWithAccessCode() override { return true; }
  bool LoginWithMac(const char*) override { return true; }
  int GetLoginError() override { return 0; }
  CRefObj<IEventListener> SetEventListener(IEventListener*) override { return nullptr; }
  bool GetP2PAddress(unsigned int, char*, int&) override { return false; }
  CRefObj<IReferenceCounter> RefCounter() override { return nullptr; }
  long RegisterClient(IPluginStreamRaw*, _PLUGIN_NETWORK_TYPE, const char*, const char*, unsigned long*) override {
    return 0;
  }
  bool HookHttpRequest(const CRequestHandler&, IBaseStream&, IBuffer*) override { return false; }

  std::atomic<bool> login_answer{true};  // set by the test body, read on the reactor thread
  bool account_answer = true;

 private:
  CMacClientEventListener* m_listener;  // outlives the client
  std::mutex m_lock;                    // guards calls and the release
  std::condition_variable m_changed;
  std::vector<std::string> calls;
  bool m_released = false;
};

// curl's whole output (head and body) for `args`.
std::string Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-s", "-i", "--max-time", "20"});
  ChildProcess curl(args);
  return curl.read_all(30000);
}

std::string Body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class SetupPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::have_program("curl")) GTEST_SKIP() << "needs curl";
    path_ = dir_.file("quorvad.conf");
    std::ofstream(path_) << "[base]\nhostname=<b>&\"'\nfastcode=k123456789\npassword=" << kVisitPassword
                         << "\nsoftversion=2.0.7\n";
    listener_ = new CMacClientEventListener("", path_.c_str());
    listener_->OnStateChanged(1, 0);
    client_ = new StandInClient(listener_.get());
    server_ = std::make_unique<WebsiteNotifyServer>(CRefObj<IRemoteClient>(client_.get()), listener_);
    server_->SetAccountPauseMs(10);
    ASSERT_TRUE(reactor_.Run(1));
    ASSERT_TRUE(server_->Start("127.0.0.1:0", &reactor_));
    address_ = server_->GetAddress();
    port_ = static_cast<unsigned short>(std::stoi(address_.substr(address_.find(':') + 1)));
  }
  void TearDown() override {
    ReleaseReactor();
    if (client_) client_->Answer(false);  // no login left waiting
    if (server_) server_->Stop();
    if (other_) other_->Stop();
    reactor_.Stop();
    server_.reset();
    other_.reset();
    // The account worker lets go of the listener just after its answer went
    // out: wait for it, so that the listener and its VPN thread end with the
    // test rather than on that thread while the program exits.
    if (listener_) {
      EXPECT_TRUE(quorv::test::wait_until([this] {
        listener_->AddRef();
        return listener_->Release() == 1;
      }));
    }
  }

  std::string Url(const std::string& path) const { return "http://" + address_ + path; }
  std::string Get(const std::string& path = "/") { return Curl({Url(path)}); }
  std::string Post(const std::string& path, const std::string& body, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--data-raw", body, Url(path)});
    return Curl(extra);
  }
  std::string Value(const char* section, const char* key) {
    char out[264] = "";
    listener_->GetConfig(section, key, out, sizeof out);
    return out;
  }
  // Holds the page's one reactor thread (it accepts and reads nothing) until
  // ReleaseReactor.
  void HoldReactor() {
    auto gate = std::make_shared<Gate>();
    gate_ = gate;
    reactor_.SetTimer(ITaskBind([gate] {
                        std::unique_lock<std::mutex> hold(gate->lock);
                        gate->held = true;
                        gate->changed.notify_all();
                        gate->changed.wait(hold, [&] { return gate->open; });
                      }),
                      0, true);
    std::unique_lock<std::mutex> hold(gate->lock);
    ASSERT_TRUE(gate->changed.wait_for(hold, std::chrono::seconds(10), [&] { return gate->held; }));
  }
  void ReleaseReactor() {
    if (!gate_) return;
    std::lock_guard<std::mutex> hold(gate_->lock);
    gate_->open = true;
    gate_->changed.notify_all();
  }

  quorv::test::LogCapture log_;
  quorv::test::TempDir dir_;
  std::string path_;
  CRefObj<CMacClientEventListener> listener_;
  CRefObj<StandInClient> client_;
  CReactor reactor_;
  std::unique_ptr<WebsiteNotifyServer> server_, other_;
  std::string address_;
  unsigned short port_ = 0;

 private:
  struct Gate {
    std::mutex lock;  // guards held and open
    std::condition_variable changed;
    bool held = false;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_;
};

TEST_F(SetupPage, AnyGetAnswersTheStatusPageInOneHttp10Answer) {
  TcpClient raw(port_);
  ASSERT_TRUE(raw.Send("GET /some/where?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string answer = raw.ReceiveUntil("</html>");
  EXPECT_TRUE(raw.WaitClosed());
  const std::string body = Body(answer);
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\nRevision: $Revision: 35966 $\r\n"
      "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n",
      answer.substr(0, answer.size() - body.size()));

  EXPECT_NE(std::string::npos, body.find("<td class=\"v\">&lt;b&gt;&amp;&quot;&#39;</td>")) << "host name escaped";
  EXPECT_EQ(std::string::npos, body.find("<b>&\"'"));
  EXPECT_NE(std::string::npos, body.find("<h3>123456789</h3>"));
  EXPECT_NE(std::string::npos, body.find("<td class=\"v\">ONLINE</td>"));
  EXPECT_NE(std::string::npos, body.find("<td class=\"v\">OK</td>"));
  EXPECT_NE(std::string::npos, body.find("name=\"port\" value=\"127.0.0.1:80\""));
  EXPECT_NE(std::string::npos, body.find("name=\"visitpwd\" value=\"\""));
  EXPECT_NE(std::string::npos, body.find("Dorvanel client version 2.0.7"));
  EXPECT_NE(std::string::npos, body.find("<td class=\"v\">Bound account to use</td>"));
  EXPECT_EQ(std::string::npos, body.find(kVisitPassword));
  for (const char* name : {"HOSTNAME", "FASTCODE", "STATUS", "LASTERROR", "VISITPASSWORD", "VPNSTATE", "FORWARD",
                           "LOGINERROR", "LINUXVERSION"}) {
    EXPECT_EQ(std::string::npos, body.find(std::string("%") + name + "%")) << name;
  }

  // The same page for curl, whatever the path.
  EXPECT_EQ(body, Body(Get("/index.html")));
}

TEST_F(SetupPage, ValuesAsTheyShow) {
  const struct {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
    std::string shown;
  } rows[] = {
      {"fast code without k", "base", "fastcode", "123456789", "<h3>N/A</h3>"},
      {"empty fast code", "base", "fastcode", "", "<h3>N/A</h3>"},
      {"k alone", "base", "fastcode", "k", "<h3></h3>"},
      // One pass: a value is never searched for placeholders.
      {"placeholder in a value", "base", "hostname", "%STATUS% %LOGINERROR%",
       "<td class=\"v\">%STATUS% %LOGINERROR%</td>"},
      {"forward address", "forward", "ip", "10.0.0.9", "value=\"10.0.0.9:80\""},
      {"forward port", "forward", "port", "8080", "value=\"10.0.0.9:8080\""},
      {"markup in the forward address", "forward", "ip", "\"><script>", "value=\"&quot;&gt;&lt;script&gt;:8080\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(listener_->SetConfig(row.section, row.key, row.value));
    const std::string body = Body(Get());
    EXPECT_NE(std::string::npos, body.find(row.shown)) << body;
  }
  // States and errors outside the tables.
  listener_->OnStateChanged(7, 9);
  const std::string body = Body(Get());
  EXPECT_NE(std::string::npos, body.find("<td class=\"v\">unknown status 7</td>"));
  EXPECT_NE(std::string::npos, body.find("<td class=\"v\">unknown err 9</td>"));
  EXPECT_NE(std::string::npos, body.find("<td class=\"v\">OFFLINE</td>")) << "the VPN part while not on line";
}

TEST_F(SetupPage, FormsChangeSettingsAndAnswerTheJumpPage) {
  const std::string jump = quorv::setup::kJumpPage;
  EXPECT_EQ(jump, Body(Post("/save", "port=10.1.2.3:8081&save=Save")));
  EXPECT_EQ("10.1.2.3", Value("forward", "ip"));
  EXPECT_EQ("8081", Value("forward", "port"));
  EXPECT_NE(std::string::npos, Body(Get()).find("value=\"10.1.2.3:8081\""));
  // Without ':' nothing changes.
  EXPECT_EQ(jump, Body(Post("/save", "port=9999")));
  EXPECT_EQ("8081", Value("forward", "port"));

  // An empty visit password keeps the stored one: the page never shows it.
  EXPECT_EQ(jump, Body(Post("/visitpassword", "visitpwd=&saveVisitPassword=Save")));
  EXPECT_EQ(kVisitPassword, Value("base", "password"));
  EXPECT_EQ(jump, Body(Post("/visitpassword", "visitpwd=new%20pw")));
  EXPECT_EQ("new pw", Value("base", "password"));

  // Unknown paths and values change nothing.
  EXPECT_EQ(jump, Body(Post("/elsewhere", "port=1.1.1.1:1")));
  EXPECT_EQ(jump, Body(Post("/login", "login=Restart")));
  EXPECT_EQ("8081", Value("forward", "port"));

  // Logout, then the page shows the host off line.
  EXPECT_EQ(jump, Body(Post("/login", "login=Logout")));
  EXPECT_NE(std::string::npos, Body(Get()).find("<td class=\"v\">OFFLINE</td>"));
  EXPECT_EQ(jump, Body(Post("/login", "login=Login")));
  EXPECT_NE(std::string::npos, Body(Get()).find("<td class=\"v\">ONLINE</td>"));
  client_->login_answer = false;
  EXPECT_NE(std::string::npos, Body(Post("/login", "login=Login")).find("<font color=\"red\"><br>Login error</font>"));
  EXPECT_EQ((std::vector<std::string>{"logout", "login", "login"}), client_->Calls());

  // An account without a password.
  EXPECT_NE(std::string::npos,
            Body(Post("/account", "account=alice&password=")).find("<font color=\"red\"><br>Login Info empty</font>"));
  EXPECT_EQ(3u, client_->Calls().size());
  EXPECT_FALSE(log_.AnyHolds(kVisitPassword));
  EXPECT_FALSE(log_.AnyHolds("new pw"));
}

TEST_F(SetupPage, AnAccountLoginRunsOffTheReactorAndAnswersWhenDone) {
  // The body is decoded before it is split: an encoded '&' splits the value.
  TcpClient slow(port_);
  const std::string body = "account=al%26password=pw";
  ASSERT_TRUE(slow.Send("POST /account HTTP/1.1\r\nHost: " + address_ +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(quorv::test::wait_until([&] { return client_->Calls().size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"logout", "account al pw"}), client_->Calls());

  // Meanwhile the page answers at once.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_NE(std::string::npos, Get().find("HTTP/1.0 200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));

  client_->Answer(false);
  const std::string answer = slow.ReceiveUntil("</html>", 20000);
  EXPECT_NE(std::string::npos, answer.find("<br>Login Info error")) << answer;
  EXPECT_TRUE(slow.WaitClosed());
}

TEST_F(SetupPage, PostsFromAnotherOriginAreForbiddenAndOtherMethodsUnanswered) {
  const std::string port = std::to_string(port_);
  const struct {
    const char* name;
    std::vector<std::string> headers;
    bool allowed;
  } rows[] = {
      {"curl's own Host", {}, true},
      {"localhost", {"-H", "Host: localhost:" + port}, true},
      {"page origin", {"-H", "Origin: http://127.0.0.1:" + port}, true},
      {"page referer", {"-H", "Referer: http://127.0.0.1:" + port + "/"}, true},
      {"foreign host", {"-H", "Host: attacker.example:" + port}, false},
      {"another port", {"-H", "Host: 127.0.0.1:1"}, false},
      {"no host", {"-H", "Host:"}, false},
      {"foreign origin", {"-H", "Origin: http://attacker.example"}, false},
      {"null origin", {"-H", "Origin: null"}, false},
      {"foreign referer", {"-H", "Referer: http://attacker.example/page"}, false},
      {"prefix referer", {"-H", "Referer: http://127.0.0.1:" + port + ".attacker.example/"}, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string value = "10.0.0." + std::to_string(++n) + ":80";
    const std::string answer = Post("/save", "port=" + value, row.headers);
    if (row.allowed) {
      EXPECT_EQ(0u, answer.find("HTTP/1.0 200 OK")) << answer;
      EXPECT_EQ(value.substr(0, value.find(':')), Value("forward", "ip"));
    } else {
      EXPECT_EQ(0u, answer.find("HTTP/1.0 403 Forbidden")) << answer;
      EXPECT_NE(value.substr(0, value.find(':')), Value("forward", "ip"));
    }
  }

  // Other methods get no answer; one the reader sees whole is closed.
  TcpClient head(port_);
  ASSERT_TRUE(head.Send("HEAD / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ("", head.Receive(1, 2000));
  TcpClient put(port_);
  ASSERT_TRUE(put.Send("PUT /save HTTP/1.0\r\nContent-Length: 9\r\n\r\nport=1:1\n"));
  EXPECT_EQ("", put.Receive(1, 2000));
  EXPECT_TRUE(put.WaitClosed());
  EXPECT_EQ("10.0.0.4", Value("forward", "ip"));
}

// The page answers only its own names: a rebinding name reads nothing, not
// even the status page with the access code. Without Host it answers.
TEST_F(SetupPage, GetsForAnotherHostNameAreForbidden) {
  const std::string port = std::to_string(port_);
  const struct {
    std::string host;  // empty: no Host line
    bool served;
  } rows[] = {
      {"127.0.0.1:" + port, true},
      {"127.0.0.1", true},
      {"LOCALHOST:" + port, true},
      {"localhost", true},
      {"", true},
      {"rebind.evil.example:" + port, false},
      {"rebind.evil.example", false},
      {"127.0.0.1:1", false},
      {"127.0.0.1.evil.example:" + port, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    TcpClient raw(port_);
    ASSERT_TRUE(raw.Send("GET / HTTP/1.1\r\n" + (row.host.empty() ? "" : "Host: " + row.host + "\r\n") + "\r\n"));
    const std::string answer = raw.ReceiveUntil(row.served ? "</html>" : "\r\n\r\n");
    EXPECT_TRUE(raw.WaitClosed());
    EXPECT_EQ(0u, answer.find(row.served ? "HTTP/1.0 200 OK" : "HTTP/1.0 403 Forbidden")) << answer;
    EXPECT_EQ(row.served, answer.find("123456789") != std::string::npos) << answer;
  }
}

// Only root and the admin group change anything through the page; another
// local user's forms are forbidden and change nothing.
TEST_F(SetupPage, OnlyAdminsPost) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  for (const auto& form : std::vector<std::pair<std::string, std::string>>{
           {"/visitpassword", "visitpwd=chosen"}, {"/save", "port=10.9.9.9:22"}, {"/login", "login=Logout"}}) {
    SCOPED_TRACE(form.first);
    ChildProcess curl(quorv::test::OtherUser::Command(
        {"curl", "-s", "-i", "--max-time", "20", "--data-raw", form.second, Url(form.first)}));
    const std::string answer = curl.read_all(30000);
    EXPECT_EQ(0u, answer.find("HTTP/1.0 403 Forbidden")) << answer;
  }
  EXPECT_EQ(kVisitPassword, Value("base", "password"));
  EXPECT_EQ("", Value("forward", "ip"));
  EXPECT_TRUE(client_->Calls().empty());
  EXPECT_TRUE(log_.AnyHolds("POST /visitpassword refused to uid 65534: not an admin"));
  // The same user reads the page.
  ChildProcess curl(quorv::test::OtherUser::Command({"curl", "-s", "-i", "--max-time", "20", Url("/")}));
  EXPECT_EQ(0u, curl.read_all(30000).find("HTTP/1.0 200 OK"));
  // Root's form acts.
  EXPECT_EQ(quorv::setup::kJumpPage, Body(Post("/visitpassword", "visitpwd=chosen")));
  EXPECT_EQ("chosen", Value("base", "password"));
}

// Forms sent in pieces by a client that closes right after the last byte,
// before the page has the request whole: the page's thread is held until no
// process holds the client's end (a time-wait entry names no owner: uid 0, no
// inode; with the namespace's time-wait table full the kernel keeps none).
// Who sent a request is what the kernel told as the page accepted the
// connection. Another local user's forms are refused and logged, and change
// nothing, whether the page took the connection while it was open (the
// caller is nobody) or only after the close (the caller is not identified).
// Root's form is served when the page took the connection while it was open,
// and refused when it had closed before: ask while connected.
TEST_F(SetupPage, FormsOfClientsThatCloseAtOnceAreJudgedByWhoConnected) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  quorv::test::OtherUser others;
  ASSERT_TRUE(others.ok());
  // Sends `body` to `path` as nobody or root, 4 bytes every 2 ms, and closes
  // right after the last 2, with the page's thread held meanwhile; the page
  // accepts first when `accept_first`. Answers the page's log since then.
  auto post_and_close = [&](bool as_nobody, const std::string& path, const std::string& body, bool accept_first) {
    quorv::test::LogCapture log;
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: " + address_ +
        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    const std::vector<std::string> args{std::to_string(port_), quorv::test::to_hex(request), "1", "1", "4", "2", "2"};
    if (!accept_first) HoldReactor();
    ChildProcess sender(as_nobody ? others.PythonPeer("send_and_close.py", args)
                                  : quorv::test::python_peer("send_and_close.py", args));
    const std::string client_end = "127.0.0.1:" + sender.wait_for("READY ");
    EXPECT_NE(client_end, "127.0.0.1:");
    if (accept_first) {
      // Accepted: the page's end of the connection has an inode.
      EXPECT_TRUE(quorv::test::wait_until([&] {
        for (const auto& row : quorv::test::tcp_table()) {
          if (row.local == address_ && row.peer == client_end) return row.inode != 0;
        }
        return false;
      }));
      HoldReactor();
    }
    EXPECT_EQ(0, ::kill(sender.pid(), SIGUSR1));
    EXPECT_EQ(client_end, "127.0.0.1:" + sender.wait_for("CLOSED "));
    EXPECT_TRUE(quorv::test::wait_until([&] { return quorv::test::tcp_end_unheld(client_end, address_); }));
    ReleaseReactor();
    EXPECT_TRUE(quorv::test::wait_until([&] { return log.AnyHolds("CWebsiteHandler post request: " + path); }));
    return log;
  };

  const std::pair<std::string, std::string> forms[] = {{"/visitpassword", "visitpwd=chosen"},
                                                       {"/account", "account=mallory&password=pw"},
                                                       {"/login", "login=Logout"},
                                                       {"/save", "port=10.9.9.9:22"}};
  for (const bool accept_first : {true, false}) {
    for (const auto& form : forms) {
      SCOPED_TRACE(form.first + (accept_first ? ", accepted while open" : ", accepted after the close"));
      const quorv::test::LogCapture log = post_and_close(true, form.first, form.second, accept_first);
      const std::string refusal = "POST " + form.first + " refused to uid " + (accept_first ? "65534" : "-1");
      EXPECT_TRUE(quorv::test::wait_until([&] { return log.AnyHolds(refusal); })) << refusal;
    }
  }
  EXPECT_EQ(kVisitPassword, Value("base", "password"));
  EXPECT_EQ("", Value("forward", "ip"));
  EXPECT_TRUE(client_->Calls().empty());

  post_and_close(false, "/visitpassword", "visitpwd=by-root", true);
  EXPECT_TRUE(quorv::test::wait_until([&] { return Value("base", "password") == "by-root"; }));
  const quorv::test::LogCapture log = post_and_close(false, "/save", "port=10.8.8.8:22", false);
  EXPECT_TRUE(quorv::test::wait_until([&] { return log.AnyHolds("POST /save refused to uid -1"); }));
  EXPECT_EQ("", Value("forward", "ip"));
}

// Several users who are not admins crowd the page with idle connections, each
// within its own bound: together they get half of the page's connections,
// and root is still answered. The page comes up under a low descriptor limit,
// which gives it a cap a few users can fill.
TEST_F(SetupPage, SeveralOtherUsersTogetherLeaveHalfThePageToAdmins) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  quorv::test::OtherUser others;
  ASSERT_TRUE(others.ok());
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  other_ = std::make_unique<WebsiteNotifyServer>(CRefObj<IRemoteClient>(client_.get()), listener_);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_TRUE(other_->Start("127.0.0.1:0", &reactor_));
  const std::string address = other_->GetAddress();
  const int cap = other_->census().max_connections();
  ASSERT_LT(cap, 4 * kLocalPerUidConnections);

  // Enough users to fill the page, were they let.
  const int users = cap / kLocalPerUidConnections + 1;
  std::vector<std::unique_ptr<ChildProcess>> crowd;
  for (int i = 0; i < users; ++i) {
    crowd.push_back(std::make_unique<ChildProcess>(
        others.PythonPeer("tray_ipc_peer.py",
                          {"hold", "tcp:" + address.substr(address.find(':') + 1),
                           std::to_string(kLocalPerUidConnections)},
                          60001 + i)));
    ASSERT_EQ(crowd.back()->read_line(), "OPEN " + std::to_string(kLocalPerUidConnections)) << i;
  }
  // The page accepts in order: root's connection comes after the crowd's.
  const std::string page = Curl({"http://" + address + "/"});
  EXPECT_NE(page.find("123456789"), std::string::npos) << page;
  EXPECT_TRUE(quorv::test::wait_until([&] { return other_->census().others() == cap / 2; }))
      << other_->census().others() << " of " << cap;
}

TEST_F(SetupPage, AHeadlessBrowserRendersThePage) {
  if (!quorv::test::have_program("chromium")) GTEST_SKIP() << "needs chromium";
  const std::string shot = quorv::test::ArtefactPath("setup_page.png");
  ::unlink(shot.c_str());
  ChildProcess browser({"timeout", "90", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--user-data-dir=" + dir_.file("browser"), "--window-size=800,1000", "--screenshot=" + shot,
                        Url("/")});
  browser.read_all(100000);
  EXPECT_EQ(0, browser.wait(10000));
  struct stat st {};
  ASSERT_EQ(0, ::stat(shot.c_str(), &st)) << shot;
  EXPECT_GT(st.st_size, 20000) << "an empty page is a few kilobytes";
}

// The VPN client's RPC client as the page asks it.
class StandInVpn : public IVPNClientEx {
 public:
  bool IsValid() const override { return valid; }
  void Login(const std::string&, unsigned short, const std::string&, const std::string&, const std::string&) override {}
  void Logout() override {}
  void GetGroups(std::vector<VpnGroupItem>& out) const override { out = groups; }
  bool GetGrpMbrs(int id, std::vector<VPNGroupMember>& out) const override {
    const auto it = members.find(id);
    if (it == members.end()) return false;
    out = it->second;
    return true;
  }
  bool valid = false;
  std::vector<VpnGroupItem> groups;
  std::map<int, std::vector<VPNGroupMember>> members;
};

VPNGroupMember Member(const std::string& name, bool online, const std::string& ip) {
  VPNGroupMember m;
  m.name = name;
  m.isonline = online;
  m.ip = ip;
  return m;
}

TEST(SetupPageTexts, TheVpnPartByStateWithNamesEscaped) {
  using quorv::setup::VpnStateFrom;
  using quorv::setup::VpnStateHtml;
  StandInVpn vpn;
  EXPECT_EQ("OFFLINE", VpnStateHtml(0, VpnStateFrom(vpn)));
  EXPECT_EQ("Bound account to use", VpnStateHtml(1, VpnStateFrom(vpn)));
  vpn.valid = true;
  EXPECT_EQ("OFFLINE", VpnStateHtml(3, VpnStateFrom(vpn)));
  EXPECT_EQ("Have no join VPN Groups", VpnStateHtml(1, VpnStateFrom(vpn)));
  vpn.groups = {VpnGroupItem(5, 1, "<i>office</i>", "", "", "", "")};
  vpn.members[5] = {Member("alice & bob", true, "10.8.0.2"), Member("carol", false, "10.8.0.3")};
  EXPECT_EQ(
      "<table border=0  bordercolor='#809020'  width=400 cellpadding='3' style='border-collapse:collapse;' "
      "align='center'><tr class='h'><th bgcolor='#809020' colspan='3'>&lt;i&gt;office&lt;/i&gt;</th></tr>\n\n"
      "<tr><td>alice &amp; bob</td>\n<td>Online</td>\n<td>10.8.0.2</td>\n</tr>"
      "<tr><td>carol</td>\n<td>Outline</td>\n<td>10.8.0.3</td>\n</tr>\n\n</table>",
      VpnStateHtml(1, VpnStateFrom(vpn)));
}

TEST_F(SetupPage, TheVpnPartComesFromItsSource) {
  auto vpn = std::make_shared<StandInVpn>();
  vpn->valid = true;
  vpn->groups = {VpnGroupItem(5, 1, "home<net>", "", "", "", "")};
  vpn->members[5] = {Member("nas", true, "10.9.0.4")};
  // A page of its own, kept past the reactor's stop like the fixture's (its
  // accept task may still run after Stop); the source it asks on the reactor
  // thread lives as long as the page.
  other_ = std::make_unique<WebsiteNotifyServer>(CRefObj<IRemoteClient>(client_.get()), listener_);
  other_->SetVpnSource([vpn] { return quorv::setup::VpnStateFrom(*vpn); });
  ASSERT_TRUE(other_->Start("127.0.0.1:0", &reactor_));
  const std::string body = Body(Curl({std::string("http://") + other_->GetAddress() + "/"}));
  other_->Stop();
  EXPECT_NE(std::string::npos, body.find("colspan='3'>home&lt;net&gt;</th>")) << body;
  EXPECT_NE(std::string::npos, body.find("<tr><td>nas</td>\n<td>Online</td>\n<td>10.9.0.4</td>"));
}

// A page listening on an address of the host's own that is not a loopback
// one (http_listen on it): a caller there cannot be identified, even root
// from this host, so its form is refused and changes nothing; it still reads
// the page.
TEST(SetupPageServer, FormsFromACallerThatCannotBeIdentifiedAreForbidden) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for a network namespace";
  if (!quorv::test::have_program("curl") || !quorv::test::have_program("ip")) GTEST_SKIP() << "needs curl and ip";
  const int status = quorv::test::run_in_net_namespace([] {
    ASSERT_TRUE(
        quorv::test::shell("ip link add q0 type veth peer name q1 && ip addr add 10.203.7.1/24 dev q0 && "
                           "ip link set q0 up && ip link set q1 up"));
    quorv::test::LogCapture log;
    quorv::test::TempDir dir;
    const std::string path = dir.file("quorvad.conf");
    std::ofstream(path) << "[base]\nhostname=h\nfastcode=k123456789\npassword=" << kVisitPassword << "\n";
    CRefObj<CMacClientEventListener> listener = new CMacClientEventListener("", path.c_str());
    CRefObj<StandInClient> client = new StandInClient(listener.get());
    CReactor reactor;
    ASSERT_TRUE(reactor.Run(1));
    {
      WebsiteNotifyServer page(CRefObj<IRemoteClient>(client.get()), listener);
      ASSERT_TRUE(page.Start("10.203.7.1:0", &reactor));
      const std::string url = std::string("http://") + page.GetAddress();
      for (const auto& form : std::vector<std::pair<std::string, std::string>>{
               {"/visitpassword", "visitpwd=chosen"}, {"/save", "port=10.9.9.9:22"}, {"/login", "login=Logout"}}) {
        SCOPED_TRACE(form.first);
        const std::string answer = Curl({"--data-raw", form.second, url + form.first});
        EXPECT_EQ(0u, answer.find("HTTP/1.0 403 Forbidden")) << answer;
        EXPECT_TRUE(log.AnyHolds("POST " + form.first + " refused to uid -1"));
      }
      EXPECT_EQ(0u, Curl({url + "/"}).find("HTTP/1.0 200 OK"));
      page.Stop();
      // The page is kept until its reactor has stopped (its thread may still
      // be watching the listening socket).
      reactor.Stop();
    }
    char value[264] = "";
    listener->GetConfig("base", "password", value, sizeof value);
    EXPECT_STREQ(kVisitPassword, value);
    listener->GetConfig("forward", "ip", value, sizeof value);
    EXPECT_STREQ("", value);
    EXPECT_TRUE(client->Calls().empty());
  });
  EXPECT_EQ(0, status);
}

TEST(SetupPageServer, ListenAddressesAndTheLoopbackDefault) {
  quorv::test::LogCapture log;
  CReactor reactor;
  ASSERT_TRUE(reactor.Run(1));
  EXPECT_STREQ("127.0.0.1:30080", WebsiteNotifyServer::kDefaultListen);
  for (const char* bad : {"30080", "localhost:30080", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:8o", "1.2.3:80"}) {
    WebsiteNotifyServer page(nullptr, nullptr);
    EXPECT_FALSE(page.Start(bad, &reactor)) << bad;
  }
  WebsiteNotifyServer wide(nullptr, nullptr);
  EXPECT_TRUE(wide.Start("0.0.0.0:0", &reactor));
  EXPECT_TRUE(log.AnyHolds("other hosts can reach it"));
  // A port in use: no page, and a clear line.
  WebsiteNotifyServer taken(nullptr, nullptr);
  const std::string wide_address = wide.GetAddress();
  const std::string used = "127.0.0.1:" + wide_address.substr(wide_address.rfind(':') + 1);
  EXPECT_FALSE(taken.Start(used, &reactor));
  EXPECT_TRUE(log.AnyHolds("no setup page"));
  wide.Stop();
  reactor.Stop();
}

}  // namespace
