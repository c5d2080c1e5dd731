/*
 * Answers the local control connection's HTTP requests with fixed pages and small JSON bodies.
 * HandleRequest first treats a POST with no body as a redirect. Otherwise AnswerPlugin tries the
 * plugin name taken from the path, and AnswerPath runs only when no plugin name matched. Matching
 * is case-insensitive throughout. HTTP/1.0 requests have their connection closed once the writes
 * finish.
 */
#include "service/http/external_local_control_stream.h"

#include <strings.h>

#include <cstdio>

#include "core/base/file_log.h"
#include "remote/accept/decide_tcp_client_type.h"
#include "remote/accept/plugin_name.h"

namespace {

const char kIndexPage[] =
    "<html><head><meta http-equiv=\"refresh\" content=\"0;URL=cgi-bin/login.cgi\" /></head></html>";
const char kErrorPage[] = "<html><head><title> 400 Bad Request </title></head><body><p>Bad Request</p></body></html>";

bool NoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool OneOf(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (NoCase(value, n)) return true;
  }
  return false;
}

}  // namespace

// Splits on '&' and returns the value of the first item whose text before '=' equals `key` exactly
// (case matters). A key with no '=' and a missing key both give "". Example: "a=1&b" with key "b"
// gives "".
std::string QueryValue(const std::string& query, const std::string& key) {
  size_t i = 0;
  while (i <= query.size()) {
    size_t end = query.find('&', i);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(i, end - i);
    const size_t eq = item.find('=');
    if (item.substr(0, eq) == key) return eq == std::string::npos ? "" : item.substr(eq + 1);
    i = end + 1;
  }
  return "";
}

CExternalLocalControlStream::CExternalLocalControlStream(IBaseStream& stream) : CLocalControlStream(stream) {}

void CExternalLocalControlStream::WriteResponse(const std::string& text, const std::string& cookie) {
  WriteText(OkAnswer(text, cookie));
}

std::string CExternalLocalControlStream::ErrorAnswer() {
  const std::string text = kErrorPage;
  return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\n\r\n" + text;
}

void CExternalLocalControlStream::WriteError() { WriteText(ErrorAnswer()); }

void CExternalLocalControlStream::HandleQueryStatus() {
  // Content-Length 7 is the length of "timeout".
  WriteText(
      "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nCache-Control: no-store, no-cache, must-revalidate\r\n"
      "Pragma: no-cache\r\nContent-Length: 7\r\n\r\ntimeout");
}

void CExternalLocalControlStream::HandleCloudConfig(const std::string& query) {
  const std::string action = QueryValue(query, "action");
  const std::string modules = QueryValue(query, "modules");
  // A missing or empty `modules` gives 2 whatever `action` is; 1 only when `modules` is present
  // and `action` is empty. Example: "action=get" gives 2.
  const int code = modules.empty() ? 2 : action.empty() ? 1 : 0;
  char text[96];
  if (code == 0) {
    snprintf(text, sizeof(text), "{\"errorcode\":0,\"message\":\"success\"}");
  } else {
    snprintf(text, sizeof(text), "{\"errorcode\":%d,\"message\":\"invalid parameter\"}", code);
  }
  WriteResponse(text, "");
  CloseAfterWrites();
}

void CExternalLocalControlStream::HandleRequest(CCRequestHandlerWithContent& request) {
  const std::string& path = request.Path();
  const std::string& query = request.Query();
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "request %s, query %s", MaskLoggedSecrets(path).c_str(),
                              MaskLoggedSecrets(query).c_str());
  // A bodiless POST is never routed to a plugin or path.
  if (request.Method() == CRequestHandler::POST && request.ContentLength() == 0) {
    WriteResponse(kRedirectPage, "");
    CloseAfterWrites();
  } else if (!AnswerPlugin(DecidePluginNameByPath(path), query)) {
    AnswerPath(path, query);
  }
  // Checked after any answer, errors included.
  if (NoCase(request.Version(), "HTTP/1.0")) CloseAfterWrites();
}

bool CExternalLocalControlStream::AnswerPlugin(const std::string& plugin, const std::string& query) {
  if (OneOf(plugin, {"login", "console", "perf_mon"})) {
    WriteResponse("", "");
  } else if (NoCase(plugin, "index")) {
    WriteResponse(query == "keepalive" ? "ok" : "", "");
  } else if (NoCase(plugin, "control")) {
    const std::string mode = QueryValue(query, "__mode");
    if (OneOf(mode, {"monitor", "control", "process", "service"})) {
      WriteResponse("", "");
    } else if (!OneOf(mode, {"event", "variables", "group", "shares"})) {
      WriteError();
    }
  } else {
    // False makes HandleRequest fall back to AnswerPath.
    return false;
  }
  return true;
}

void CExternalLocalControlStream::AnswerPath(const std::string& path, const std::string& query) {
  // Both a single and a doubled leading slash are accepted, since FormatPath-style collapsing is
  // not applied here.
  if (OneOf(path, {"/query_status", "//query_status"})) {
    HandleQueryStatus();
  } else if (OneOf(path, {"/desktop.list", "//desktop.list"})) {
    char text[64];
    snprintf(text, sizeof(text), "{\"errorcode\":0,\"message\":%d}", 1);
    WriteResponse(text, "");
    CloseAfterWrites();
  } else if (OneOf(path, {"/cloudconfig", "//cloudconfig"})) {
    HandleCloudConfig(query);
  } else if (path == "/" || path == "//") {
    WriteResponse(kIndexPage, "");
  }
}
