// CExternalLocalControlStream: the status, desktop-list and cloud
// configuration pages and the plugin pages ("*.cgi") a controlling peer asks
// for in plain HTTP. The request is logged with secret values blanked.
// Threading: as CLocalControlStream.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "service/http/local_control_stream.h"

class CExternalLocalControlStream : public CLocalControlStream {
 public:
  explicit CExternalLocalControlStream(IBaseStream& stream);

  // The listener that installed the handler; kept alive, not consulted.
  void SetOutClass(IReference* owner) { m_owner = owner; }

  // The 200 answer with `text`; with a cookie, the CID and VER cookies.
  void WriteResponse(const std::string& text, const std::string& cookie);
  void WriteError();
  // The bytes of the 400 answer.
  static std::string ErrorAnswer();
  void HandleQueryStatus();
  void HandleCloudConfig(const std::string& query);

 protected:
  void HandleRequest(CCRequestHandlerWithContent& request) override;

 private:
  // False for requests this handler leaves unanswered.
  bool AnswerPlugin(const std::string& plugin, const std::string& query);
  void AnswerPath(const std::string& path, const std::string& query);

  CRefObj<IReference> m_owner;
};

// The value of `key` in a query of name=value items joined by "&" (no
// decoding); empty when absent.
std::string QueryValue(const std::string& query, const std::string& key);
