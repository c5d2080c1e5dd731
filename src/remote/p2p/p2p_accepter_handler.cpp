/*
 * Runs the host's side of a P2P server session on a reliable-UDP stream. OnConnect works out the
 * local address and sends the logon, OnRegRes records the login result, and the message map routes
 * each later server message to its handler by id. Settings from the setters live behind
 * m_partsLock and are copied out under it, so the listener, the sink and the acceptor are called
 * with the lock released. m_login and m_localIp are written on the stream's thread and read by the
 * later handlers. m_login stays zeroed until a good result, so a request answered before that
 * carries a zero public address.
 */
#include "remote/p2p/p2p_accepter_handler.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <utility>

#include "core/base/file_log.h"
#include "core/buffer/mem_alloctor.h"
#include "core/message/msg_package.h"
#include "core/stream/stream_decorator.h"
#include "core/wire_constants.h"
#include "remote/p2p/forward_tunnel_answer.h"
#include "remote/p2p/p2p_acceptor_tcp.h"
#include "remote/p2p/p2p_local_address.h"
#include "remote/p2p/preamble_handler.h"
#include "remote/udp/udp_address.h"
#include "remote/udp/udp_lib_wrapper.h"

namespace {

using quorv::udp::IpText;

// Cuts the body pointer to unsigned so it fits the logs' 0x%x format; on a 64-bit build only the
// low 32 bits appear.
unsigned BodyAddress(const void* body) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(body)); }

}  // namespace

// m_udp is a plain reference, not a counted one, so the listener has to outlive this handler.
P2PAccepterHandler::P2PAccepterHandler(IBaseStream& stream, CUDPLibWrapper& udp_listener, unsigned short tcp_port,
                                       std::string udp_server, std::string sid)
    : CBinaryHandler(stream, quorv::p2p::kMaxServerMessage),
      m_udp(udp_listener),
      m_tcpPort(tcp_port),
      m_udpServer(std::move(udp_server)),
      m_sid(std::move(sid)) {}

P2PAccepterHandler::~P2PAccepterHandler() = default;

P2PAccepterHandler* P2PAccepterHandler::Decorate(IBaseStream* stream, CUDPLibWrapper& udp_listener,
                                                 unsigned short tcp_port, const std::string& udp_server,
                                                 const std::string& sid) {
  // std::ref passes the listener as a reference wrapper, which converts to the CUDPLibWrapper& the
  // constructor takes.
  return StreamDecorator<P2PAccepterHandler>(stream, std::ref(udp_listener), tcp_port, udp_server, sid);
}

void P2PAccepterHandler::AcceptorTCPHandler(P2PAcceptor_TCP* acceptor) {
  // Declared before the lock_guard, so it is destroyed after it. The swap moves the old acceptor
  // into keep, and its release, which may run its destructor, happens once m_partsLock is
  // unlocked.
  CRefObj<P2PAcceptor_TCP> keep(acceptor);
  std::lock_guard<std::mutex> hold(m_partsLock);
  std::swap(m_acceptor, keep);  // the old one goes outside the lock
}

void P2PAccepterHandler::SetEventListener(IP2PEventListener* listener) {
  // Same order as in AcceptorTCPHandler: the previous listener is released only after the lock is
  // gone.
  CRefObj<IP2PEventListener> keep(listener);
  std::lock_guard<std::mutex> hold(m_partsLock);
  std::swap(m_listener, keep);
}

void P2PAccepterHandler::SetP2PRequestSink(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_requestSink = std::move(sink);
}

// Only OnConnect reads these, so a change made after it has no effect on the address already
// found.
void P2PAccepterHandler::SetLocalAddressSource(const std::string& target, uint32_t fallback) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_localTarget = target;
  m_localFallback = fallback;
}

// Answers a copy made under the lock, because OnConnect writes m_localAddress on the stack's
// thread.
std::string P2PAccepterHandler::LocalAddress() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_localAddress;
}

unsigned short P2PAccepterHandler::GetUdpPort(CUDPLibWrapper* udp) {
  if (!udp) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P][UDP] assertion failed: udp");
    return 0;
  }
  return udp->GetUdpPort();
}

CRefObj<CP2PHolePunchThread> P2PAccepterHandler::P2PHolePunch(const char* ip1, unsigned port1, const char* ip2,
                                                              unsigned port2, const P2P_STUNE_MSG2& msg,
                                                              unsigned rounds, bool flag, ITask* task) {
  return m_udp.P2PHolePunch(ip1, port1, ip2, port2, msg, rounds, flag, task);
}

CRefObj<CForwardHandshake> P2PAccepterHandler::ForwardHandshake(unsigned long ip, unsigned short port,
                                                                const char* data, unsigned long len,
                                                                unsigned tries) {
  return m_udp.ForwardHandshake(ip, port, data, len, tries);
}

// Each entry binds a message id to a member handler, and End() closes the table. entry_size gives
// the base the stride it needs to walk the array. The table is static, so it is built once and
// shared by every instance.
const P2PAccepterHandler::MapEntry* P2PAccepterHandler::GetSeparationMessageMap(unsigned long& entry_size) const {
  static const MapEntry map[] = {
      Entry<&P2PAccepterHandler::OnReceiveP2PReq>(quorv::kP2PPassConnectReq),
      Entry<&P2PAccepterHandler::OnPassForwardRes>(quorv::kP2PForwardRule),
      Entry<&P2PAccepterHandler::OnForwardTunnelReq>(quorv::kP2PForwardTunnelReq),
      Entry<&P2PAccepterHandler::OnRegRes>(quorv::kP2PLoginRes),
      End(),
  };
  entry_size = sizeof(MapEntry);
  return map;
}

// Copies the counted reference under the lock. The caller can then use the listener unlocked, even
// if SetEventListener or OnDisconnect replaces it meanwhile.
CRefObj<IP2PEventListener> P2PAccepterHandler::Listener() {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_listener;
}

const char* P2PAccepterHandler::PeerName() const {
  // A stream that never came up has no peer yet: the server as configured.
  const char* name = Stream().GetPeerName();
  return name && *name ? name : m_udpServer.c_str();
}

void P2PAccepterHandler::Send(IBuffer* message) {
  // A null buffer is skipped, so callers can pass a build result unchecked, as OnConnect does with
  // the login.
  if (message) Stream().Write(message, message->GetSize(), kInfiniteMs);
}

bool P2PAccepterHandler::OnConnect() {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][UDP] connect p2p server %s OK", PeerName());
  std::string target;
  uint32_t fallback;
  {
    // Copied out so that FindLocalAddress, which may resolve a name, runs without holding the lock
    // the setters need.
    std::lock_guard<std::mutex> hold(m_partsLock);
    target = m_localTarget;
    fallback = m_localFallback;
  }
  // The server's numeric address as the stream sees it: no lookup, no
  // traffic, so the stack's thread is not held up.
  if (target.empty()) target = PeerName();
  // Answers dotted text. It is the routed address if not loopback, else the fallback, else the
  // first interface, else the loopback route, else 0.0.0.0.
  const std::string local = quorv::p2p::FindLocalAddress(target, fallback);
  m_localIp = ::inet_addr(local.c_str());
  {
    std::lock_guard<std::mutex> hold(m_partsLock);
    m_localAddress = local;
  }
  CRefObj<IBuffer> login = quorv::BuildP2PLoginMessage(m_localIp, GetUdpPort(&m_udp), m_sid, m_udpServer, false);
  Send(login.get());
  // The login result arrives later as a message handled by OnRegRes.
  return true;
}

bool P2PAccepterHandler::OnDisconnect() {
  // The listener drops the endpoint's reference to this handler (and so to
  // the stream): hold both until the call is over.
  CRefObj<P2PAccepterHandler> self(this);
  // A stream that came up but never got a good login result is logged as a failed connect, the
  // same as one that never came up.
  if (Stream().HadConnected() && m_loggedOn.load()) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][UDP] %s disconnected", PeerName());
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][UDP] %s connected failed", PeerName());
  }
  // The listener hears the end once, and is let go here so that the query
  // stream it holds is released with it, whoever still holds this handler.
  CRefObj<IP2PEventListener> listener;
  {
    std::lock_guard<std::mutex> hold(m_partsLock);
    // After the swap m_listener is null. Later results reach no listener until SetEventListener
    // installs one again.
    std::swap(listener, m_listener);
  }
  if (listener) listener->OnP2PStreamDisconnect();
  // Cleared only after the notification, so LoggedOn() still reads true while the listener handles
  // the end.
  m_loggedOn = false;
  return true;
}

bool P2PAccepterHandler::OnRegRes(const void* body, unsigned long length, IBuffer*) {
  // A short result closes the stream rather than leave the logon half done.
  if (length < sizeof(REMT_LOGIN_RES_STRUCT)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P][UDP] receive invalid REMT_LOGIN_RES_STRUCT from [%s] ,size = %d",
                                PeerName(), static_cast<int>(length));
    Stream().Disconnect(0);
    return true;
  }
  REMT_LOGIN_RES_STRUCT result;
  // Copied into a local because the body inside the buffer need not be aligned for the struct.
  std::memcpy(&result, body, sizeof(result));
  // Any nonzero result is a refusal: the listener is told, then the stream is closed.
  if (result.result != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P][UDP] login p2p server [%s] failed:0x%x", PeerName(),
                                result.result);
    if (CRefObj<IP2PEventListener> listener = Listener()) listener->OnP2PLogFailed();
    Stream().Disconnect(0);
    return true;
  }
  // Stored before m_loggedOn is set, so the request handlers that follow on this thread use the
  // public address and port in their replies and punch messages.
  m_login = result;
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][UDP] login p2p server [%s] OK,received public ip %s:%u",
                              PeerName(), IpText(result.public_ip).c_str(), static_cast<unsigned>(result.public_port));
  m_loggedOn = true;
  if (CRefObj<IP2PEventListener> listener = Listener()) listener->OnP2PLogOK(result.index, PeerName());
  return true;
}

bool P2PAccepterHandler::OnReceiveP2PReq(const void* body, unsigned long length, IBuffer*) {
  // Unlike OnRegRes, a short request is only logged and dropped, and the stream stays up.
  if (length < sizeof(P2P_PASS_CONNECT_REQ_STRUCT)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P][UDP] receive invalid P2P_PASS_CONNECT_REQ_STRUCT 0x%x,%d from %s",
                                BodyAddress(body), static_cast<int>(length), PeerName());
    return true;
  }
  P2P_PASS_CONNECT_REQ_STRUCT request;
  std::memcpy(&request, body, sizeof(request));
  const std::string public_ip = IpText(request.public_ip), local_ip = IpText(request.local_ip);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][UDP] receive P2P request from %s (public %s:%d local %s:%d)",
                              PeerName(), public_ip.c_str(), static_cast<int>(request.public_port), local_ip.c_str(),
                              static_cast<int>(request.local_port));

  // The sink is copied under the lock and called unlocked. A sink that calls a setter would
  // otherwise deadlock on the non-recursive mutex.
  std::function<void(const std::string&, const std::string&)> sink;
  {
    std::lock_guard<std::mutex> hold(m_partsLock);
    sink = m_requestSink;
  }
  if (sink) sink(public_ip, local_ip);

  const unsigned short udp_port = GetUdpPort(&m_udp);
  // Body() is null when the package cannot be allocated. No reply is then sent, but the punching
  // below still starts.
  MsgPackage<_VELK_MSG_HEAD, P2P_CONNECT_REQ_RES_STRUCT> reply(g_pMemAlloctor.get(), quorv::kP2PPassConnectRes);
  if (P2P_CONNECT_REQ_RES_STRUCT* fields = reply.Body()) {
    *fields = quorv::BuildP2PConnectReply(request, m_login, m_localIp, udp_port);
    Send(reply.Buffer());
  }
  const std::string own_public = IpText(m_login.public_ip), own_local = IpText(m_localIp);
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[P2P][UDP] response P2P request (public %s:%d local %s:%d)",
                              own_public.c_str(), static_cast<int>(m_login.public_port), own_local.c_str(),
                              static_cast<int>(udp_port));

  // Value-initialised, so every field not set below is zero. The tag and text are copied at the
  // sizes of the fields.
  P2P_STUNE_MSG2 hello{};
  std::memcpy(hello.tag, quorv::udp::kPunchTag, sizeof(hello.tag));
  std::memcpy(hello.text, quorv::udp::kPunchText, sizeof(hello.text));
  hello.local_ip = m_localIp;
  hello.local_port = udp_port;
  hello.public_ip = m_login.public_ip;
  hello.public_port = m_login.public_port;
  // TCP and UDP advertise the same local IP; only the ports differ.
  hello.tcp_ip = m_localIp;
  hello.tcp_port = m_tcpPort;
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "p2p stune (udp port %s:%d/%s:%d tcp local %s:%d)", own_local.c_str(),
                              static_cast<int>(udp_port), own_public.c_str(), static_cast<int>(m_login.public_port),
                              own_local.c_str(), static_cast<int>(m_tcpPort));
  // The punching runs on by itself; nothing here keeps the thread.
  P2PHolePunch(public_ip.c_str(), request.public_port, local_ip.c_str(), request.local_port, hello,
               quorv::p2p::kPunchRounds);
  return true;
}

bool P2PAccepterHandler::OnPassForwardRes(const void* body, unsigned long length, IBuffer*) {
  // The length check against kP2PForwardRuleSize is the only guard for the fixed-offset reads
  // below. Those are bytes 4..7, bytes 10..11, and the handshake bytes 12..47 (offset 12, size
  // 36).
  if (length < quorv::kP2PForwardRuleSize) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[P2P][UDP] [%s] receive invalid FWDATA_FROWARD_RULE_RES 0x%x,%d",
                                PeerName(), BodyAddress(body), static_cast<int>(length));
    // A short rule closes the stream, as a short login result does.
    Stream().Disconnect(0);
    return true;
  }
  const unsigned char* rule = static_cast<const unsigned char*>(body);
  uint32_t ip;  // network order, as it came
  uint16_t port;
  std::memcpy(&ip, rule + 4, sizeof(ip));
  // Neither value is byte-swapped: both are logged and passed to ForwardHandshake exactly as
  // received.
  std::memcpy(&port, rule + 10, sizeof(port));
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[P2P][UDP] [%s] receive FWDATA_FROWARD_RULE_RES 0x%x,%d", PeerName(),
                              BodyAddress(body), static_cast<int>(length));
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][UDP] [%s] connect forward server %s:%d...", PeerName(),
                              IpText(ip).c_str(), static_cast<int>(port));
  // The handshake ends by itself (answered or out of tries).
  ForwardHandshake(ip, port, reinterpret_cast<const char*>(rule + quorv::p2p::kForwardHandshakeOffset),
                   quorv::p2p::kForwardHandshakeSize, quorv::p2p::kForwardHandshakeTries);
  return true;
}

bool P2PAccepterHandler::OnForwardTunnelReq(const void* body, unsigned long length, IBuffer*) {
  // Size checks and field extraction happen in ParseP2PForwardTunnelRequest. An invalid request is
  // logged and dropped without closing the stream.
  const quorv::P2PForwardTunnelRequest request = quorv::ParseP2PForwardTunnelRequest(body, length);
  if (!request.valid) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P]receive invalid MAINSVR_REGISTER_RES_STRUCT");
    return true;
  }
  // Texts from the server reach the log only when they cannot forge a line;
  // the acceptor refuses the others (and says so).
  if (ValidPreambleText(request.server)) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P] attempted to create forward tunnel %s %s",
                                request.server.c_str(), request.tls ? "with ssl" : ",no ssl");
  }
  CRefObj<P2PAcceptor_TCP> acceptor;
  {
    std::lock_guard<std::mutex> hold(m_partsLock);
    // Copied out and used unlocked, since answering may take the acceptor's own lock and start a
    // connection.
    acceptor = m_acceptor;
  }
  // An empty answer means nothing is sent back to the server.
  const auto answer = AnswerForwardTunnelRequest(acceptor.get(), body, length);
  if (!answer) return true;
  VelkMsgPackage<_FORWARD_TUNNEL_RESPOND_MESSAGE> message(g_pMemAlloctor.get(), quorv::kP2PForwardTunnelRes, 0, 0,
                                                          quorv::kVelkMsgValue);
  if (_FORWARD_TUNNEL_RESPOND_MESSAGE* fields = message.Body()) {
    *fields = *answer;
    Send(message.Buffer());
  }
  return true;
}
