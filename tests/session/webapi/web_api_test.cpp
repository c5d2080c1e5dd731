// Every web-API call of the catalogue against the stand-in web API over TLS,
// synchronously and on a reactor: the request line, method, Host header and
// the parameters as Python decodes them (names in wire order), the answer's
// effects on the configuration store and on the events, and the engine's
// failures (HTTP 500, time-out, closed port), which reach no event on the
// synchronous path.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/task_bind.h"
#include "core/codec/md5.h"
#include "core/reactor/reactor.h"
#include "protocol/http/http_async.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_field.h"
#include "session/config/config_manager_raw.h"
#include "session/webapi/http_call_runner.h"
#include "session/webapi/upload_calls.h"
#include "session/webapi/web_api_calls.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/web_api_peer.h"

namespace {

using quorv::test::LogCapture;
using quorv::test::TempDir;
using quorv::test::WebApiPeer;
using quorv::test::WebApiRequest;
using Datas = std::map<std::string, std::string>;
using Names = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Records the events of a request object; Wait blocks (bounded) for the first.
class Recorder : public ISaveConfigEvent, public IOperatedEvent, public CReference {
 public:
  // Both interfaces share the single CReference count, so a CRefObj held through either interface
  // keeps the same object alive.
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  // Events may arrive on the reactor thread. Every list is therefore changed under lock_, and the
  // notify wakes Wait. The ok flags pile up in order, while only the most recent datas map is
  // kept.
  void on_SaveConfig(bool ok, const Datas& datas) override {
    std::lock_guard<std::mutex> hold(lock_);
    saves_.push_back(ok);
    saved_ = datas;
    changed_.notify_all();
  }
  // Each result is appended in arrival order, so a test can check that an object was told exactly
  // once, e.g. {0} or {-1}.
  void on_Operated(int result) override {
    std::lock_guard<std::mutex> hold(lock_);
    operated_.push_back(result);
    changed_.notify_all();
  }
  // The predicate form also returns at once when an event came before Wait was called. It returns
  // false only if neither list has filled within 30 seconds.
  bool Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [this] { return !saves_.empty() || !operated_.empty(); });
  }
  // Each getter returns a copy taken under the lock, so a comparison never races an event arriving
  // on the reactor thread.
  std::vector<bool> saves() {
    std::lock_guard<std::mutex> hold(lock_);
    return saves_;
  }
  Datas saved() {
    std::lock_guard<std::mutex> hold(lock_);
    return saved_;
  }
  std::vector<int> operated() {
    std::lock_guard<std::mutex> hold(lock_);
    return operated_;
  }

 private:
  // Guards the three recorded lists below; changed_ is signalled after every append.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<bool> saves_;
  Datas saved_;
  std::vector<int> operated_;
};

// Each test gets the peer, a fresh configuration file in its own temporary directory and a running
// reactor. The built-in web-API host points at the peer for the length of the test.
class WebApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the peer did not start, every later Next would wait for nothing, so SetUp stops here.
    ASSERT_TRUE(peer_.running());
    // Calls that take the built-in host rather than a configured one reach the peer. TearDown
    // clears it again.
    SetBuiltinHost(BuiltinHost::kWebApi, peer_.server());
    // Made inside the temporary directory, so no key survives from one test to the next.
    store_ = ConfigManagerRaw2::create(dir_.file("config.ini"));
    ASSERT_TRUE(reactor_.Run(1));
  }
  void TearDown() override {
    // Stopped before the members are destroyed, so no reactor task runs against a closed store or
    // peer.
    reactor_.Stop();
    // An empty value brings back the compiled default, so later tests in the same process are not
    // pointed at this peer.
    SetBuiltinHost(BuiltinHost::kWebApi, "");
  }

  // Writes into the root section "" of the store, which is also where the call builders read user,
  // pass, fastcode and the other keys.
  void Set(const char* key, const char* value) { ASSERT_TRUE(SetConfigField(store_.get(), "", key, value)); }
  std::string Get(const char* key) { return GetConfigField(store_.get(), "", key); }
  // EXPECT rather than ASSERT: a missing request fails the test but still returns an empty
  // request, so the caller can go on. An empty params_error means the peer could decode the
  // parameters.
  WebApiRequest Next() {
    WebApiRequest request;
    EXPECT_TRUE(peer_.Next(&request));
    EXPECT_EQ("", request.params_error);
    return request;
  }

  // Waits until every task posted to the reactor before this call has run.
  void Drain() {
    std::mutex lock;
    std::condition_variable done;
    bool ran = false;
    // The marker only sets the flag under the lock and wakes the waiter. Because it is queued
    // behind the earlier tasks, its running shows that they have run.
    CRefObj<ITask> marker(ITaskBind([&] {
      std::lock_guard<std::mutex> hold(lock);
      ran = true;
      done.notify_all();
    }));
    // A delay of 0 queues the marker behind the work already posted.
    reactor_.SetTimer(marker.get(), 0, true);
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(done.wait_for(hold, std::chrono::seconds(30), [&] { return ran; }));
  }

  // Declaration order is construction order. log_ comes first so it captures everything. dir_ must
  // exist before peer_ uses its path. reactor_ is destroyed first.
  LogCapture log_;
  TempDir dir_;
  WebApiPeer peer_{dir_.path()};
  CRefObj<ConfigManagerRaw2> store_;
  CReactor_T<CTCPSelectTaskTracker> reactor_;
};

// The store supplies user as code, account as key and the mac, which is sent as its MD5 text. The
// peer's default answer for this path fills the outcome and the store.
TEST_F(WebApi, FastCodeIsSentInKeyOrderAndStored) {
  Set("user", "alice");
  Set("account", "acct 1");
  Set("mac", "00:11:22:33:44:55");
  Set("fastcode", "100200300");
  std::string fastcode, password;
  FastCodeOutcome outcome;
  // false means not forced, so no isforced parameter is sent.
  ASSERT_TRUE(FetchFastCode(store_.get(), fastcode, password, false, &outcome));

  WebApiRequest request = Next();
  std::string mac = md5_encode2("00:11:22:33:44:55");
  // Parameters go out in key order, and the blank in "acct 1" is sent as %20, not as "+".
  EXPECT_EQ("GET /remote/get-fastcode?code=alice&fastcode=100200300&key=acct%201&mac=" + mac + " HTTP/1.1",
            request.request_line);
  EXPECT_EQ(peer_.server(), request.Header("Host"));
  EXPECT_EQ((Pairs{{"code", "alice"}, {"fastcode", "100200300"}, {"key", "acct 1"}, {"mac", mac}}), request.params);

  EXPECT_EQ(0, outcome.code);
  EXPECT_EQ("success", outcome.message);
  // The answer's datas are written back: fastcode under fastcode, password under fastcodepwd, and
  // the service id under sysserviceid.
  EXPECT_EQ("1700000000", outcome.last_modify_time);
  EXPECT_EQ("k512345678", fastcode);
  EXPECT_EQ("7421", password);
  EXPECT_EQ("k512345678", Get("fastcode"));
  EXPECT_EQ("7421", Get("fastcodepwd"));
  EXPECT_EQ("svc-1", Get("sysserviceid"));
  EXPECT_EQ("", Get("dvapi"));  // answered empty: nothing changes
  EXPECT_EQ(1, log_.Count("[Config] get fastcode(old:100200300,new:k512345678) ok!", LOG_LEVEL_INFO));
  EXPECT_EQ(1, log_.Count("[httpclient] call https://" + peer_.server() + "/remote/get-fastcode ok!", LOG_LEVEL_DEBUG));
  // The answer's password never reaches the log.
  EXPECT_FALSE(log_.AnyHolds("7421"));
}

// The built-in host is set to an unreachable name, so a request arriving at the peer proves that
// the configured dvapi server was used.
TEST_F(WebApi, ForcedFastCodeDetectsTheMacAndUsesTheConfiguredServer) {
  Set("dvapi", peer_.server().c_str());
  SetBuiltinHost(BuiltinHost::kWebApi, "webapi.test.invalid");
  std::string fastcode = "999", password;
  ASSERT_TRUE(FetchFastCode(store_.get(), fastcode, password, true, nullptr));
  std::string mac = Get("mac");
  // No mac was configured, so the call detected one and stored it. Six two-digit hex groups plus
  // five separators give 17 characters.
  EXPECT_EQ(17u, mac.size());
  WebApiRequest request = Next();
  EXPECT_EQ(
      (Pairs{{"code", ""}, {"fastcode", "999"}, {"isforced", "1"}, {"key", ""}, {"mac", md5_encode2(mac.c_str())}}),
      request.params);
}

TEST_F(WebApi, FastCode1101ClearsTheStoredCode) {
  Set("fastcode", "100200300");
  Set("fastcodepwd", "old");
  // The script maps a path to the answer the peer gives. Here a bare code and message, with no
  // datas.
  ASSERT_TRUE(peer_.Script(R"({"/remote/get-fastcode": {"code": "1101", "message": "fast code expired"}})"));
  std::string fastcode = "100200300", password = "old";
  FastCodeOutcome outcome;
  // A non-zero code makes the call return false, yet the outcome still carries the code and
  // message.
  EXPECT_FALSE(FetchFastCode(store_.get(), fastcode, password, false, &outcome));
  Next();
  EXPECT_EQ(1101, outcome.code);
  EXPECT_EQ("fast code expired", outcome.message);
  EXPECT_EQ("", fastcode);
  EXPECT_EQ("", password);
  EXPECT_EQ("", Get("fastcode"));
  EXPECT_EQ("", Get("fastcodepwd"));

  // Any other error leaves the stored code alone.
  Set("fastcode", "100200300");
  // The password was already emptied by the first half; only fastcode is checked below.
  ASSERT_TRUE(peer_.Script(R"({"/remote/get-fastcode": {"code": "1102"}})"));
  fastcode = "100200300";
  EXPECT_FALSE(FetchFastCode(store_.get(), fastcode, password, false, &outcome));
  Next();
  EXPECT_EQ("100200300", fastcode);
  EXPECT_EQ("100200300", Get("fastcode"));
}

TEST_F(WebApi, FastCodeAnswerValuesFollowTheRules) {
  Set("fastcodepwd", "kept");
  // A list gives one answer per call to the path, in order, so the second FetchFastCode gets the
  // second answer.
  ASSERT_TRUE(peer_.Script(R"({"/remote/get-fastcode": [
      {"code": "0", "datas": [["fastcode", "111 222"], ["password", ""], ["dvapi", "localhost"],
                              ["httpsserver", "logon.example.com:443"]]},
      {"code": "0", "datas": [["dvapi", "api.example.com"]]}]})"));
  std::string fastcode, password;
  ASSERT_TRUE(FetchFastCode(store_.get(), fastcode, password, false, nullptr));
  // Only the first blank-separated word of "111 222" is kept.
  EXPECT_EQ("111", Get("fastcode"));
  // An empty password in the answer overwrites neither the stored value nor a stored key.
  EXPECT_EQ("kept", Get("fastcodepwd"));
  EXPECT_EQ("", password);
  EXPECT_EQ("", Get("dvapi"));  // not a domain name
  EXPECT_EQ("logon.example.com:443", Get("httpsserver"));
  // The stored value is only read here; the test makes no further call.
  ASSERT_TRUE(FetchFastCode(store_.get(), fastcode, password, false, nullptr));
  EXPECT_EQ("api.example.com", Get("dvapi"));
}

// Each case sends the same POST to "/x" and checks the return value, the code and message, the
// events, and the request that reached the peer.
TEST_F(WebApi, SynchronousAnswersAndEngineFailures) {
  struct Case {
    const char* name;
    const char* answer;  // JSON answer of the stand-in
    int timeout_ms;
    bool ok;
    int code;
    const char* message;
    bool events;  // whether Response ran (the events heard of it)
  } cases[] = {
      {"code 0", R"({"code": "0", "message": "fine"})", kWebCallTimeoutMs, true, 0, "fine", true},
      {"code 1101", R"({"code": "1101", "message": "expired"})", kWebCallTimeoutMs, false, 1101, "expired", true},
      {"letters", R"({"code": "abc"})", kWebCallTimeoutMs, true, 0, "unknown error", true},
      {"not XML", R"({"body": "<html>busy"})", kWebCallTimeoutMs, false, -1, "unknown error", true},
      {"no code", R"({"code": null, "message": "m"})", kWebCallTimeoutMs, false, -1, "m", true},
      {"HTTP 500", R"({"status": 500, "body": "server exploded"})", kWebCallTimeoutMs, false, 500, "server exploded",
       false},
      {"slow first byte", R"({"delay_ms": 300, "code": "0"})", kWebCallTimeoutMs, true, 0, "unknown error", true},
      // The deadline covers the TLS handshake too: long enough for a loaded machine to send the
      // request, far shorter than the answer's delay.
      {"time-out", R"({"delay_ms": 12000, "code": "0"})", 3000, false, -6, "net timeout", false},
  };
  for (const Case& c : cases) {
    // The case's answer is wrapped as the script entry for "/x"; each Script call replaces the
    // previous one.
    ASSERT_TRUE(peer_.Script(std::string(R"({"/x": )") + c.answer + "}"));
    CRefObj<CBaseHttpCallImpl> call(new CBaseHttpCallImpl());
    CRefObj<Recorder> events(new Recorder);
    call->set_saveconfig_event(events);
    call->set_operated_event(events);
    // The parameters are given out of order as "b=2&a=1" and must arrive sorted in the form body.
    EXPECT_EQ(c.ok, DoCallObject<CBaseHttpCallImpl>(call.get(), "b=2&a=1", "https", peer_.server().c_str(), "/x",
                                                    http::POST, c.timeout_ms))
        << c.name;
    EXPECT_EQ(c.code, call->code()) << c.name;
    EXPECT_EQ(c.message, call->message()) << c.name;
    // When Response ran, the operated event gets 0 on success and -1 otherwise; engine failures
    // leave both lists empty.
    EXPECT_EQ(c.events ? std::vector<int>{c.ok ? 0 : -1} : std::vector<int>{}, events->operated()) << c.name;
    EXPECT_EQ(c.events ? 1u : 0u, events->saves().size()) << c.name;
    // Even the time-out case reached the peer, because the request was sent before the deadline
    // ran out.
    WebApiRequest request = Next();
    EXPECT_EQ("POST /x HTTP/1.1", request.request_line) << c.name;
    EXPECT_EQ("a=1&b=2", request.body) << c.name;
    EXPECT_EQ("application/x-www-form-urlencoded", request.Header("Content-Type")) << c.name;
  }
  // Only the HTTP 500 case produces this error-level line; the web-API error 1101 is logged once
  // at warning level.
  EXPECT_EQ(1, log_.Count("[httpclient] connect " + peer_.server() + " failed, url https://" + peer_.server() +
                              "/x, err:500, message:server exploded!",
                          LOG_LEVEL_ERROR));
  EXPECT_EQ(1, log_.Count("[httpclient] call https://" + peer_.server() + "/x failed! err: 1101, message: expired.",
                          LOG_LEVEL_WARNING));
}

TEST_F(WebApi, RedirectIsFollowed) {
  // The peer answers "/old" with a redirect. The engine must then issue a second GET whose query
  // comes only from the redirect target.
  ASSERT_TRUE(peer_.Script(R"({"/old": {"redirect": "/new?via=redirect&n=1"},
                              "/new": {"code": "0", "datas": [["moved", "yes"]]}})"));
  int code = 0;
  std::string message;
  Datas datas;
  // DoCall2 also returns the answer's datas, here read from the second response.
  EXPECT_TRUE(DoCall2("a=1", "https", peer_.server().c_str(), "/old", code, message, datas, http::GET));
  EXPECT_EQ(0, code);
  EXPECT_EQ((Datas{{"moved", "yes"}}), datas);
  // For GET, the parameters travel as the query string.
  EXPECT_EQ("GET /old?a=1 HTTP/1.1", Next().request_line);
  WebApiRequest moved = Next();
  EXPECT_EQ("GET /new?via=redirect&n=1 HTTP/1.1", moved.request_line);
  EXPECT_EQ(peer_.server(), moved.Header("Host"));
}

// The helper's free port has no listener, so the connection fails. That gives -1 and "net error",
// apart from the -6 time-out and from an HTTP status.
TEST_F(WebApi, ClosedPortIsAnEngineFailure) {
  int code = 0;
  std::string message;
  std::string closed = "127.0.0.1:" + std::to_string(quorv::test::free_tcp_port());
  EXPECT_FALSE(DoCall("a=1", "https", closed.c_str(), "/x", code, message, http::GET));
  EXPECT_EQ(-1, code);
  EXPECT_EQ("net error", message);
}

TEST_F(WebApi, RemoteInfoRunsOnTheReactor) {
  Set("user", "alice");
  // The password holds "&" and "=", and the XML holds entities, to show that values are encoded
  // whole.
  Set("pass", "p&w=1");
  Set("fastcode", "512345678");
  Set("fastcodepwd", "7421");
  std::string xml = "<hostinfo><item name=\"a&amp;b\">x &lt; y</item></hostinfo>";
  CRefObj<Recorder> events(new Recorder);
  CRefObj<CBaseHttpCallImpl> call =
      NewRemoteInfoCall(store_.get(), RemoteInfoParams(store_.get(), "77", xml, 62, 7), events);
  PostHttpCall(&reactor_, call.get());
  call = nullptr;  // the posted task keeps the object
  // Blocks until the first event. The datas checked next come from the peer's default answer for
  // this path.
  ASSERT_TRUE(events->Wait());
  EXPECT_EQ(std::vector<bool>{true}, events->saves());
  EXPECT_EQ((Datas{{"configmodifiedtime", "1700000002"}, {"time", "1700000001"}}), events->saved());

  WebApiRequest request = Next();
  EXPECT_EQ("POST /dorvanel/remote-info.update HTTP/1.1", request.request_line);
  EXPECT_EQ(peer_.server(), request.Header("Host"));
  // ParamNames lists the names in wire order, which is the table's key order.
  EXPECT_EQ((Names{"auth", "code", "config", "cpu", "fastcode", "fastcodeauth", "mask", "memory", "osname", "pcname",
                   "statuscode", "version", "zkversion"}),
            request.ParamNames());
  // Copied into a map so single values can be looked up by name.
  std::map<std::string, std::string> params(request.params.begin(), request.params.end());
  // Values holding "&" and "=" arrive whole.
  EXPECT_EQ("p&w=1", params["auth"]);
  EXPECT_EQ(xml, params["config"]);
  EXPECT_EQ("62", params["mask"]);
  EXPECT_EQ("7", params["statuscode"]);
  // The version sent is the full version string reported by GetFullVersion.
  EXPECT_EQ("7.5.39.31789", params["version"]);
}

TEST_F(WebApi, AsynchronousFailureReachesResponseWithNoText) {
  // The HTTP 500 means no answer text reaches Response, yet on the reactor path the events still
  // fire with failure.
  ASSERT_TRUE(peer_.Script(R"({"/dorvanel/remote-info.update": {"status": 500, "body": "down"}})"));
  CRefObj<Recorder> events(new Recorder);
  CRefObj<CBaseHttpCallImpl> call =
      NewRemoteInfoCall(store_.get(), RemoteInfoParams(store_.get(), "k1", "", 62, 1), events);
  // Also registered for the operated event, so that the -1 result can be checked.
  call->set_operated_event(events);
  PostHttpCall(&reactor_, call.get());
  Next();
  // Next only proves that the request arrived. Draining lets the answer's handling run before the
  // events are read.
  Drain();
  EXPECT_EQ(std::vector<bool>{false}, events->saves());
  EXPECT_EQ(std::vector<int>{-1}, events->operated());
  // With no text to read, the code stays at its initial -1.
  EXPECT_EQ(-1, call->code());
}

TEST_F(WebApi, UploadsGoToTheBuiltInHost) {
  // The uploads take the built-in host. The unreachable dvapi would make any call that used it
  // fail to reach the peer.
  Set("dvapi", "webapi.test.invalid");  // never consulted by the uploads
  Set("user", "alice");
  Set("pass", "pw");
  Set("fastcode", "512345678");
  Set("fastcodepwd", "7421");
  // Unlike the base reader, an upload treats the code "abc" as a failure and keeps its message.
  ASSERT_TRUE(peer_.Script(R"({"/dorvanel/statuscode": {"code": "abc", "message": "letters"}})"));
  CRefObj<UploadStatusCode> status(new UploadStatusCode(""));
  status->Request() = StatusCodeParams(store_.get(), 10, 11);
  PostHttpCall(&reactor_, status.get());

  // The form the remote client uses: the adapter handed to the engine's task.
  CRefObj<UploadHostInfo> info(new UploadHostInfo(""));
  info->Request() = HostInfoParams(store_.get(), "77", "<hostinfo/>");
  // The engine's task wraps the object with an HttpCallback adapter and is queued with no delay,
  // after the status upload.
  CRefObj<ITask> task(http::async_call_task(info.get(), new http::HttpCallback<UploadHostInfo>(info.get())));
  reactor_.SetTimer(task.get(), 0, true);

  // The status upload was queued first, so its request is expected first.
  WebApiRequest first = Next();
  EXPECT_EQ("POST /dorvanel/statuscode HTTP/1.1", first.request_line);
  EXPECT_EQ(peer_.server(), first.Header("Host"));
  EXPECT_EQ((Pairs{{"auth", "pw"},
                   {"code", "alice"},
                   {"fastcode", "512345678"},
                   {"fastcodeauth", "7421"},
                   {"mask", "10"},
                   {"statuscode", "11"}}),
            first.params);
  WebApiRequest second = Next();
  EXPECT_EQ("POST /dorvanel/save-plugin HTTP/1.1", second.request_line);
  // HostInfoParams sends auth, code, config and remoteid, with no fastcode fields.
  EXPECT_EQ((Pairs{{"auth", "pw"}, {"code", "alice"}, {"config", "<hostinfo/>"}, {"remoteid", "77"}}), second.params);
  // Lets both answers be handled before the message and log lines are checked.
  Drain();
  EXPECT_EQ("letters", status->message());
  EXPECT_EQ(1, log_.Count("[config] upload statuscode failed, error: letters", LOG_LEVEL_WARNING));
  // The host-info answer is the peer's default success, so no failure line appears.
  EXPECT_FALSE(log_.AnyHolds("[config] upload host info failed"));
}

TEST_F(WebApi, ConfigDownloadReadsModules) {
  Set("user", "alice");
  Set("pass", "pw");
  ParamTable params;
  // The module id "remote" is added as moduleid; the numeric id makes this an account host.
  ASSERT_TRUE(ConfigDownloadParams(store_.get(), "77", "remote", params));
  CRefObj<Recorder> events(new Recorder);
  CRefObj<CDownloadConfigImpl> call = NewConfigDownloadCall(store_.get(), params, events, events);
  PostHttpCall(&reactor_, call.get());
  WebApiRequest request = Next();
  // A download is a GET, so the sorted parameters form the query string.
  EXPECT_EQ("GET /dorvanel/config-download?auth=pw&code=alice&moduleid=remote&remoteid=77 HTTP/1.1",
            request.request_line);
  Drain();
  EXPECT_EQ(std::vector<bool>{true}, events->saves());
  EXPECT_EQ(std::vector<int>{0}, events->operated());
  // The datas map each module name in the answer to the whole answer text.
  EXPECT_EQ((Datas{{"remote", "<config><remote><item>1</item></remote></config>"}}), call->datas());
}

TEST_F(WebApi, ParametersRoundTripThroughPythonsDecoder) {
  const std::vector<std::string> values = {" ",
                                           "&",
                                           "=",
                                           "+",
                                           "%",
                                           "a b&c=d+e%f",
                                           "Gr\xc3\xbc\xc3\x9f"
                                           "e \xe6\x97\xa5\xe6\x9c\xac",
                                           "",
                                           "~-_.!*'()",
                                           "%41%",
                                           "line\r\nbreak",
                                           "<x a=\"1\">&amp;</x>"};
  ParamTable table;
  // The keys run from k10 to k21 for the 12 values. All keys have two digits, so their string
  // order equals the value order.
  for (size_t i = 0; i < values.size(); ++i) table["k" + std::to_string(10 + i)] = values[i];
  Pairs expected(table.begin(), table.end());
  // The same table goes once in the query and once in the form body; the decoded pairs must match
  // either way.
  for (http::call_method method : {http::GET, http::POST}) {
    CRefObj<CBaseHttpCallImpl> call(new CBaseHttpCallImpl());
    EXPECT_TRUE(DoCallObject(call.get(), table, "https", peer_.server().c_str(), "/dorvanel/statuscode", method));
    WebApiRequest request = Next();
    EXPECT_EQ(method == http::POST ? "POST" : "GET", request.method);
    EXPECT_EQ(expected, request.params);
  }
}

}  // namespace
