// The remote client facade: its factory and life, the state reports it
// filters and passes on, the uploads of each on-line entry (to the stand-in
// web API), the login variants and what they store, the account login with
// its exchange refused, failing and stopped, and the calls it forwards to its
// listener. The logon-server side runs against the stand-in logon server.
#include "service/remote_client/remote_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/file_log.h"
#include "remote_client_fixture.h"
#include "support/log_capture.h"
#include "support/scripted_stream.h"
#include "support/wait_until.h"

namespace {

using quorv::test::LogCapture;
using quorv::test::Param;
using quorv::test::RecordingListener;
using quorv::test::Report;
using quorv::test::ScriptedStream;
using quorv::test::TempDir;
using quorv::test::wait_until;
using RemoteClientTest = quorv::test::RemoteClientFixture;

// An exchange that answers from a script, one result per call (the last
// repeats), and counts its calls.
class ScriptedResolver : public IAccountResolver {
 public:
  // One scripted answer: the result Resolve returns and the error number it writes back.
  struct Step {
    Result result;
    int error;
  };
  // The resolved credentials are written to the caller's output only by steps whose result is
  // kResolved; by default they are an empty AccountCredentials.
  explicit ScriptedResolver(std::vector<Step> steps, AccountCredentials resolved = {})
      : m_steps(std::move(steps)), m_resolved(std::move(resolved)) {}

  // The call is recorded before its step is chosen, so the record's size is the 1-based call
  // number, and the min with the script's length makes the last step repeat: with three steps,
  // call 1 takes index 0 and calls 3, 4 and later take index 2.
  Result Resolve(const std::string& account, const std::string& password, AccountCredentials& out,
                 int& error) override {
    // The login may call Resolve on its own thread while the test reads Calls or Seen, so every
    // access to the record goes through this lock.
    std::lock_guard<std::mutex> hold(m_lock);
    m_seen.push_back(account + "/" + password);
    const Step& step = m_steps[std::min(m_seen.size(), m_steps.size()) - 1];
    error = step.error;
    // On refused or unreachable steps the output credentials are left as the caller passed them.
    if (step.result == Result::kResolved) out = m_resolved;
    return step.result;
  }
  size_t Calls() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_seen.size();
  }
  // Returns a copy taken under the lock, so the caller can compare it after later calls.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_seen;
  }

 private:
  // Guards m_seen; the script and the resolved credentials are only read after construction.
  std::mutex m_lock;
  std::vector<Step> m_steps;
  AccountCredentials m_resolved;
  std::vector<std::string> m_seen;
};

TEST(RemoteClientFactory, RefusesMissingArgumentsAndHandsOutOneReference) {
  TempDir dir;
  IRemoteClient* client = nullptr;
  // Each bad argument (no out pointer, no path, an empty path) is refused, and the out pointer
  // stays null.
  EXPECT_FALSE(CreateRemoteClient(nullptr, dir.file("a.conf").c_str()));
  EXPECT_FALSE(CreateRemoteClient(&client, nullptr));
  EXPECT_FALSE(CreateRemoteClient(&client, ""));
  EXPECT_EQ(client, nullptr);

  ASSERT_TRUE(CreateRemoteClient(&client, dir.file("a.conf").c_str()));
  ASSERT_NE(client, nullptr);
  // The caller's reference is the only one: a weak holder sees it go.
  CRefObj<IReferenceCounter> counter = client->RefCounter();
  ASSERT_TRUE(counter);
  EXPECT_EQ(client->Release(), 0);
  EXPECT_EQ(counter->Increment(), 0);
}

TEST_F(RemoteClientTest, StartsOnceStopsAndStartsAgain) {
  LogCapture log;
  EXPECT_TRUE(client_->Stop());  // not started: nothing to undo
  ASSERT_TRUE(client_->Start());
  EXPECT_TRUE(client_->started());
  EXPECT_TRUE(client_->Endpoint().IsStarted());
  EXPECT_NE(client_->Endpoint().GetTcpPort(), 0);
  // A second Start still answers true, and the log is searched for lines that begin with "Start @
  // " to prove that the start work ran only once.
  EXPECT_TRUE(client_->Start());
  EXPECT_EQ(log.Count("[Service] create thread failed"), 0);
  int starts = 0;
  for (const auto& line : log.Lines()) {
    // rfind with position 0 matches only at the start of the message, so this is a prefix test.
    if (line.message.rfind("Start @ ", 0) == 0) ++starts;
  }
  EXPECT_EQ(starts, 1);

  EXPECT_TRUE(client_->Stop());
  EXPECT_FALSE(client_->started());
  EXPECT_FALSE(client_->Endpoint().IsStarted());
  // Stop halts the manager's first reactor as well as the endpoint.
  EXPECT_FALSE(client_->Manager().FirstReactor().IsRunning());
  EXPECT_TRUE(client_->Stop());

  // A stopped client starts again and accepts a Login.
  ASSERT_TRUE(client_->Start());
  EXPECT_TRUE(client_->Manager().FirstReactor().IsRunning());
  EXPECT_TRUE(client_->Endpoint().IsStarted());
  EXPECT_TRUE(client_->Login());
  EXPECT_TRUE(client_->Stop());
}

TEST_F(RemoteClientTest, ReportsEachNewPairOfStateAndError) {
  LogCapture log;
  // The answer is the listener held before, and the fixture's client has none yet, so it converts
  // to false.
  EXPECT_FALSE(client_->SetEventListener(listener_.get()));
  ReportState(0, 0);  // equal to the starting pair
  ReportState(2, 0);
  ReportState(2, 1);  // same state, new error
  // A repeat of the last pair is filtered out; seven reports give five listener calls.
  ReportState(2, 1);
  ReportState(3, 1);
  ReportState(0, 2);
  ReportState(7, 0);
  EXPECT_EQ(listener_->Reports(), (std::vector<Report>{{2, 0}, {2, 1}, {3, 1}, {0, 2}, {7, 0}}));
  // The log names state 2 "loginning", state 3 "re-login", and states 0 and 7 "off-line"; error 1
  // reads "connect server failed" and error 2 "invalid code". Only the first line's level is
  // checked.
  EXPECT_EQ(log.Count("[Service] changed the state into loginning.", LOG_LEVEL_INFO), 1);
  EXPECT_EQ(log.Count("[Service] changed the state into loginning, error: connect server failed."), 1);
  EXPECT_EQ(log.Count("[Service] changed the state into re-login, error: connect server failed."), 1);
  EXPECT_EQ(log.Count("[Service] changed the state into off-line, error:invalid code."), 1);
  EXPECT_EQ(log.Count("[Service] changed the state into off-line."), 1);  // state 7
  // None of these states uploads anything.
  EXPECT_TRUE(Requests("/dorvanel/statuscode", 0).empty());
  // A client that was never started registers nothing on line.
  ReportState(1, 0);
  // Reporting on line to a client that was never started reaches the listener but starts no
  // endpoint.
  EXPECT_FALSE(client_->Endpoint().IsStarted());
  EXPECT_EQ(listener_->Reports().back(), Report(1, 0));

  // The listener slot hands back what it held; without one nothing is told.
  CRefObj<RecordingListener> other(new RecordingListener);
  EXPECT_EQ(client_->SetEventListener(other.get()).get(), listener_.get());
  EXPECT_EQ(client_->SetEventListener(nullptr).get(), other.get());
  ReportState(2, 0);
  // Six reports: the five earlier ones plus (1, 0); the (2, 0) sent after the slot was emptied
  // went nowhere.
  EXPECT_EQ(listener_->Reports().size(), 6u);
  EXPECT_TRUE(other->Reports().empty());
}

TEST_F(RemoteClientTest, EveryOnlineEntryUploadsTheLogonTypeAndTheHostInformation) {
  Set("user", "alice");
  Set("pass", "p&ss=1");
  Set("fastcode", "123456789");
  Set("fastcodepwd", "f&p");
  client_->SetEventListener(listener_.get());
  ASSERT_TRUE(client_->Start());
  LogCapture log;
  ReportState(1, 0);
  // (1, 0) then (1, 5) differ in the error, so each is a separate on-line entry and each uploads.
  ReportState(1, 5);  // on line again with another error: a second entry
  ReportState(1, 5);  // the same pair: nothing
  EXPECT_EQ(listener_->Reports(), (std::vector<Report>{{1, 0}, {1, 5}}));
  // Each on-line entry asks for the host information once, so two entries make two.
  EXPECT_EQ(host_info_.generated.load(), 2);
  EXPECT_EQ(log.Count("[Config] upload statuscode: 11.", LOG_LEVEL_DEBUG), 2);

  auto uploads = Requests("/dorvanel/statuscode", 2);
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& up : uploads) {
    EXPECT_EQ(up.method, "POST");
    EXPECT_EQ(up.ParamNames(),
              (std::vector<std::string>{"auth", "code", "fastcode", "fastcodeauth", "mask", "statuscode"}));
    EXPECT_EQ(Param(up, "code"), "alice");
    // Both the code and the auth values come back exactly as they were stored in the
    // configuration.
    EXPECT_EQ(Param(up, "auth"), "p&ss=1");  // whole, "&" and "=" included
    EXPECT_EQ(Param(up, "fastcode"), "123456789");
    EXPECT_EQ(Param(up, "fastcodeauth"), "f&p");
    // With the fixture's listener the logon-type bit is set: the mask is 2 + 8 = 10 and the status
    // code 3 + 8 = 11, as the case table below shows.
    EXPECT_EQ(Param(up, "mask"), "10");
    EXPECT_EQ(Param(up, "statuscode"), "11");
  }
  // The host information went up with each entry as well.
  EXPECT_EQ(Requests("/dorvanel/remote-info.update", 2).size(), 2u);
}

TEST_F(RemoteClientTest, LogonTypeBitFollowsTheListener) {
  // Without stored credentials the upload carries no code and auth; without
  // a listener, or one of another logon type, no logon-type bit.
  struct Case {
    bool with_listener;
    int logon_type;
    std::string mask, statuscode;
  } cases[] = {{false, 2, "2", "3"}, {true, 1, "2", "3"}, {true, 2, "10", "11"}};
  ASSERT_TRUE(client_->Start());
  for (const auto& c : cases) {
    CRefObj<RecordingListener> listener(new RecordingListener);
    listener->logon_type = c.logon_type;
    client_->SetEventListener(c.with_listener ? listener.get() : nullptr);
    ReportState(1, 0);
    // Going off line again makes the next case's (1, 0) a new pair, so every case uploads once.
    ReportState(0, 0);
    seen_.clear();
    auto uploads = Requests("/dorvanel/statuscode", 1);
    ASSERT_EQ(uploads.size(), 1u) << c.logon_type;
    // No user or password is stored in this test, so only these four parameters are sent.
    EXPECT_EQ(uploads[0].ParamNames(), (std::vector<std::string>{"fastcode", "fastcodeauth", "mask", "statuscode"}));
    EXPECT_EQ(Param(uploads[0], "mask"), c.mask);
    EXPECT_EQ(Param(uploads[0], "statuscode"), c.statuscode);
  }
}

TEST_F(RemoteClientTest, LoginTakesTheLicenseOnlyWithUserAndPassword) {
  struct Case {
    const char* user;
    const char* pass;
    bool license;
  } cases[] = {{"alice", "pw", true}, {"alice", "", false}, {"", "pw", false}, {"", "", false}};
  ASSERT_TRUE(client_->Start());
  for (const auto& c : cases) {
    Set("user", c.user);
    Set("pass", c.pass);
    LogCapture log;
    // Login answers true in every case; only the license line differs between them.
    EXPECT_TRUE(client_->Login());
    EXPECT_EQ(log.Count("[RemoteClient] login velk server...", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(log.Count("[RemoteClient] login with license."), c.license ? 1 : 0) << c.user << "/" << c.pass;
    EXPECT_EQ(log.Count("[RemoteClient] login impl..."), 1);
    EXPECT_TRUE(client_->Logout());
  }

  // The access code path is the same choice.
  LogCapture log;
  // The last case left user and password empty, and with those empty this path logs the fast-code
  // login.
  EXPECT_TRUE(client_->LoginWithAccessCode());
  EXPECT_EQ(log.Count("[RemoteClient] login with fastcode."), 1);
  EXPECT_EQ(log.Count("[RemoteClient] login with license."), 0);
}

TEST_F(RemoteClientTest, MacLoginClearsTheCredentialsSoLaterLoginsUseTheFastCode) {
  Set("user", "alice");
  Set("pass", "pw");
  ASSERT_TRUE(client_->Start());
  // A MAC login stores the address and blanks user and password, so the Login after it finds no
  // license credentials.
  EXPECT_TRUE(client_->LoginWithMac("00:11:22:33:44:55"));
  EXPECT_EQ(Get("mac"), "00:11:22:33:44:55");
  EXPECT_EQ(Get("user"), "");
  EXPECT_EQ(Get("pass"), "");
  LogCapture log;
  EXPECT_TRUE(client_->Login());
  EXPECT_EQ(log.Count("[RemoteClient] login with license."), 0);
}

TEST_F(RemoteClientTest, LicenseLoginThatCannotStoreItsCredentialsDoesNotLogOn) {
  Set("user", "old");
  ASSERT_TRUE(client_->Start());
  LogCapture log;
  // A user name containing a newline cannot be stored: the old user stays, the call answers false,
  // and the login work never starts.
  EXPECT_FALSE(client_->LoginWithLicense("new\nuser", "pw"));
  EXPECT_EQ(Get("user"), "old");
  EXPECT_EQ(log.Count("[RemoteClient] login impl..."), 0);
}

TEST_F(RemoteClientTest, ServerAddressesAreSplitAndStored) {
  struct Case {
    const char* text;
    bool ok;
    const char* server;
    const char* port;
  } cases[] = {
      {"relay.example:4000", true, "relay.example", "4000"},
      {"a:1:2", true, "a", "1:2"},  // everything after the first ':'
      {":9", true, "", "9"},
      {"h:", true, "h", ""},
  };
  for (const auto& c : cases) {
    // The text is split at the first ':' only, so either side may be empty and the port may itself
    // contain ':'.
    EXPECT_EQ(client_->set_udp_server_addr(c.text), c.ok) << c.text;
    EXPECT_EQ(Get("loginserver"), c.server) << c.text;
    EXPECT_EQ(Get("loginport"), c.port) << c.text;
  }
  // No colon: refused, nothing written.
  EXPECT_FALSE(client_->set_udp_server_addr("nocolon"));
  // A null text is refused too; the stored server is still "h" from the last case.
  EXPECT_FALSE(client_->set_udp_server_addr(nullptr));
  EXPECT_EQ(Get("loginserver"), "h");
  // The TCP address is stored whole, not split into server and port.
  EXPECT_TRUE(client_->set_tcp_server_addr("logon.example:443"));
  EXPECT_EQ(Get("httpsserver"), "logon.example:443");

  // Without a store nothing is written and the license login stops.
  CRefObj<CRemoteClient> bare(new CRemoteClient(""));
  // A client built with an empty configuration path has no store, and every setter and the license
  // login answer false.
  EXPECT_FALSE(bare->Store());
  EXPECT_FALSE(bare->set_udp_server_addr("a:1"));
  EXPECT_FALSE(bare->set_tcp_server_addr("a:1"));
  EXPECT_FALSE(bare->LoginWithLicense("u", "p"));
}

TEST_F(RemoteClientTest, P2PAddressFitsTheCallersBuffer) {
  char buffer[8];
  struct Case {
    int length;
    bool ok;
    int length_after;
  } cases[] = {{0, true, 0}, {8, true, 0}, {-1, false, -1}};
  for (const auto& c : cases) {
    std::memset(buffer, 'x', sizeof(buffer));
    int length = c.length;
    EXPECT_EQ(client_->GetP2PAddress(1, buffer, length), c.ok) << c.length;
    EXPECT_EQ(length, c.length_after) << c.length;
    // A taken buffer is zero-filled over the offered length, a refused one untouched.
    for (int i = 0; i < 8; ++i) {
      // With length 8 all eight bytes are zeroed, with 0 none are touched, and a refused call
      // writes nothing at all.
      EXPECT_EQ(buffer[i], i < c.length && c.ok ? '\0' : 'x') << c.length << " at " << i;
    }
  }
}

TEST_F(RemoteClientTest, StreamsAndRequestsGoToTheListener) {
  CRefObj<ScriptedStream> stream(new ScriptedStream);
  CRequestHandler request;
  const char* end = nullptr;
  const char line[] = "GET /page HTTP/1.1\r\n";
  // The request line is parsed first so that the hooked request carries the path "/page".
  ASSERT_TRUE(request.OnReceiveProtocol(line, sizeof(line) - 1, &end));
  // A marker value, to show that RegisterClient never writes its out parameter.
  unsigned long out = 77;

  // Without a listener: answered 0 and false.
  EXPECT_EQ(client_->RegisterClient(nullptr, PLUGIN_NETWORK_PLUGIN, "s1", "desktop", &out), 0);
  EXPECT_FALSE(client_->HookHttpRequest(request, *stream, nullptr));

  client_->SetEventListener(listener_.get());
  // This address is only passed on and compared by the test, never dereferenced by it.
  auto* marker = reinterpret_cast<IPluginStreamRaw*>(0x1000);
  EXPECT_EQ(client_->RegisterClient(marker, PLUGIN_NETWORK_RAW_HTTP, "s2", "file", &out), 0);
  EXPECT_EQ(out, 77u);  // never written
  auto accepted = listener_->AcceptedStreams();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].stream, marker);
  EXPECT_EQ(accepted[0].type, PLUGIN_NETWORK_RAW_HTTP);
  EXPECT_EQ(accepted[0].session, "s2");
  EXPECT_EQ(accepted[0].plugin, "file");

  // The listener's hook answer is false until set, and the client returns whatever the listener
  // answers; both calls reach it and record the path.
  EXPECT_FALSE(client_->HookHttpRequest(request, *stream, nullptr));
  listener_->hook_answer = true;
  EXPECT_TRUE(client_->HookHttpRequest(request, *stream, nullptr));
  EXPECT_EQ(listener_->Hooked(), (std::vector<std::string>{"/page", "/page"}));
}

TEST_F(RemoteClientTest, AccountLoginWithTheDirectExchange) {
  Set("hostname", "old-name");
  Set("hostdesc", "old-desc");
  // The HTTPS server is preset to a loopback address, and the direct exchange leaves it as it is.
  Set("httpsserver", "127.0.0.1:1");
  ASSERT_TRUE(client_->Start());
  // A null or empty account or a null password is refused before anything is stored, so the host
  // name is kept.
  EXPECT_FALSE(client_->LoginWithAccount(nullptr, "pw"));
  EXPECT_FALSE(client_->LoginWithAccount("bob", nullptr));
  EXPECT_FALSE(client_->LoginWithAccount("", "pw"));
  EXPECT_EQ(Get("hostname"), "old-name");

  // The account and password are stored as given, and the stored host name and description are
  // cleared.
  EXPECT_TRUE(client_->LoginWithAccount("bob", "s&cret"));
  EXPECT_EQ(Get("user"), "bob");
  EXPECT_EQ(Get("pass"), "s&cret");
  EXPECT_EQ(Get("hostname"), "");
  EXPECT_EQ(Get("hostdesc"), "");
  EXPECT_EQ(Get("httpsserver"), "127.0.0.1:1");  // no server named: unchanged
  EXPECT_EQ(client_->GetLoginError(), 0);
}

TEST_F(RemoteClientTest, RefusedAccountAnswersAtOnce) {
  Set("user", "kept");
  auto resolver = std::make_shared<ScriptedResolver>(
      std::vector<ScriptedResolver::Step>{{IAccountResolver::Result::kRefused, 401}});
  client_->SetAccountResolver(resolver);
  client_->SetEventListener(listener_.get());
  client_->SetTimings({600000, 10});  // a retry would outlast the test
  ASSERT_TRUE(client_->Start());
  EXPECT_FALSE(client_->LoginWithAccount("bob", "wrong"));
  // A refused exchange is not retried: one call, its error kept as the login error and reported
  // once as off-line, with the stored user untouched.
  EXPECT_EQ(resolver->Calls(), 1u);
  EXPECT_EQ(client_->GetLoginError(), 401);
  EXPECT_EQ(listener_->Reports(), (std::vector<Report>{{0, 401}}));
  EXPECT_EQ(Get("user"), "kept");
}

TEST_F(RemoteClientTest, UnreachableExchangeIsRetriedUntilItAnswers) {
  AccountCredentials resolved{"host-user", "host-pass", "127.0.0.1:2"};
  auto resolver = std::make_shared<ScriptedResolver>(
      std::vector<ScriptedResolver::Step>{{IAccountResolver::Result::kUnreachable, 7},
                                          {IAccountResolver::Result::kUnreachable, 0},
                                          {IAccountResolver::Result::kResolved, 0}},
      resolved);
  client_->SetAccountResolver(resolver);
  client_->SetEventListener(listener_.get());
  // Short timings let both retries run within the test.
  client_->SetTimings({20, 10});
  ASSERT_TRUE(client_->Start());
  EXPECT_TRUE(client_->LoginWithAccount("bob", "pw"));
  // All three calls carry the same account and password.
  EXPECT_EQ(resolver->Seen(), (std::vector<std::string>{"bob/pw", "bob/pw", "bob/pw"}));
  // One off-line report per failure (a failure without a number of its own
  // still reads as one); the logon then reports on its own.
  auto reports = listener_->Reports();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0], Report(0, 7));
  EXPECT_EQ(reports[1], Report(0, static_cast<unsigned long>(-1)));
  // The login error reads -1 here even though the third exchange resolved.
  EXPECT_EQ(client_->GetLoginError(), -1);
  // The resolved credentials replace the stored user, password and HTTPS server.
  EXPECT_EQ(Get("user"), "host-user");
  EXPECT_EQ(Get("pass"), "host-pass");
  EXPECT_EQ(Get("httpsserver"), "127.0.0.1:2");
}

TEST_F(RemoteClientTest, StopEndsTheWaitOfAnAccountLogin) {
  auto resolver = std::make_shared<ScriptedResolver>(
      std::vector<ScriptedResolver::Step>{{IAccountResolver::Result::kUnreachable, 5}});
  client_->SetAccountResolver(resolver);
  client_->SetTimings({600000, 10});
  ASSERT_TRUE(client_->Start());
  // The login runs on another thread, since after an unreachable answer it waits before trying
  // again.
  auto login = std::async(std::launch::async, [&] { return client_->LoginWithAccount("bob", "pw"); });
  ASSERT_TRUE(wait_until([&] { return resolver->Calls() == 1; }));
  // Still running 200 ms after its first call: it is waiting out the long pause set above.
  EXPECT_EQ(login.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Stop ends that wait; the login then answers false without a second exchange.
  EXPECT_TRUE(client_->Stop());
  ASSERT_EQ(login.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(login.get());
  EXPECT_EQ(resolver->Calls(), 1u);
}

}  // namespace
