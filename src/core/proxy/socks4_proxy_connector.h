// CSocks4ProxyConnector: opens a tunnel through a SOCKS4 proxy. SOCKS4
// carries IPv4 only, so a destination host name is looked up locally (a name
// that cannot be found is sent as 255.255.255.255, which the proxy refuses).
// No user id is sent; SetAuth does nothing.
// Threading: see core/proxy_connector.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/proxy/proxy_connector.h"

// The proxy's 8-byte reply.
struct SOCKS4_RES {
  uint8_t version;
  uint8_t status;  // 0x5A: request granted
  uint8_t port[2];
  uint8_t address[4];
};
static_assert(sizeof(SOCKS4_RES) == 8, "SOCKS4 reply is 8 bytes");

class CSocks4ProxyConnector : public IProxyConnector {
 public:
  explicit CSocks4ProxyConnector(IBaseStream& inner) : IProxyConnector(inner) {}

  void SetAuth(const char*, const char*) override {}

 private:
  void StartHandshake() override;
  void OnReply(IBuffer* buffer) override;
};
