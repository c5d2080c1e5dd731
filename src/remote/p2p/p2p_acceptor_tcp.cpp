/*
 * Builds the TCP connections a P2P logon needs as decorator chains on one CSockStream. NewCarrier
 * lays down the socket, any configured proxy and optional TLS. A preamble handler goes on top,
 * then the logon's keep-alive or a tunnel's multiplex accepter, and Dial starts the connect on the
 * reactor given to Initialize. Logon and CreateForwardTunnel hold m_lock around the whole build,
 * which also orders them against Initialize. Both refuse to proceed without a reactor, so
 * Initialize must be called first.
 */
#include "remote/p2p/p2p_acceptor_tcp.h"

#include <cstdlib>
#include <mutex>

#include "core/base/deadline.h"
#include "core/base/file_log.h"
#include "core/message/keep_alive_handler.h"
#include "core/proxy/proxy_address.h"
#include "core/proxy/proxy_connector.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/ssl_stream.h"
#include "remote/accept/decide_tcp_client_type.h"

namespace {

// A server text fit for a preamble and for dialling: no control bytes or
// spaces, and a port after a colon.
bool ValidServerText(const std::string& server) {
  // Only the presence of a colon is tested, not that a number follows. For example, "host:443"
  // passes and "host" fails.
  return !server.empty() && ValidPreambleText(server) && server.find(':') != std::string::npos;
}

}  // namespace

// --- preamble of the logon connection ---

P2PAcceptor_TCP::CPreHandler* P2PAcceptor_TCP::CPreHandler::Decorate(IBaseStream* stream, const char* host,
                                                                     const char* version) {
  // Null when the decorator cannot be installed. A null host or version becomes an empty string.
  CPreHandler* handler = StreamDecorator<CPreHandler>(stream);
  if (!handler) return nullptr;
  handler->m_host = host ? host : "";
  handler->m_version = version ? version : "";
  return handler;
}

std::string P2PAcceptor_TCP::CPreHandler::Preamble() const {
  // Example: version "ZKSRC_HTTP/1.0" and host "h:80" give "POST remote ZKSRC_HTTP/1.0\r\nHost:
  // h:80\r\n\r\n".
  return "POST remote " + m_version + "\r\nHost: " + m_host + "\r\n\r\n";
}

// --- virtual streams of a forward tunnel ---

bool P2PAcceptor_TCP::CClientAccepter::OnConnect() {
  // Without an acceptor the tunnel's carrier is closed instead of taking streams.
  if (!m_accepter) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P] assertion failed: m_accepter");
    Carrier().Disconnect(0);
    return true;
  }
  // OnAccept calls the same Accept after every stream it hands on, so streams are taken one after
  // another for the carrier's life.
  return Accept(nullptr, nullptr);
}

bool P2PAcceptor_TCP::CClientAccepter::OnAccept(IBaseStream* stream) {
  if (!m_outer) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P] assertion failed: m_outer");
    stream->Disconnect(0);
  } else {
    StreamDecorator<CHttpDecideTcpClientType>(stream, m_outer, std::string(stream->GetPeerName()),
                                              CHttpDecideTcpClientType::Origin::kP2PServer, m_controller);
  }
  return Accept(nullptr, nullptr);
}

// Nothing to release here, since the accepter keeps no counted references or list of streams.
bool P2PAcceptor_TCP::CClientAccepter::OnDisconnect() { return true; }

// --- the acceptor ---

bool P2PAcceptor_TCP::Initialize(CRemtCtrlClient* endpoint, CReactor* reactor) {
  std::lock_guard<CMutexLock> hold(m_lock);
  m_endpoint = endpoint;
  m_reactor = reactor;
  return true;
}

IBaseStream* P2PAcceptor_TCP::NewCarrier(const std::string& server, bool tls, CRefObj<CSockStream>* tcp,
                                         std::string* destination) {
  *tcp = new CSockStream(IBaseStream::connecting);
  std::string proxy_address;
  IBaseStream* top = ApplyProxySettings(tcp->get(), server, &proxy_address);
  *destination = proxy_address.empty() ? server : proxy_address;
  if (!tls) return top;
  // The certificate must name the server as the P2P server gave it.
  CSSLStream* tls_stream = StreamDecorator<CSSLStream>(top);
  std::string host, port;
  // Split at ':' so that only the host part becomes the TLS host name.
  Separater(server, host, port, ':');
  tls_stream->SetHostName(host);
  return tls_stream;
}

bool P2PAcceptor_TCP::Dial(const CRefObj<CSockStream>& tcp, const std::string& destination, bool logon) {
  // Only the start of the connect is judged here. A refused start closes the socket; later
  // failures are not seen by the caller.
  if (CSockConnector::Connect(tcp, destination.c_str(), m_reactor, m_connectMs, kInfiniteMs, kInfiniteMs)) return true;
  flogger::s_logger.write_log(LOG_LEVEL_ERROR,
                              logon ? "[P2P] connect Server %s failed" : "[P2P] connect forward server %s failed",
                              destination.c_str());
  tcp->Disconnect(0);
  return false;
}

bool P2PAcceptor_TCP::Logon(IBaseStream** out, const char* server, IBaseStream::IInitHook* hook) {
  if (out) *out = nullptr;
  const std::string text = server ? server : "";
  std::lock_guard<CMutexLock> hold(m_lock);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P] attempt to login %s...", text.c_str());
  // A null reactor means Initialize was not called; it is logged like a failed connect.
  if (!ValidServerText(text) || !m_reactor) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P] connect Server %s failed", text.c_str());
    return false;
  }
  CRefObj<CSockStream> tcp;
  std::string destination;
  IBaseStream* top = NewCarrier(text, m_tls, &tcp, &destination);
  CPreHandler* pre =
      CPreHandler::Decorate(top, text.c_str(), m_tls ? quorv::kP2PRemoteVersionTls : quorv::kP2PRemoteVersionPlain);
  CPassiveKeepAliveHandler* keep_alive = StreamDecorator<CPassiveKeepAliveHandler>(static_cast<IBaseStream*>(pre));
  // Only the outer interval is set on this layer; the inner one is only handed out through
  // InnerKeepAliveMs.
  keep_alive->SetTimer(m_reactor, m_keepAliveOuterMs, nullptr);
  if (hook) hook->OnInitialize(keep_alive);
  return Dial(tcp, destination, true);
}

bool P2PAcceptor_TCP::CreateForwardTunnel(const char* server, const char* query, bool tls,
                                          const std::string& controller) {
  const std::string text = server ? server : "";
  const std::string request = query ? query : "";
  // These checks run before the lock is taken. The query must pass ValidPreambleText but needs no
  // colon.
  if (!ValidServerText(text) || !ValidPreambleText(request)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P] refused forward tunnel: bad server or query text");
    return false;
  }
  std::lock_guard<CMutexLock> hold(m_lock);
  if (!m_reactor) return false;
  CRefObj<CSockStream> tcp;
  std::string destination;
  IBaseStream* top = NewCarrier(text, tls, &tcp, &destination);
  CPreConnectProxySvrHandler* forward =
      CPreConnectProxySvrHandler::Decorate(top, request.c_str(), text.c_str(), quorv::kP2PTunnelVersion);
  CClientAccepter* accepter = StreamDecorator<CClientAccepter>(static_cast<IBaseStream*>(forward));
  // The endpoint and controller are stored on the accepter, so every virtual stream of this tunnel
  // is classified with them.
  accepter->Acceptor(this, m_endpoint, controller);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P] attempt to connect tcp server %s,%s", destination.c_str(),
                              request.c_str());
  return Dial(tcp, destination, false);
}
