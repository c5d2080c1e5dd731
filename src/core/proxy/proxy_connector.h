// IProxyConnector: the common base of the asynchronous proxy connectors
// (HTTP CONNECT, SOCKS4, SOCKS5) and GetProxyConnector, their factory.
// A connector is built with StreamDecorator over a socket stream connected to
// the proxy; it performs the proxy handshake for the real destination and
// then hands over: the decorator above it becomes the socket stream's handler
// and receives client_connect. Reads, writes and disconnects go straight to
// the inner stream; the peer name is the destination, not the proxy.
// Threading: a connector runs entirely on its inner stream's notification
// thread and holds no lock; Setting and SetAuth are called by the creator
// before the inner stream connects.
#pragma once

#include <string>

#include "core/proxy/proxy_info.h"
#include "core/stream/stream.h"
#include "core/stream/stream_interface_proxy.h"

class IProxyConnector : public IBaseStream::IBaseHandler,
                        public CStreamInterfaceProxy,
                        public CHandlerImpl,
                        public IBaseStream::IStatusImpl {
 public:
  // Longest proxy reply head read before the connector gives up.
  static constexpr size_t kMaxReplyHeadBytes = 16 * 1024;

  explicit IProxyConnector(IBaseStream& inner) : CStreamInterfaceProxy(&inner), m_pInner(&inner) {}
  ~IProxyConnector() override = default;

  // Every connector takes the inner stream's notifications through Dispatch.
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, NotifyType code, IBuffer* buffer, unsigned long) override { return Dispatch(code, buffer); }

  IBaseStream::IHandlerImpl* HandlerImpl() override { return this; }
  IBaseStream::IStatusImpl* StatusImpl() override { return this; }

  bool IsConnect_impl() const override { return m_pInner->IsConnect(); }
  bool IsClosed_impl() const override { return m_pInner->IsClosed(); }
  StreamType GetStreamType_impl() const override { return m_pInner->GetStreamType(); }
  const char* GetStreamName_impl() const override { return m_pInner->GetStreamName(); }
  const char* GetPeerName_impl() const override { return GetDest(); }
  bool HadConnected_impl() const override { return m_pInner->HadConnected(); }

  // The destination, host ":" port.
  virtual const char* GetDest() const { return m_dest.c_str(); }
  virtual void Setting(const char* destination) { m_dest = destination ? destination : ""; }
  // Keeps the credentials (a null text counts as empty).
  virtual void SetAuth(const char* user, const char* password) {
    m_user = user ? user : "";
    m_password = password ? password : "";
  }

 protected:
  // The inner stream's notifications as every connector takes them:
  // client_connect starts the handshake, read_completed carries the proxy's
  // next reply bytes, client_disconnect goes up; the rest is ignored.
  bool Dispatch(IBaseStream::NotifyType code, IBuffer* buffer);
  virtual void StartHandshake() = 0;
  virtual void OnReply(IBuffer* buffer) = 0;

  // A destination the connector may send: not empty, no CR, LF, space or
  // other control character (it is written into the request as it stands).
  static bool UsableDestination(const std::string& destination);
  // Requests on the inner stream, without time-out, buffers from
  // g_pMemAlloctor. False when the inner stream refused.
  bool Send(const void* data, size_t length);
  bool ReadBytes(unsigned long count);
  // Ends the handshake: the connector's name for the log, and why.
  void Refuse(const char* connector, const char* why);
  // Success: the decorator above becomes the inner stream's handler and is
  // told client_connect.
  void HandOver();
  // client_disconnect from the inner stream goes to the decorator above.
  void PassDisconnect();

  IBaseStream* m_pInner;  // not counted: the inner stream holds this connector
  std::string m_dest;
  std::string m_user;      // never logged
  std::string m_password;  // never logged
};

// Makes the connector of `type` over `inner` (StreamDecorator) and, when user
// and password are both given and non-empty, sets them; answers its stream
// part, or null for another type or a null inner stream. `host`, `port` and
// the fifth text of PROXY_INFO are not used.
IBaseStream* GetProxyConnector(std::string& host, int& port, const char* user, const char* password, const char* extra,
                               ProxyType type, IBaseStream* inner);

// Puts the connector of the proxy settings (GetProxyInfo) over `inner` when
// they name a proxy of a known type, aimed at `destination` (host:port), and
// sets *proxy_address to the proxy's host:port, the address to dial instead;
// otherwise leaves *proxy_address empty. Answers the stream to decorate next
// (the connector, or `inner`).
IBaseStream* ApplyProxySettings(IBaseStream* inner, const std::string& destination, std::string* proxy_address);
