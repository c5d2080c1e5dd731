/*
 * Builds parameter tables and call objects for web-API requests from [base] fields of the
 * configuration store, and runs the fast-code request synchronously. WebApiServer picks the host
 * for the calls built here, so a dvapi stored by FetchFastCode redirects later remote-info and
 * config-download calls. The New...Call functions only configure and return the object; running it
 * is left to the caller. ParamTable is a std::map, so parameters go on the wire in key order,
 * whatever order they are set in here.
 */
#include "session/webapi/web_api_calls.h"

#include <regex.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "core/base/file_log.h"
#include "core/codec/md5.h"
#include "core/codec/utf8_code.h"
#include "core/socket/mac_address.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_field.h"
#include "session/wire_constants.h"

using namespace quorv;

namespace {

constexpr const char* kBase = "";  // the default section

std::string Field(IConfigManagerRaw* store, const char* key) { return GetConfigField(store, kBase, key); }

// A text of the local multibyte encoding in UTF-8.
std::string LocalToUtf8(const char* text) { return W2UTF8(CA2W_(text).c_str()); }

std::string HostNameUtf8() {
  char name[260] = {};
  // One byte less than the buffer is passed, so the zero-filled last byte still ends the text when
  // the name fills it; a failure sends an empty pcname.
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return LocalToUtf8(name);
}

std::string OsName() {
  utsname info;
  // On success the result is the system name and its release joined by one blank, converted to
  // UTF-8.
  if (uname(&info) != 0) return kUnknownFact;
  return LocalToUtf8((std::string(info.sysname) + " " + info.release).c_str());
}

}  // namespace

std::string WebApiServer(IConfigManagerRaw* store) {
  std::string server = Field(store, "dvapi");
  // An empty stored value, whether never set or cleared, falls back to the built-in host.
  return server.empty() ? GetBuiltinHost(BuiltinHost::kWebApi) : server;
}

int IsAccessCode(const std::string& text) {
  if (text.empty()) return -1;
  // Only the first byte counts: "k123" gives 1, while "K123" and "123" give 0.
  return text[0] == 'k' ? 1 : 0;
}

const char* GetAppVersion() { return kLoginAppVersion; }
const char* GetFullVersion() { return kFullVersion; }

bool CheckDomainRules(const char* text) {
  if (text == nullptr) return false;
  regex_t rule;
  // The pattern needs at least two dots: "api.example.com" matches (name "api", rest
  // "example.com"), but "example.com" does not.
  if (regcomp(&rule, "([0-9A-Za-z\\-_\\.]+)\\.([0-9a-z]+\\.[a-z]{2,3}(\\.[a-z]{2})?)", REG_EXTENDED) != 0) {
    std::printf("could not compile regex\n");
    return false;
  }
  regmatch_t matches[100];
  int result = regexec(&rule, text, 100, matches, 0);
  regfree(&rule);
  return result != REG_NOMATCH;
}

bool FetchFastCode(IConfigManagerRaw* store, std::string& fastcode, std::string& password, bool forced,
                   FastCodeOutcome* outcome, int timeout_ms) {
  std::string server = WebApiServer(store);
  std::string mac = Field(store, "mac");
  // The detected MAC is stored, so later calls send the same hash without detecting it again.
  if (mac.empty()) {
    GetMacAddress(mac);
    SetConfigField(store, kBase, "mac", mac.c_str());
  }
  // A non-empty argument takes the place of the stored fast code.
  std::string sent = !fastcode.empty() ? fastcode : Field(store, "fastcode");
  ParamTable params{{"fastcode", sent},
                    {"mac", md5_encode2(mac.c_str())},
                    {"code", Field(store, "user")},
                    {"key", Field(store, "account")}};
  // When not forced, isforced is left out entirely rather than sent as 0.
  if (forced) params["isforced"] = "1";

  CRefObj<CBaseHttpCallImpl> call(new CBaseHttpCallImpl());
  DoCallWithObject(call.get(), params, kWebApiScheme, server.c_str(), kFastCodePath, http::GET, timeout_ms);
  FastCodeOutcome result;
  result.code = call->code();
  result.message = call->message();
  bool ok = result.code == 0;
  // On 1101 both the stored copies and the caller's copies are emptied, so a later call sends no
  // stale code.
  if (!ok && result.code == kWebApiCodeInvalidFastCode) {
    SetConfigField(store, kBase, "fastcode", "");
    SetConfigField(store, kBase, "fastcodepwd", "");
    fastcode.clear();
    password.clear();
  }
  if (ok && store != nullptr) {
    // Each value is its first blank-delimited word; a missing or empty one
    // changes nothing.
    std::string value;
    if (call->get_value("fastcode", value) && !value.empty()) {
      SetConfigField(store, kBase, "fastcode", value.c_str());
      fastcode = value;
    }
    value.clear();
    if (call->get_value("password", value) && !value.empty()) {
      SetConfigField(store, kBase, "fastcodepwd", value.c_str());
      password = value;
    }
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Config] get fastcode(old:%s,new:%s) ok!", sent.c_str(),
                                fastcode.c_str());
    value.clear();
    // dvapi is stored only when it looks like a domain name, because WebApiServer sends later
    // calls to it.
    if (call->get_value("dvapi", value) && !value.empty() && CheckDomainRules(value.c_str())) {
      SetConfigField(store, kBase, "dvapi", value.c_str());
    }
    value.clear();
    if (call->get_value("httpsserver", value) && !value.empty()) {
      SetConfigField(store, kBase, "httpsserver", value.c_str());
    }
    value.clear();
    if (call->get_value("sysserviceid", value) && !value.empty()) {
      SetConfigField(store, kBase, "sysserviceid", value.c_str());
    }
    value.clear();
    // lastmodifytime is only reported through outcome and is never stored.
    if (call->get_value("lastmodifytime", value) && !value.empty()) result.last_modify_time = value;
  }
  // outcome is written on every path, failure included, so a failed call still reports its code
  // and message.
  if (outcome != nullptr) *outcome = result;
  return ok;
}

ParamTable RemoteInfoParams(IConfigManagerRaw* store, const std::string& host_id, const std::string& config_xml,
                            int mask, int statuscode) {
  ParamTable params;
  // Only a non-empty id that does not start with "k" sends account credentials; an access-code id
  // or an empty one sends just fastcode and fastcodeauth.
  if (IsAccessCode(host_id) == 0) {
    params["code"] = Field(store, "user");
    params["auth"] = Field(store, "pass");
    if (!config_xml.empty()) params["config"] = config_xml;
  }
  params["fastcode"] = Field(store, "fastcode");
  params["fastcodeauth"] = Field(store, "fastcodepwd");
  params["mask"] = std::to_string(mask);
  params["statuscode"] = std::to_string(statuscode);
  params["pcname"] = HostNameUtf8();
  params["zkversion"] = GetAppVersion();
  params["version"] = GetFullVersion();
  params["cpu"] = kUnknownFact;
  params["memory"] = kUnknownFact;
  params["osname"] = OsName();
  return params;
}

CRefObj<CBaseHttpCallImpl> NewRemoteInfoCall(IConfigManagerRaw* store, const ParamTable& params,
                                             ISaveConfigEvent* event) {
  CRefObj<CBaseHttpCallImpl> call(new CBaseHttpCallImpl());
  call->set_params(params);
  call->set_uri_info(kWebApiScheme, WebApiServer(store).c_str(), kRemoteInfoPath);
  call->set_method(http::POST);
  call->set_saveconfig_event(event);
  return call;
}

ParamTable StatusCodeParams(IConfigManagerRaw* store, int mask, int statuscode) {
  ParamTable params;
  std::string user = Field(store, "user");
  // Unlike RemoteInfoParams, the credentials here depend on [base] user being set, not on a host
  // id.
  if (!user.empty()) {
    params["code"] = user;
    params["auth"] = Field(store, "pass");
  }
  params["fastcode"] = Field(store, "fastcode");
  params["fastcodeauth"] = Field(store, "fastcodepwd");
  params["mask"] = std::to_string(mask);
  params["statuscode"] = std::to_string(statuscode);
  return params;
}

ParamTable HostInfoParams(IConfigManagerRaw* store, const std::string& remote_id, const std::string& config_xml) {
  return ParamTable{
      {"remoteid", remote_id}, {"config", config_xml}, {"code", Field(store, "user")}, {"auth", Field(store, "pass")}};
}

bool ConfigDownloadParams(IConfigManagerRaw* store, const std::string& remote_id, const std::string& module_id,
                          ParamTable& params) {
  std::string user = Field(store, "user");
  std::string pass = Field(store, "pass");
  // An empty id (-1) and a "k" id (1) are both refused, while having only one of user or pass
  // empty is still accepted; on false, params is left untouched.
  if (IsAccessCode(remote_id) != 0 || (user.empty() && pass.empty())) return false;
  // params is assigned whole, so any entries it held before are dropped.
  params = ParamTable{{"remoteid", remote_id}, {"code", user}, {"auth", pass}};
  if (!module_id.empty()) params["moduleid"] = module_id;
  return true;
}

CRefObj<CDownloadConfigImpl> NewConfigDownloadCall(IConfigManagerRaw* store, const ParamTable& params,
                                                   ISaveConfigEvent* save_event, IOperatedEvent* operated_event) {
  CRefObj<CDownloadConfigImpl> call(new CDownloadConfigImpl());
  call->set_params(params);
  call->set_uri_info(kWebApiScheme, WebApiServer(store).c_str(), kConfigDownloadPath);
  call->set_method(http::GET);
  call->set_saveconfig_event(save_event);
  call->set_operated_event(operated_event);
  return call;
}
