/*
 * Drives the connectors' shared handshake plumbing and builds them. Inner stream notifications
 * reach Dispatch, which starts the subclass handshake or feeds it reply bytes. Each step sends
 * with Send and asks for an exact byte count with ReadBytes. The handshake ends in Refuse, which
 * logs and disconnects, or in HandOver, which gives the inner stream to the decorator above.
 * ApplyProxySettings decides from the settings whether a connector is stacked at all.
 */
#include "core/proxy/proxy_connector.h"

#include <cstdlib>

#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/proxy/http_proxy_connector.h"
#include "core/proxy/proxy_address.h"
#include "core/proxy/socks4_proxy_connector.h"
#include "core/proxy/socks5_proxy_connector.h"
#include "core/stream/stream_decorator.h"

namespace {}  // namespace

bool IProxyConnector::Dispatch(IBaseStream::NotifyType code, IBuffer* buffer) {
  switch (code) {
    case IBaseStream::client_connect:
      StartHandshake();
      break;
    case IBaseStream::read_completed:
      OnReply(buffer);
      break;
    case IBaseStream::client_disconnect:
      PassDisconnect();
      break;
    default:
      break;
  }
  // Always true, whatever the code, so the inner stream never sees a refusal.
  return true;
}

bool IProxyConnector::UsableDestination(const std::string& destination) {
  if (destination.empty()) return false;
  for (unsigned char c : destination) {
    // Bytes up to ' ' (NUL, tab, CR, LF, space) and DEL are rejected: "example.org:443" passes,
    // "example.org :443" does not.
    if (c <= ' ' || c == 0x7F) return false;
  }
  return true;
}

bool IProxyConnector::Send(const void* data, size_t length) {
  CRefObj<IBuffer> buffer = cpy2buf(g_pMemAlloctor, data, static_cast<unsigned long>(length));
  if (!buffer) {
    // The allocation failure ends the connection instead of leaving the handshake waiting for a
    // reply that was never asked for.
    m_pInner->Disconnect(0);
    return false;
  }
  return m_pInner->Write(buffer, static_cast<unsigned long>(length), kInfiniteMs) >= 0;
}

bool IProxyConnector::ReadBytes(unsigned long count) {
  CRefObj<IBuffer> buffer = g_pMemAlloctor->GetFreeBuffer(count);
  if (!buffer) {
    m_pInner->Disconnect(0);
    return false;
  }
  // The read asks for exactly `count` bytes, so each reply arrives in the pieces the subclass
  // expects.
  return m_pInner->Read(buffer, count, kInfiniteMs) >= 0;
}

void IProxyConnector::Refuse(const char* connector, const char* why) {
  // Never the credentials: only the proxy, the destination and the reason.
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[proxy] %s handshake with %s for %s failed: %s", connector,
                              m_pInner->GetPeerName(), GetDest(), why);
  // Logged before disconnecting, while the peer name is still the destination.
  m_pInner->Disconnect(0);
}

void IProxyConnector::HandOver() {
  IBaseStream::IBaseHandler* upper = Handler_impl();
  // Without an upper handler nothing happens, and the connector stays the inner stream's handler.
  if (!upper) return;
  // The handler is switched before client_connect, so reads the upper decorator starts from that
  // call notify it and not the connector.
  m_pInner->Handler(upper);
  upper->Handle(m_pInner, IBaseStream::client_connect, nullptr, 0);
}

void IProxyConnector::PassDisconnect() {
  if (IBaseStream::IBaseHandler* upper = Handler_impl()) {
    upper->Handle(m_pInner, IBaseStream::client_disconnect, nullptr, 0);
  }
}

IBaseStream* GetProxyConnector(std::string&, int&, const char* user, const char* password, const char*, ProxyType type,
                               IBaseStream* inner) {
  if (!inner) return nullptr;
  IProxyConnector* connector = nullptr;
  switch (type) {
    case PROXY_HTTP:
      connector = StreamDecorator<CHttpProxyConnector>(inner);
      break;
    case PROXY_SOCKS5:
      connector = StreamDecorator<CSocks5ProxyConnector>(inner);
      break;
    case PROXY_SOCKS4:
      connector = StreamDecorator<CSocks4ProxyConnector>(inner);
      break;
    default:
      return nullptr;
  }
  if (!connector) return nullptr;
  // Credentials are set only when both are non-empty; user "a" with an empty password sends none.
  if (user && *user && password && *password) connector->SetAuth(user, password);
  return connector;
}

IBaseStream* ApplyProxySettings(IBaseStream* inner, const std::string& destination, std::string* proxy_address) {
  proxy_address->clear();
  PROXY_INFO proxy = GetProxyInfo();
  const int proxy_type = std::atoi(proxy.type.c_str());
  // With the empty settings GetProxyInfo answers, atoi("") is 0, so `inner` comes back unchanged.
  if (proxy_type == 0 || !proxy.is_proxy()) return inner;
  std::string host = proxy.host;
  int port = std::atoi(proxy.port.c_str());
  IBaseStream* connector = GetProxyConnector(host, port, proxy.user.c_str(), proxy.password.c_str(),
                                             proxy.extra.c_str(), static_cast<ProxyType>(proxy_type), inner);
  // The factory answers a plain stream; the cast recovers the connector, and null from an unknown
  // type leaves `inner` in use.
  auto* proxy_connector = dynamic_cast<IProxyConnector*>(connector);
  if (!proxy_connector) return inner;
  proxy_connector->Setting(destination.c_str());
  *proxy_address = IpUnionPort(proxy.host.c_str(), port);
  return connector;
}
