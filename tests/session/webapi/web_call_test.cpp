// The web-API request objects without a network: the parameter text, the
// answer readers of every class with their events and log lines, the
// runners' argument checks, the built-in hosts, the secret redaction and the
// parameter builders of the call catalogue.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "protocol/http/secret_redaction.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_field.h"
#include "session/config/config_manager_raw.h"
#include "session/webapi/base_http_call.h"
#include "session/webapi/http_call_runner.h"
#include "session/webapi/http_call_variants.h"
#include "session/webapi/upload_calls.h"
#include "session/webapi/web_api_calls.h"
#include "session/webapi/web_params.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::LogCapture;
using quorv::test::TempDir;
using Datas = std::map<std::string, std::string>;

// Counts what a request object tells its events.
class Recorder : public ISaveConfigEvent, public IOperatedEvent, public CReference {
 public:
  // Unlike the network tests, Response is called on the test thread here, so the lists need no
  // lock.
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  void on_SaveConfig(bool ok, const Datas& datas) override {
    saves.push_back(ok);
    saved = datas;
  }
  void on_Operated(int result) override { operated.push_back(result); }

  std::vector<bool> saves;
  Datas saved;
  std::vector<int> operated;
};

// Each case parses text into a table, checks whether anything was found, and regenerates the wire
// text in key order. Duplicate keys keep the first value, items with an empty key are dropped, and
// an item without "=" gets an empty value.
TEST(WebParams, SeparateAndGenerate) {
  struct Case {
    const char* text;
    bool any;
    Datas table;
    const char* wire;
  } cases[] = {
      // Given in the order fastcode, mac, code, key; sent in key order.
      {"fastcode=1&mac=2&code=3&key=4",
       true,
       {{"code", "3"}, {"fastcode", "1"}, {"key", "4"}, {"mac", "2"}},
       "code=3&fastcode=1&key=4&mac=2"},
      {"&code=u&auth=p", true, {{"auth", "p"}, {"code", "u"}}, "auth=p&code=u"},
      {"a=1&a=2", true, {{"a", "1"}}, "a=1"},
      // A value holding "&" is cut there; the rest is an item of its own.
      {"auth=p&ss&x=1", true, {{"auth", "p"}, {"ss", ""}, {"x", "1"}}, "auth=p&ss=&x=1"},
      {"auth=p&s=s", true, {{"auth", "p"}, {"s", "s"}}, "auth=p&s=s"},
      {"a=b=c", true, {{"a", "b=c"}}, "a=b%3Dc"},
      {"=v&empty=", true, {{"empty", ""}}, "empty="},
      {"k=a b+%", true, {{"k", "a b+%"}}, "k=a%20b%2B%25"},
      {"", false, {}, ""},
  };
  for (const Case& c : cases) {
    ParamTable table;
    EXPECT_EQ(c.any, separate_parameters(c.text, table)) << c.text;
    EXPECT_EQ(c.table, table) << c.text;
    // The regenerated text never keeps the input order; "fastcode=1&mac=2..." comes back starting
    // with code.
    EXPECT_EQ(c.wire, generate_paramemters(table)) << c.text;
  }
  // Keys go as they are; values are encoded.
  EXPECT_EQ("a&b=%26", generate_paramemters({{"a&b", "&"}}));
}

// data() is rebuilt from the parameter table, and set_params replaces that table. url() joins
// scheme, server and path. The remaining lines pin the defaults of a fresh object.
TEST(BaseHttpCall, DataIsTheTableInKeyOrder) {
  CRefObj<CBaseHttpCallImpl> call(new CBaseHttpCallImpl("zeta=1&alpha=x y"));
  EXPECT_STREQ("alpha=x%20y&zeta=1", call->data());
  call->set_params("b=2");
  EXPECT_STREQ("b=2", call->data());
  call->set_uri_info("https", "api.example.com:8443", "/remote/get-fastcode");
  EXPECT_STREQ("https://api.example.com:8443/remote/get-fastcode", call->url());
  call->set_domain_server("other.example.com");
  // set_domain_server replaces the whole server part, port included: 8443 disappears.
  EXPECT_STREQ("https://other.example.com/remote/get-fastcode", call->url());
  EXPECT_EQ(-1, call->code());
  EXPECT_EQ("unknown error", call->message());
  EXPECT_EQ(http::GET, call->method());
  EXPECT_STREQ("", call->file_content_type());
  EXPECT_EQ(nullptr, call->ip());
}

// Only the root "response", in lower case, is read. For datas, the first of a repeated name wins,
// and entries with no name or an empty name are skipped. Entities are decoded.
TEST(BaseHttpCall, ReadsAnswers) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int code;
    const char* message;
    Datas datas;
  } cases[] = {
      {"success",
       "<?xml version=\"1.0\"?><response><code>0</code><message>fine</message><datas>"
       "<data name=\"a\">1</data><data name=\"a\">2</data><data>nameless</data><data name=\"\">x</data>"
       "<data name=\"b\"></data><data name=\"c\">&lt;&amp;&gt;</data></datas></response>",
       true,
       0,
       "fine",
       {{"a", "1"}, {"b", ""}, {"c", "<&>"}}},
      {"code of letters reads as 0", "<response><code>abc</code></response>", true, 0, "unknown error", {}},
      {"number then letters", "<response><code>12abc</code><message>m</message></response>", false, 12, "m", {}},
      {"web-API error", "<response><code>1101</code><message>expired</message></response>", false, 1101, "expired", {}},
      {"empty message", "<response><code>5</code><message></message></response>", false, 5, "unknown error", {}},
      {"empty code", "<response><code/></response>", false, -1, "unknown error", {}},
      {"no code", "<response><message>read</message></response>", false, -1, "read", {}},
      {"capital root", "<Response><code>0</code></Response>", false, -1, "unknown error", {}},
      {"other root", "<answer><code>0</code></answer>", false, -1, "unknown error", {}},
      {"not XML", "Internal error", false, -1, "unknown error", {}},
      {"empty", "", false, -1, "unknown error", {}},
      {"no datas", "<response><code>0</code></response>", true, 0, "unknown error", {}},
  };
  for (const Case& c : cases) {
    CRefObj<CBaseHttpCallImpl> call(new CBaseHttpCallImpl());
    CRefObj<Recorder> events(new Recorder);
    call->set_saveconfig_event(events);
    call->set_operated_event(events);
    EXPECT_EQ(c.ok, call->Response(c.text)) << c.name;
    EXPECT_EQ(c.code, call->code()) << c.name;
    EXPECT_EQ(c.message, call->message()) << c.name;
    EXPECT_EQ(c.datas, call->datas()) << c.name;
    // Every answer, read or not, is told to both events.
    EXPECT_EQ(std::vector<bool>{c.ok}, events->saves) << c.name;
    EXPECT_EQ(c.datas, events->saved) << c.name;
    EXPECT_EQ(std::vector<int>{c.ok ? 0 : -1}, events->operated) << c.name;
  }
}

// Setting a second event replaces the first, and nullptr clears it, so the second Response reaches
// nobody.
TEST(BaseHttpCall, EventsAreReplacedAndCleared) {
  CRefObj<CBaseHttpCallImpl> call(new CBaseHttpCallImpl());
  CRefObj<Recorder> first(new Recorder), second(new Recorder);
  call->set_operated_event(first);
  call->set_operated_event(second);
  call->Response("<response><code>0</code></response>");
  call->set_operated_event(nullptr);
  call->Response("<response><code>0</code></response>");
  EXPECT_TRUE(first->operated.empty());
  EXPECT_EQ(std::vector<int>{0}, second->operated);
}

// Reading an int parses the value. A string takes only the first blank-separated word. An empty
// value returns true but leaves the target unchanged. A missing or empty name returns false.
TEST(BaseHttpCall, GetValue) {
  CRefObj<CBaseHttpCallImpl> call(new CBaseHttpCallImpl());
  ASSERT_TRUE(
      call->Response("<response><code>0</code><datas><data name=\"n\">42</data><data name=\"w\">first second</data>"
                     "<data name=\"e\"></data></datas></response>"));
  int n = 0;
  EXPECT_TRUE(call->get_value("n", n));
  EXPECT_EQ(42, n);
  std::string word = "old";
  EXPECT_TRUE(call->get_value("w", word));
  EXPECT_EQ("first", word);
  std::string empty = "kept";
  EXPECT_TRUE(call->get_value("e", empty));
  EXPECT_EQ("kept", empty);
  EXPECT_FALSE(call->get_value("missing", word));
  EXPECT_FALSE(call->get_value("", word));
}

// Every answer is logged at debug level with secret values masked. An error code also writes an
// error-level line holding the url and the message.
TEST(BaseHttpCall, LogsErrorsAndHidesSecrets) {
  LogCapture log;
  CRefObj<CBaseHttpCallImpl> call(new CBaseHttpCallImpl());
  call->set_uri_info("https", "api.example.com", "/remote/get-fastcode");
  call->Response(
      "<response><code>0</code><datas><data name=\"fastcode\">512345678</data>"
      "<data name=\"password\">s3cr3t-pw</data></datas></response>");
  call->Response("<response><code>1101</code><message>fast code expired</message></response>");
  EXPECT_FALSE(log.AnyHolds("s3cr3t-pw"));
  EXPECT_EQ(1, log.Count("CBaseHttpCallImpl::Response: <response><code>0</code><datas><data name=\"fastcode\">"
                         "512345678</data><data name=\"password\">***</data></datas></response>",
                         LOG_LEVEL_DEBUG));
  EXPECT_EQ(1, log.Count("[httpclient] failed to call https://api.example.com/remote/get-fastcode, "
                         "error message:fast code expired.",
                         LOG_LEVEL_ERROR));
}

TEST(SecretRedaction, BlanksPasswordLikeValues) {
  // Names are matched without regard to case, as PSW and Secret show.
  for (const char* name : {"password", "fastcodepwd", "auth", "fastcodeauth", "pass", "PSW", "token", "Secret"}) {
    EXPECT_TRUE(IsSecretName(name)) << name;
  }
  for (const char* name : {"fastcode", "code", "mac", "key", "dvapi", ""}) EXPECT_FALSE(IsSecretName(name)) << name;

  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<data name=\"password\">x</data>", "<data name=\"password\">***</data>"},
      {"<data name='fastcodepwd' >x y</data><data name=\"a\">b</data>",
       "<data name='fastcodepwd' >***</data><data name=\"a\">b</data>"},
      {"<config><auth>abc</auth><password><![CDATA[a<b]]></password></config>",
       "<config><auth>***</auth><password>***</password></config>"},
      {"<data name=\"password\"/><data name=\"password\"></data>",
       "<data name=\"password\"/><data name=\"password\"></data>"},
      {"<data id=\"password\">visible</data>", "<data id=\"password\">visible</data>"},
      {"not xml: password=1", "not xml: password=1"},
      {"<password>unterminated", "<password>***"},
      {"<", "<"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, RedactSecrets(c.in)) << c.in;
}

// An answer rooted in "config", in any case, succeeds when it has at least one child. Each
// distinct child name becomes a module whose value is the whole answer text, so "remote" twice
// counts once.
TEST(HttpCallVariants, DownloadConfig) {
  struct Case {
    const char* text;
    bool ok;
    int code;
    std::vector<std::string> modules;
  } cases[] = {
      {"<config><remote>1</remote><vpn>2</vpn><remote>3</remote></config>", true, 0, {"remote", "vpn"}},
      {"<CONFIG><a/></CONFIG>", true, 0, {"a"}},
      {"<config></config>", false, -1, {}},
      // A response root is read but never succeeds, not even with code 0.
      {"<Response><code>0</code><message>none</message></Response>", false, 0, {}},
      {"<response><message>none</message></response>", false, -1, {}},
      {"<other><a/></other>", false, -1, {}},
      {"", false, -1, {}},
  };
  for (const Case& c : cases) {
    CRefObj<CDownloadConfigImpl> call(new CDownloadConfigImpl("remoteid=1"));
    CRefObj<Recorder> events(new Recorder);
    call->set_saveconfig_event(events);
    call->set_operated_event(events);
    // The status 200 is passed along with the body; only the body decides the result.
    EXPECT_EQ(c.ok, call->Response(200, c.text)) << c.text;
    EXPECT_EQ(c.code, call->code()) << c.text;
    ASSERT_EQ(c.modules.size(), call->datas().size()) << c.text;
    for (const std::string& module : c.modules) EXPECT_EQ(c.text, call->datas().at(module)) << c.text;
    EXPECT_EQ(std::vector<bool>{c.ok}, events->saves) << c.text;
    EXPECT_EQ(std::vector<int>{c.ok ? 0 : -1}, events->operated) << c.text;
  }
  // The one-argument Response reads the message from a response root here too.
  CRefObj<CDownloadConfigImpl> call(new CDownloadConfigImpl());
  call->Response("<response><code>7</code><message>none</message></response>");
  EXPECT_EQ("none", call->message());
}

// The JSON call keeps the raw answer and reports 0 and "success". The nothing call succeeds
// without reading, so its code stays -1. The check-auth call needs the exact text "success".
TEST(HttpCallVariants, JsonNothingAndCheckAuth) {
  CRefObj<Recorder> events(new Recorder);
  CRefObj<CJsonBaseHttpCallImpl> json(new CJsonBaseHttpCallImpl());
  json->set_operated_event(events);
  json->set_saveconfig_event(events);
  EXPECT_TRUE(json->Response(0, "{\"a\":1}"));
  EXPECT_EQ(0, json->code());
  EXPECT_EQ("success", json->message());
  EXPECT_EQ("{\"a\":1}", json->json_answer());

  CRefObj<CNothingBaseHttpCallImpl> nothing(new CNothingBaseHttpCallImpl());
  nothing->set_operated_event(events);
  EXPECT_TRUE(nothing->Response(""));
  EXPECT_EQ(-1, nothing->code());
  EXPECT_EQ("unknown error", nothing->message());

  CRefObj<CCheckAuthImpl> auth(new CCheckAuthImpl());
  auth->set_operated_event(events);
  EXPECT_FALSE(auth->Response("success\n"));
  EXPECT_EQ(-1, auth->code());
  EXPECT_TRUE(auth->Response("success"));
  EXPECT_EQ(0, auth->code());
  EXPECT_EQ("success", auth->message());

  // In order: JSON 0, nothing 0, the failed auth -1, the passed auth 0. None of these calls sends
  // a save event.
  EXPECT_EQ((std::vector<int>{0, 0, -1, 0}), events->operated);
  EXPECT_TRUE(events->saves.empty());
}

TEST(UploadCalls, AddressMethodAndAnswers) {
  SetBuiltinHost(BuiltinHost::kWebApi, "webapi.test.invalid:8443");
  // The leading "&" yields an empty item and is dropped. The url comes from the built-in host,
  // port included, and not from the store.
  CRefObj<UploadStatusCode> status(new UploadStatusCode("&statuscode=3&mask=2&code=u"));
  EXPECT_STREQ("https://webapi.test.invalid:8443/dorvanel/statuscode", status->url());
  EXPECT_EQ(http::POST, status->method());
  status->set_method(http::GET);
  // The method is fixed to POST; set_method has no effect.
  EXPECT_EQ(http::POST, status->method());
  status->Request()["auth"] = "p&q";
  // Request() gives the live table, so the added auth shows up in data() with "&" encoded as %26.
  EXPECT_STREQ("auth=p%26q&code=u&mask=2&statuscode=3", status->data());
  CRefObj<UploadHostInfo> info(new UploadHostInfo("remoteid=1"));
  EXPECT_STREQ("https://webapi.test.invalid:8443/dorvanel/save-plugin", info->url());

  LogCapture log;
  struct Case {
    const char* text;
    bool ok;
    const char* message;
  } cases[] = {
      {"<response><code>0</code></response>", true, ""},
      {"<response><code>0</code><message>ok</message></response>", true, "ok"},
      // Only the exact text "0" counts: letters or blanks do not.
      {"<response><code>abc</code><message>letters</message></response>", false, "letters"},
      {"<response><code>00</code></response>", false, ""},
      {"<response><code></code><message>empty code</message></response>", false, "empty code"},
      {"<response><message>no code</message></response>", false, ""},
      {"<Response><code>0</code></Response>", false, ""},
      {"not xml", false, ""},
  };
  for (const Case& c : cases) {
    CRefObj<UploadStatusCode> call(new UploadStatusCode(""));
    EXPECT_EQ(c.ok, call->Response(200, c.text)) << c.text;
    EXPECT_EQ(c.message, call->message()) << c.text;
  }
  // The host-info upload reads the body even with status 0, and code 9 fails it.
  EXPECT_FALSE(info->Response(0, "<response><code>9</code><message>full</message></response>"));
  EXPECT_EQ(1, log.Count("[config] upload statuscode failed, error: letters", LOG_LEVEL_WARNING));
  EXPECT_EQ(1, log.Count("[config] upload statuscode failed, error: empty code", LOG_LEVEL_WARNING));
  EXPECT_EQ(1, log.Count("[config] upload host info failed, error:full.", LOG_LEVEL_WARNING));
  // Only answers with a code that is not "0" are logged.
  EXPECT_EQ(4u, log.Lines().size());
}

// Each runner refuses a null data, server, path or scheme before any network use and logs the same
// line.
TEST(HttpCallRunner, NullTextsAreRefused) {
  LogCapture log;
  CRefObj<CBaseHttpCallImpl> call(new CBaseHttpCallImpl());
  EXPECT_FALSE(DoCallWithObject(call.get(), nullptr, "https", "localhost", "/x", http::GET));
  EXPECT_FALSE(DoCallObject<CBaseHttpCallImpl>(call.get(), "a=1", "https", nullptr, "/x", http::GET));
  int code = 5;
  std::string message;
  Datas datas{{"stale", "1"}};
  // Even when refused, DoCall2 resets code to -1 and message to the default text, and clears
  // datas.
  EXPECT_FALSE(DoCall2("a=1", "https", "localhost", nullptr, code, message, datas, http::GET));
  EXPECT_EQ(-1, code);
  EXPECT_EQ("unknown error", message);
  EXPECT_TRUE(datas.empty());
  EXPECT_FALSE(DoCall("a=1", nullptr, "localhost", "/x", code, message, http::POST));
  EXPECT_TRUE(log.AnyHolds("[http] invalid params!"));
}

// Runs in a fresh copy of the program: the environment is read only once, at
// the first use in a process.
TEST(BuiltinHostsDeathTest, EnvironmentThenOverride) {
  // The threadsafe style runs the child from the start of the program, so no earlier read of the
  // hosts has been cached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto check = [] {
    setenv("QUORV_WEBAPI_HOST", "127.0.0.1:4443", 1);
    setenv("QUORV_LOGON_SERVER", "127.0.0.1:5443", 1);
    unsetenv("QUORV_WEBSITE_HOST");
    // Each failed check returns its own number, so the exit code shows which step went wrong.
    if (GetBuiltinHost(BuiltinHost::kWebApi) != "127.0.0.1:4443") return 1;
    if (GetBuiltinHost(BuiltinHost::kLogon) != "127.0.0.1:5443") return 2;
    if (GetBuiltinHost(BuiltinHost::kWebSite) != kDefaultWebSiteHost) return 3;
    // Changing the environment after the first read has no effect; the first value is kept.
    setenv("QUORV_WEBAPI_HOST", "ignored", 1);
    if (GetBuiltinHost(BuiltinHost::kWebApi) != "127.0.0.1:4443") return 4;
    SetBuiltinHost(BuiltinHost::kWebApi, "localhost:1");
    if (GetBuiltinHost(BuiltinHost::kWebApi) != "localhost:1") return 5;
    // Clearing the override gives the compiled default, not the environment value read earlier.
    SetBuiltinHost(BuiltinHost::kWebApi, "");
    if (GetBuiltinHost(BuiltinHost::kWebApi) != kDefaultWebApiHost) return 6;
    return 0;
  };
  // _exit ends the child without running the test framework's shutdown, so only check()'s result
  // counts.
  EXPECT_EXIT(_exit(check()), ::testing::ExitedWithCode(0), "");
}

TEST(WebApiCalls, SmallRules) {
  // -1 for empty, 1 only for a lowercase "k" prefix, and 0 for anything else, digits included.
  EXPECT_EQ(-1, IsAccessCode(""));
  EXPECT_EQ(1, IsAccessCode("k123"));
  EXPECT_EQ(0, IsAccessCode("K123"));
  EXPECT_EQ(0, IsAccessCode("123"));
  EXPECT_STREQ("31789", GetAppVersion());
  EXPECT_STREQ("7.5.39.31789", GetFullVersion());
  // In these cases a name is accepted with at least three dot-separated labels and a lowercase
  // last label, even inside longer text. Two labels, an IP address or an upper-case last label are
  // refused.
  for (const char* good : {"api.example.com", "a.b.example.co.uk", "x-y_z.host.net", "see api.example.org now"}) {
    EXPECT_TRUE(CheckDomainRules(good)) << good;
  }
  for (const char* bad : {"localhost", "example.com", "127.0.0.1", "api.example.COM", "", "evil"}) {
    EXPECT_FALSE(CheckDomainRules(bad)) << bad;
  }
  EXPECT_FALSE(CheckDomainRules(nullptr));
}

// Builds only a configuration store, with no reactor and no peer, for the parameter builders.
class CatalogueParams : public ::testing::Test {
 protected:
  void SetUp() override { store_ = ConfigManagerRaw2::create(dir_.file("config.ini")); }
  void Set(const char* key, const char* value) { ASSERT_TRUE(SetConfigField(store_.get(), "", key, value)); }

  TempDir dir_;
  CRefObj<ConfigManagerRaw2> store_;
};

TEST_F(CatalogueParams, StatusAndHostInfo) {
  Set("fastcode", "512345678");
  Set("fastcodepwd", "7421");
  EXPECT_EQ((ParamTable{{"fastcode", "512345678"}, {"fastcodeauth", "7421"}, {"mask", "10"}, {"statuscode", "11"}}),
            StatusCodeParams(store_.get(), 10, 11));
  Set("user", "alice");
  Set("pass", "p&w=1");
  EXPECT_EQ((ParamTable{{"auth", "p&w=1"},
                        {"code", "alice"},
                        {"fastcode", "512345678"},
                        {"fastcodeauth", "7421"},
                        {"mask", "10"},
                        {"statuscode", "11"}}),
            StatusCodeParams(store_.get(), 10, 11));
  // The config text is passed as given, entities and all; encoding happens only on the wire.
  EXPECT_EQ((ParamTable{{"auth", "p&w=1"}, {"code", "alice"}, {"config", "<a>&amp;</a>"}, {"remoteid", "77"}}),
            HostInfoParams(store_.get(), "77", "<a>&amp;</a>"));
}

TEST_F(CatalogueParams, RemoteInfoSendsTheAccountOnlyForAnAccountHost) {
  Set("user", "alice");
  Set("pass", "pw");
  ParamTable account = RemoteInfoParams(store_.get(), "77", "<x/>", 62, 7);
  EXPECT_EQ("alice", account["code"]);
  EXPECT_EQ("pw", account["auth"]);
  EXPECT_EQ("<x/>", account["config"]);
  EXPECT_EQ("62", account["mask"]);
  EXPECT_EQ("7", account["statuscode"]);
  // zkversion is the app version and version the full version, matching GetAppVersion and
  // GetFullVersion.
  EXPECT_EQ("31789", account["zkversion"]);
  EXPECT_EQ("7.5.39.31789", account["version"]);
  EXPECT_EQ("UnKnown", account["cpu"]);
  EXPECT_EQ("UnKnown", account["memory"]);
  EXPECT_FALSE(account["osname"].empty());
  EXPECT_EQ(1u, account.count("pcname"));
  // An empty config text leaves the config key out entirely.
  EXPECT_EQ(0u, RemoteInfoParams(store_.get(), "77", "", 62, 7).count("config"));
  // A "k" id (a fast-code host) or an empty id gets only the fast-code fields, never the account's
  // code, auth or config.
  for (const char* id : {"k77", ""}) {
    ParamTable code_host = RemoteInfoParams(store_.get(), id, "<x/>", 62, 7);
    EXPECT_EQ(0u, code_host.count("code")) << id;
    EXPECT_EQ(0u, code_host.count("auth")) << id;
    EXPECT_EQ(0u, code_host.count("config")) << id;
    EXPECT_EQ(1u, code_host.count("fastcode")) << id;
  }
}

TEST_F(CatalogueParams, ConfigDownloadNeedsAnAccountHost) {
  ParamTable params;
  Set("user", "alice");
  // An empty pass still gives auth "", and an empty module id leaves moduleid out.
  EXPECT_TRUE(ConfigDownloadParams(store_.get(), "77", "", params));
  EXPECT_EQ((ParamTable{{"auth", ""}, {"code", "alice"}, {"remoteid", "77"}}), params);
  EXPECT_TRUE(ConfigDownloadParams(store_.get(), "77", "vpn", params));
  EXPECT_EQ("vpn", params["moduleid"]);
  // A "k" id or an empty id is refused even with a user set.
  EXPECT_FALSE(ConfigDownloadParams(store_.get(), "k77", "", params));
  EXPECT_FALSE(ConfigDownloadParams(store_.get(), "", "", params));
  Set("user", "");
  // With both user and pass empty the call is refused. Setting pass alone is enough again.
  EXPECT_FALSE(ConfigDownloadParams(store_.get(), "77", "", params));
  Set("pass", "pw");
  EXPECT_TRUE(ConfigDownloadParams(store_.get(), "77", "", params));
}

TEST_F(CatalogueParams, WebApiServerAndLongValues) {
  SetBuiltinHost(BuiltinHost::kWebApi, "webapi.test.invalid");
  EXPECT_EQ("webapi.test.invalid", WebApiServer(store_.get()));
  // With a null store, or a store without dvapi, the built-in host is returned.
  EXPECT_EQ("webapi.test.invalid", WebApiServer(nullptr));
  Set("dvapi", "api.example.com");
  EXPECT_EQ("api.example.com", WebApiServer(store_.get()));
  // The longest value read whole; one longer reads as empty.
  std::string longest(kConfigFieldMaxLength, 'a');
  Set("user", longest.c_str());
  // Reading under section "base" returns the value written under the root section "".
  EXPECT_EQ(longest, GetConfigField(store_.get(), "base", "user"));
  Set("user", (longest + "a").c_str());
  EXPECT_EQ("", GetConfigField(store_.get(), nullptr, "user"));
}

}  // namespace
