// P2PAccepterHandler: the host's client of a P2P server over one
// reliable-UDP stream from the endpoint's UDP listener. When the stream
// comes up it logs on (0x60001: local address, UDP port, session id, server
// text); the result 0x60002 tells the host its public address and its
// registration index, which go to the event listener that answers a
// controller's address query. While the stream lasts it serves the server:
// a controller's P2P request 0x30011 is answered (0x30012) and followed by
// hole punching toward the controller's two addresses; a forward rule
// 0x30019 starts a forward handshake toward a relay; a forward-tunnel
// request 0xF01000 is answered (0xF01001) with the result of the TCP
// acceptor's tunnel.
//
// Mode 0 is unauthenticated: anything the server sends is taken as the
// server's. Bodies are checked against their sizes before any field is
// read; texts that would change a tunnel's preamble are refused by the
// acceptor.
//
// Threading: every notification and message handler runs on the
// reliable-UDP stack's thread ("UdpStack"). The setters are called before
// the stream connects; m_partsLock makes them safe from any thread. The
// listener and the acceptor are called outside the lock. Hole punching and
// handshakes run on threads of the UDP listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/buffer/buffer.h"
#include "core/message/binary_handler.h"
#include "core/stream/stream.h"
#include "remote/endpoint/p2p_event_listener.h"
#include "remote/p2p/p2p_wire.h"
#include "remote/udp/forward_handshake.h"
#include "remote/udp/hole_punch_thread.h"
#include "remote/udp/p2p_stune_msg.h"

class CUDPLibWrapper;
class P2PAcceptor_TCP;

namespace quorv::p2p {
// Rounds of hole punching toward a controller (about 5.2 s).
constexpr unsigned kPunchRounds = 20;
// Forward handshakes toward a relay (about 10 s).
constexpr unsigned kForwardHandshakeTries = 20;
constexpr size_t kForwardHandshakeOffset = 12;  // in the forward rule
constexpr size_t kForwardHandshakeSize = 36;
// Largest message taken from a P2P server: its messages are small.
constexpr unsigned long kMaxServerMessage = 0x100000;
}  // namespace quorv::p2p

class P2PAccepterHandler : public CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long>, public virtual IReference {
 public:
  // Built only through Decorate / StreamDecorator (the decorator counts).
  // `udp_listener` outlives the handler; `udp_server` is the server as
  // configured (host:port), `sid` the P2P session id.
  P2PAccepterHandler(IBaseStream& stream, CUDPLibWrapper& udp_listener, unsigned short tcp_port,
                     std::string udp_server, std::string sid);
  ~P2PAccepterHandler() override;

  // Installs a new handler on `stream` (before it connects). The answer is
  // not a counted reference: the stream holds the handler.
  static P2PAccepterHandler* Decorate(IBaseStream* stream, CUDPLibWrapper& udp_listener, unsigned short tcp_port,
                                      const std::string& udp_server, const std::string& sid);

  // Keeps a counted reference to the acceptor that opens forward tunnels
  // (null: every tunnel request is answered -1).
  void AcceptorTCPHandler(P2PAcceptor_TCP* acceptor);
  // Keeps a counted reference to the receiver of the logon's events.
  void SetEventListener(IP2PEventListener* listener);
  // Where the local address is looked for when the stream comes up:
  // `target` (host:port; empty: the server's address as the stream sees
  // it) and the address used when the routing gives none or loopback
  // (network order; 0: none, then the first interface address).
  void SetLocalAddressSource(const std::string& target, uint32_t fallback);
  // Told the controller's public and local IPv4 addresses (text) of every
  // P2P request the server passes on, before the host punches toward them.
  void SetP2PRequestSink(std::function<void(const std::string&, const std::string&)> sink);

  // The listener's UDP port; 0 (and an error log) without a listener.
  static unsigned short GetUdpPort(CUDPLibWrapper* udp);
  // Passed to the UDP listener; the thread object it answers, or null.
  CRefObj<CP2PHolePunchThread> P2PHolePunch(const char* ip1, unsigned port1, const char* ip2, unsigned port2,
                                            const P2P_STUNE_MSG2& msg, unsigned rounds, bool flag = false,
                                            ITask* task = nullptr);
  CRefObj<CForwardHandshake> ForwardHandshake(unsigned long ip, unsigned short port, const char* data,
                                              unsigned long len, unsigned tries);

  // Message handlers (body after the 20-byte head); all answer true.
  bool OnReceiveP2PReq(const void* body, unsigned long length, IBuffer* buffer);
  bool OnPassForwardRes(const void* body, unsigned long length, IBuffer* buffer);
  bool OnForwardTunnelReq(const void* body, unsigned long length, IBuffer* buffer);
  bool OnRegRes(const void* body, unsigned long length, IBuffer* buffer);

  bool LoggedOn() const { return m_loggedOn.load(); }
  // The local address found when the stream came up ("" before).
  std::string LocalAddress() const;

 protected:
  bool OnConnect() override;
  bool OnDisconnect() override;
  const MapEntry* GetSeparationMessageMap(unsigned long& entry_size) const override;

 private:
  // Writes one built message to the stream (no time-out).
  void Send(IBuffer* message);
  CRefObj<IP2PEventListener> Listener();
  const char* PeerName() const;

  CUDPLibWrapper& m_udp;  // the endpoint's listener; outlives the handler
  const unsigned short m_tcpPort;
  const std::string m_udpServer;
  const std::string m_sid;

  // UdpStack thread only.
  REMT_LOGIN_RES_STRUCT m_login{};  // zero until a successful result
  uint32_t m_localIp = 0;           // network order

  std::atomic<bool> m_loggedOn{false};

  mutable std::mutex m_partsLock;  // guards the members below
  CRefObj<P2PAcceptor_TCP> m_acceptor;
  CRefObj<IP2PEventListener> m_listener;
  std::string m_localTarget;  // empty: the server's address
  uint32_t m_localFallback = 0;
  std::string m_localAddress;
  std::function<void(const std::string&, const std::string&)> m_requestSink;
};
