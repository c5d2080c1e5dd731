// P2PAcceptor_TCP: the TCP side of a P2P server logon. It opens the logon
// connection to a P2P server (plain or TLS, "POST remote" preamble, two
// passive keep-alives, then the client the caller's hook installs) and the
// forward tunnels a P2P server asks for: a connection to the forward server
// with the "POST forward?" preamble, whose virtual streams CClientAccepter
// hands to the client-type decision.
//
// Texts that go into a preamble (server, query) come from the P2P server:
// one that would change the request line is refused before any connection
// is made, and so is a server without a port.
//
// Threading: Logon and CreateForwardTunnel hold the acceptor's lock while
// they build and start a connection; they are called from the endpoint's
// reactor and from the reliable-UDP stack's thread. The connections run on
// the reactor given to Initialize. Nothing keeps a list of tunnels: each
// lives as long as its connection.
#pragma once

#include <string>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/mux/multiplex_handler.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream.h"
#include "remote/p2p/preamble_handler.h"

class CRemtCtrlClient;

namespace quorv {
constexpr char kP2PTunnelVersion[] = "ZKSRC/1.0";
constexpr char kP2PRemoteVersionTls[] = "ZKSRC_HTTPS/1.0";
constexpr char kP2PRemoteVersionPlain[] = "ZKSRC_HTTP/1.0";
}  // namespace quorv

class P2PAcceptor_TCP : public virtual IReference, public CReference {
 public:
  // The P2P server logon's preamble: "POST remote " version CR LF "Host: "
  // host CR LF CR LF.
  class CPreHandler : public CPreambleHandler {
   public:
    using CPreambleHandler::CPreambleHandler;
    static CPreHandler* Decorate(IBaseStream* stream, const char* host, const char* version);

   protected:
    std::string Preamble() const override;

   private:
    std::string m_host;
    std::string m_version;
  };

  // The host's end of a forward tunnel: accepts every virtual stream the
  // forward server opens and classifies it under its own peer name, marked
  // as coming through a P2P server's tunnel (a host-issued session is
  // required: such tunnels can be asked for without authentication).
  class CClientAccepter : public CMultiplexHandler {
   public:
    using CMultiplexHandler::CMultiplexHandler;
    // `controller`: the controller address the tunnel's request named.
    void Acceptor(P2PAcceptor_TCP* accepter, CRemtCtrlClient* outer, std::string controller) {
      m_accepter = accepter;
      m_outer = outer;
      m_controller = std::move(controller);
    }

   protected:
    bool OnAccept(IBaseStream* stream) override;
    bool OnConnect() override;
    bool OnDisconnect() override;
    using CMultiplexHandler::OnConnect;
    using CMultiplexHandler::OnDisconnect;

   private:
    P2PAcceptor_TCP* m_accepter = nullptr;  // not counted
    CRemtCtrlClient* m_outer = nullptr;     // not counted; outlives every tunnel
    std::string m_controller;
  };

  explicit P2PAcceptor_TCP(bool tls) : m_tls(tls) {}

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  bool Initialize(CRemtCtrlClient* endpoint, CReactor* reactor);
  bool Terminate() { return true; }

  // The connect time-out of logons and tunnels (10000 ms unless set).
  void SetConnectTimeout(unsigned long ms) { m_connectMs = ms; }
  // The two passive keep-alives of the logon connection (60008 and 60001 ms).
  void SetKeepAlive(unsigned long outer_ms, unsigned long inner_ms) {
    m_keepAliveOuterMs = outer_ms;
    m_keepAliveInnerMs = inner_ms;
  }
  unsigned long InnerKeepAliveMs() const { return m_keepAliveInnerMs; }

  // Opens the logon connection to `server` (host:port); `hook` gets the
  // keep-alive stream to install its client on. `out`, when given, is set to
  // null. False when the server text is refused or the connect cannot start.
  bool Logon(IBaseStream** out, const char* server, IBaseStream::IInitHook* hook);

  // Opens a forward tunnel to `server` (host:port) with `query` in the
  // preamble; its streams are of `controller` (the address the request
  // named). True when the connect started (a later failure is not
  // reported); false for a refused text or a connect that cannot start.
  bool CreateForwardTunnel(const char* server, const char* query, bool tls, const std::string& controller = "");

 private:
  // A connecting TCP stream in *tcp, with the proxy connector of the
  // settings over it when they name one and TLS over that when asked;
  // answers the stream to decorate next. *destination: the address to dial.
  IBaseStream* NewCarrier(const std::string& server, bool tls, CRefObj<CSockStream>* tcp, std::string* destination);
  // Starts the connect; on refusal logs it (a logon's or a tunnel's), closes
  // the stream and answers false.
  bool Dial(const CRefObj<CSockStream>& tcp, const std::string& destination, bool logon);

  const bool m_tls;
  CMutexLock m_lock;
  CRemtCtrlClient* m_endpoint = nullptr;  // not counted
  CReactor* m_reactor = nullptr;          // not counted
  unsigned long m_connectMs = 10000;
  unsigned long m_keepAliveOuterMs = 60008;
  unsigned long m_keepAliveInnerMs = 60001;
};
