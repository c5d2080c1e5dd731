// The proxy settings (PROXY_INFO), the proxy types and their one source,
// GetProxyInfo. The source answers an empty record: every connection of the
// service goes direct, and the proxy connectors stay ready for code that
// consults the settings.
// Threading: plain values; GetProxyInfo may be called from any thread.
#pragma once

#include <string>

// The proxy protocols, as stored (decimal text) in PROXY_INFO::type.
enum ProxyType {
  PROXY_HTTP = 1,  // HTTP CONNECT
  PROXY_SOCKS5 = 2,
  PROXY_SOCKS4 = 3,
};

struct PROXY_INFO {
  std::string host;
  std::string port;  // decimal text
  std::string user;
  std::string password;
  std::string extra;  // kept for the blocking SOCKS5 proxy stream; no handshake uses it
  std::string type;   // a ProxyType as decimal text; "" or "0": none

  // True when a type is named (neither empty nor "0") and host and port are given.
  bool is_proxy() const { return !type.empty() && type != "0" && !host.empty() && !port.empty(); }
};

// The proxy settings of the process: always an empty record.
PROXY_INFO GetProxyInfo();
void GetProxyInfo(PROXY_INFO& out);
