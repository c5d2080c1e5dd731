// The service's web-API calls: where each goes and what it sends, read from
// the configuration store ([base] user, pass, account, fastcode, fastcodepwd,
// mac, dvapi). Every call uses the scheme "https".
//
//   path                            method  object               runs
//   /remote/get-fastcode            GET     CBaseHttpCallImpl    FetchFastCode (synchronous)
//   /dorvanel/config-download       GET     CDownloadConfigImpl  asynchronous; issued by no part
//   /dorvanel/remote-info.update    POST    CBaseHttpCallImpl    asynchronous
//   /dorvanel/statuscode            POST    UploadStatusCode     asynchronous, built-in host
//   /dorvanel/save-plugin           POST    UploadHostInfo       asynchronous, built-in host
//
// Parameter tables are built whole, so values holding "&" or "=" (passwords,
// the host-information XML) reach the server as they are.
// Threading: any thread; FetchFastCode blocks its caller for up to its
// time-out.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "session/config/config_manager_raw.h"
#include "session/webapi/base_http_call.h"
#include "session/webapi/http_call_events.h"
#include "session/webapi/http_call_runner.h"
#include "session/webapi/http_call_variants.h"
#include "session/webapi/web_params.h"

// [base] dvapi when it is not empty, else the built-in web-API host.
std::string WebApiServer(IConfigManagerRaw* store);

// -1 for empty text, 1 when the text begins with "k" (an access-code id),
// 0 otherwise (an account's host id).
int IsAccessCode(const std::string& text);
const char* GetAppVersion();
const char* GetFullVersion();
// True when `text` holds a domain name of the form name.domain.tld (a tld of
// two or three letters, optionally followed by "." and two letters).
bool CheckDomainRules(const char* text);

// ---- /remote/get-fastcode -----------------------------------------------------

struct FastCodeOutcome {
  int code = -1;  // web-API code, or the engine's error code
  std::string message;
  std::string last_modify_time;  // "lastmodifytime" of a successful answer
};

// Asks the web API for the host's fast code: sends fastcode (the argument,
// else the stored one), mac (MD5 of [base] mac, which is detected and stored
// first when empty), code ([base] user), key ([base] account) and, when
// `forced`, isforced=1. On code 0 stores the answer's fastcode, password (as
// fastcodepwd), dvapi (only a domain name), httpsserver and sysserviceid,
// each when present and not empty, copies the first two into the arguments
// and answers true. On code 1101 the stored fast code and its password and
// both arguments are emptied. A null store sends empty values and stores
// nothing.
bool FetchFastCode(IConfigManagerRaw* store, std::string& fastcode, std::string& password, bool forced,
                   FastCodeOutcome* outcome, int timeout_ms = kWebCallTimeoutMs);

// ---- /dorvanel/remote-info.update ---------------------------------------------

// code, auth and (when not empty) config only for an account's host id
// (IsAccessCode 0); fastcode, fastcodeauth, mask, statuscode, pcname (the host
// name in UTF-8), zkversion, version, cpu, memory, osname (system name and
// release, "UnKnown" when unknown).
ParamTable RemoteInfoParams(IConfigManagerRaw* store, const std::string& host_id, const std::string& config_xml,
                            int mask, int statuscode);
// The POST to the configured web-API server, telling `event` (may be null)
// the answer's values.
CRefObj<CBaseHttpCallImpl> NewRemoteInfoCall(IConfigManagerRaw* store, const ParamTable& params,
                                             ISaveConfigEvent* event);

// ---- /dorvanel/statuscode and /dorvanel/save-plugin ------------------------------

// code and auth (only when [base] user is set), fastcode, fastcodeauth, mask,
// statuscode.
ParamTable StatusCodeParams(IConfigManagerRaw* store, int mask, int statuscode);
// remoteid, config (the host-information XML), code, auth.
ParamTable HostInfoParams(IConfigManagerRaw* store, const std::string& remote_id, const std::string& config_xml);

// ---- /dorvanel/config-download ---------------------------------------------------

// remoteid, moduleid (only when given), code, auth. False, and nothing to
// send, when the remote id is empty or an access-code id, or [base] user and
// pass are both empty.
bool ConfigDownloadParams(IConfigManagerRaw* store, const std::string& remote_id, const std::string& module_id,
                          ParamTable& params);
// The GET to the configured web-API server; the events may be null.
CRefObj<CDownloadConfigImpl> NewConfigDownloadCall(IConfigManagerRaw* store, const ParamTable& params,
                                                   ISaveConfigEvent* save_event, IOperatedEvent* operated_event);
