/*
 * Picks and starts the page handler for a hooked request. HookPageRequest tests the login and RPC
 * paths first, then the exclusions and IsExternalPagePath, and builds the chosen handler as a
 * decorator over the stream. Start then feeds it the bytes already read and the connect notice.
 */
#include "service/http/page_router.h"

#include <strings.h>

#include "core/base/file_log.h"
#include "core/stream/stream_decorator.h"
#include "remote/accept/decide_tcp_client_type.h"
#include "remote/accept/plugin_name.h"
#include "service/http/external_local_control_stream.h"
#include "service/http/my_local_control_stream.h"

namespace {

template <class T>
void Start(T* handler, IBaseStream& stream, IBuffer* data) {
  if (!handler) return;
  // Begin runs before the connect notice, so it has already set m_begun and the connect case posts
  // no second read.
  handler->Begin(data);
  handler->Handle(&stream, IBaseStream::client_connect, nullptr, 0);
}

}  // namespace

bool IsExternalPagePath(const std::string& path) {
  static const char* const kPaths[] = {
      "//", "/query_status", "//query_status", "/desktop.list", "//desktop.list", "/cloudconfig", "//cloudconfig"};
  for (const char* p : kPaths) {
    if (strcasecmp(path.c_str(), p) == 0) return true;
  }
  // Listed paths match in any case ("/QUERY_STATUS" counts); "/cgi-bin" matches case-sensitively
  // anywhere in the path.
  return path == "/" || path.find("/cgi-bin") != std::string::npos;
}

bool HookPageRequest(const CRequestHandler& request, IBaseStream& stream, IBuffer* data, const ControlPageHost& host,
                     IReference* owner) {
  const std::string& path = request.Path();
  const std::string plugin = DecidePluginNameByPath(path);
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "request %s, query %s, plugin %s", MaskLoggedSecrets(path).c_str(),
                              MaskLoggedSecrets(request.Query()).c_str(), plugin.c_str());
  if (strcasecmp(plugin.c_str(), "login") == 0 || strcasecmp(path.c_str(), "//cgi-bin/rpc") == 0 ||
      path == "/cgi-bin/rpc") {
    Start(StreamDecorator<CMyLocalControlStream>(&stream, host), stream, data);
    return true;
  }
  // The host's own web server answers "/" and the browser's login page.
  if (path.find("//cgi-bin/login.cgi") != std::string::npos || path == "/" || !IsExternalPagePath(path)) return false;
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, ">>>HookExternalHttpRequest request %s, query %s, plugin %s",
                              MaskLoggedSecrets(path).c_str(), MaskLoggedSecrets(request.Query()).c_str(),
                              plugin.c_str());
  CExternalLocalControlStream* page = StreamDecorator<CExternalLocalControlStream>(&stream);
  // Only the external handler is given the owner reference.
  if (page) page->SetOutClass(owner);
  Start(page, stream, data);
  return true;
}
