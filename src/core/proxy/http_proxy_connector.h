// CHttpProxyConnector: opens a tunnel through an HTTP proxy with CONNECT,
// with Basic authorisation when user and password are set, and hands the
// stream over once the proxy's reply head says 200 (or 206).
// Threading: see core/proxy_connector.h.
#pragma once

#include <string>

#include "core/proxy/proxy_connector.h"

class CHttpProxyConnector : public IProxyConnector {
 public:
  // Longest Base64 form of "user:password" sent.
  static constexpr size_t kMaxAuthBase64 = 199;

  explicit CHttpProxyConnector(IBaseStream& inner) : IProxyConnector(inner) {}

 private:
  void StartHandshake() override;
  // One byte at a time, so nothing beyond the proxy's reply head is taken.
  void OnReply(IBuffer* buffer) override;

  std::string m_reply;  // the proxy's reply head as received so far
};
