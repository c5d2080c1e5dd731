// P2PMainSvrClient: the binary-message client on a TCP (plain or TLS) logon
// connection to a P2P server. Once the "POST remote" preamble has gone out it
// sends the login 0x60001 (UDP port 0, the 0x1040 head word), reports the
// result 0x60002 to its event listener (registered with an index, or
// failed), and while the connection lasts answers the server's forward-tunnel
// requests 0xF01000 with 0xF01001 through its acceptor. The end of the
// connection (a close, a keep-alive time-out, a failed login) is reported to
// the listener, which answers the address query or falls back.
//
// P2PMainSvrClient::HOOK is what P2PAcceptor_TCP::Logon hands the logon
// stream to: it builds the client over a second keep-alive and fills it.
// The chain on the connection: socket, TLS when used, remote preamble,
// keep-alive (outer), keep-alive (inner), client.
//
// Threading: every notification and message runs on the work thread of the
// reactor the acceptor was initialised with. The members are set before the
// connection starts and read only on that thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/message/binary_handler.h"
#include "core/reactor/reactor.h"
#include "core/stream/stream.h"
#include "remote/endpoint/p2p_event_listener.h"
#include "remote/p2p/p2p_acceptor_tcp.h"
#include "remote/p2p/p2p_wire.h"

class P2PMainSvrClient : public CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long>, public virtual IReference {
 public:
  // Fills one TCP logon's client when the acceptor has built the chain.
  // Lives on the stack of the code that starts the logon; `client` keeps the
  // client it created until the hook goes.
  class HOOK : public IBaseStream::IInitHook {
   public:
    void OnInitialize(IBaseStream* stream) override;

    CRefObj<P2PAcceptor_TCP> acceptor;
    CReactor* reactor = nullptr;  // runs the inner keep-alive; outlives the connection
    CRefObj<IP2PEventListener> listener;
    std::string sid;
    std::string server;         // host:port, as configured
    std::string local_address;  // dotted; the connection manager's, a fallback
    unsigned short tcp_port = 0;
    // Where the local address is looked toward ("ip:port"); empty: the
    // server's numeric address as connected.
    std::string local_target;
    CRefObj<P2PMainSvrClient> client;
  };

  // Built only through StreamDecorator (the decorator counts).
  explicit P2PMainSvrClient(IBaseStream& stream);

  void Initialize(const std::string& local_address, unsigned short tcp_port, const std::string& server,
                  const std::string& sid);
  void AcceptorHandler(P2PAcceptor_TCP* acceptor) { m_acceptor = acceptor; }
  void SetEventListener(IP2PEventListener* listener) { m_listener = listener; }
  void SetLocalTarget(const std::string& target) { m_localTarget = target; }
  const char* GetPeerName() const { return Stream().GetPeerName(); }

  bool LoggedOn() const { return m_loggedOn; }
  // The logon connection (its inner keep-alive): the owner may close it.
  using CBinaryHandler::Stream;
  const REMT_LOGIN_RES_STRUCT& LoginResult() const { return m_loginResult; }

  // Message handlers (body after the head); all true.
  bool OnReceiveForwardTunnelReq(const void* body, unsigned long length, IBuffer* buffer);
  bool OnRegRes(const void* body, unsigned long length, IBuffer* buffer);

 protected:
  bool OnDisconnect() override;
  bool OnConnect() override;
  const MapEntry* GetSeparationMessageMap(unsigned long& entry_size) const override;

 private:
  REMT_LOGIN_RES_STRUCT m_loginResult{};  // zero until a successful result
  bool m_loggedOn = false;
  std::string m_sid;
  std::string m_server;        // host:port
  std::string m_localAddress;  // dotted
  std::string m_localTarget;   // "ip:port"; empty: the server as connected
  unsigned short m_tcpPort = 0;
  // Counted: a tunnel request may still come while the endpoint drops its
  // map entry for this logon.
  CRefObj<P2PAcceptor_TCP> m_acceptor;
  CRefObj<IP2PEventListener> m_listener;
};
