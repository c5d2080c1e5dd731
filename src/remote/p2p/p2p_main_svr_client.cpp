/*
 * Drives one TCP logon to a P2P server once the preamble is out. HOOK builds the client as a
 * decorator over a second keep-alive and passes on the settings it was given. OnConnect works out
 * the local address and sends the login. The message map sends the login result to OnRegRes, which
 * stores it and reports to the listener. It sends forward-tunnel requests to
 * OnReceiveForwardTunnelReq, which answers through the acceptor. OnDisconnect clears the logged-on
 * flag and tells the listener; m_localAddress, m_loginResult and m_loggedOn change only in these
 * handlers.
 */
#include "remote/p2p/p2p_main_svr_client.h"

#include <arpa/inet.h>

#include "core/base/deadline.h"
#include "core/base/file_log.h"
#include "core/buffer/mem_alloctor.h"
#include "core/message/keep_alive_handler.h"
#include "core/message/msg_package.h"
#include "core/stream/stream_decorator.h"
#include "core/wire_constants.h"
#include "remote/p2p/forward_tunnel_answer.h"
#include "remote/p2p/p2p_local_address.h"
#include "remote/udp/udp_address.h"

void P2PMainSvrClient::HOOK::OnInitialize(IBaseStream* stream) {
  if (!stream) return;
  CPassiveKeepAliveHandler* inner = StreamDecorator<CPassiveKeepAliveHandler>(stream);
  // The inner keep-alive takes the acceptor's interval, or 60001 ms when the hook has no acceptor.
  inner->SetTimer(reactor, acceptor ? acceptor->InnerKeepAliveMs() : 60001, nullptr);
  // The client decorates the inner keep-alive, not the hook's stream, so it is the last link of
  // the chain.
  P2PMainSvrClient* made = StreamDecorator<P2PMainSvrClient>(static_cast<IBaseStream*>(inner));
  made->Initialize(local_address, tcp_port, server, sid);
  made->AcceptorHandler(acceptor.get());
  made->SetEventListener(listener.get());
  made->SetLocalTarget(local_target);
  // Holding the client here keeps it counted for as long as the hook lives.
  client = made;
}

P2PMainSvrClient::P2PMainSvrClient(IBaseStream& stream) : CBinaryHandler(stream) {}

void P2PMainSvrClient::Initialize(const std::string& local_address, unsigned short tcp_port, const std::string& server,
                                  const std::string& sid) {
  m_localAddress = local_address;
  m_tcpPort = tcp_port;
  m_server = server;
  m_sid = sid;
}

// The table is static and built once; End() closes it, and entry_size gives the handler the stride
// to walk it.
const P2PMainSvrClient::MapEntry* P2PMainSvrClient::GetSeparationMessageMap(unsigned long& entry_size) const {
  static const MapEntry map[] = {
      Entry<&P2PMainSvrClient::OnReceiveForwardTunnelReq>(quorv::kP2PForwardTunnelReq),
      Entry<&P2PMainSvrClient::OnRegRes>(quorv::kP2PLoginRes),
      End(),
  };
  entry_size = sizeof(MapEntry);
  return map;
}

bool P2PMainSvrClient::OnConnect() {
  const char* peer = GetPeerName();
  const std::string server = peer ? peer : "";
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P] connect p2p server %s OK", server.c_str());
  // The address facing the server, found without a test connection; the
  // connection manager's address is the fallback.
  const std::string local =
      quorv::p2p::FindLocalAddress(m_localTarget.empty() ? server : m_localTarget, inet_addr(m_localAddress.c_str()));
  if (!local.empty()) m_localAddress = local;
  // UDP port 0 and the Velk head mark this as the TCP form of the login, sent with the address
  // just found.
  CRefObj<IBuffer> login = quorv::BuildP2PLoginMessage(inet_addr(m_localAddress.c_str()), 0, m_sid, m_server, true);
  // Without a buffer no login goes out; the write may wait without limit.
  if (login) Stream().Write(login.get(), login->GetSize(), kInfiniteMs);
  return true;
}

bool P2PMainSvrClient::OnRegRes(const void* body, unsigned long length, IBuffer*) {
  const char* peer = GetPeerName();
  const std::string server = peer ? peer : "";
  // A result shorter than its 16 bytes ends the connection rather than being read.
  if (length < sizeof(REMT_LOGIN_RES_STRUCT)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P] receive invalid REMT_LOGIN_RES_STRUCT from [%s] ,size = %d",
                                server.c_str(), static_cast<int>(length));
    Stream().Disconnect(0);
    return true;
  }
  REMT_LOGIN_RES_STRUCT result;
  // Copied out so the body is read whatever its alignment.
  std::memcpy(&result, body, sizeof(result));
  if (result.result != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P] login p2p server [%s] failed:0x%x", server.c_str(),
                                result.result);
    if (m_listener) m_listener->OnP2PLogFailed();
    Stream().Disconnect(0);
    return true;
  }
  // m_loginResult is stored only on success, so it stays zero after a failed login.
  m_loginResult = result;
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P] login p2p server [%s] OK, index:%d, received public ip %s:%u",
                              server.c_str(), static_cast<int>(result.index),
                              quorv::udp::IpText(result.public_ip).c_str(), static_cast<unsigned>(result.public_port));
  // Set before the listener runs, so LoggedOn() is already true inside OnP2PLogOK.
  m_loggedOn = true;
  if (m_listener) m_listener->OnP2PLogOK(result.index, peer);
  return true;
}

bool P2PMainSvrClient::OnReceiveForwardTunnelReq(const void* body, unsigned long length, IBuffer*) {
  // A body under 128 bytes is dropped and the connection stays up.
  if (length < quorv::kP2PTunnelReqMinSize) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "receive invalid MAINSVR_REGISTER_RES_STRUCT");
    return true;
  }
  // The parsed request is used only for the log; the answer is built from the raw body.
  const quorv::P2PForwardTunnelRequest request = quorv::ParseP2PForwardTunnelRequest(body, length);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][TCP] attempted to connect TCP forward server %s",
                              request.server.c_str());
  const std::optional<_FORWARD_TUNNEL_RESPOND_MESSAGE> answer =
      AnswerForwardTunnelRequest(m_acceptor.get(), body, length);
  // Without an answer nothing is sent back.
  if (!answer) return true;
  VelkMsgPackage<_FORWARD_TUNNEL_RESPOND_MESSAGE> message(g_pMemAlloctor.get(), quorv::kP2PForwardTunnelRes, 0, 0,
                                                          quorv::kVelkMsgValue);
  if (!message.Body()) return true;
  *message.Body() = *answer;
  // The 4-byte result goes out under type 0xF01001, with a write that may wait without limit.
  if (IBuffer* buffer = message.Buffer()) Stream().Write(buffer, buffer->GetSize(), kInfiniteMs);
  return true;
}

bool P2PMainSvrClient::OnDisconnect() {
  const char* peer = GetPeerName();
  // HadConnected tells a lost connection from one that never opened; with no peer name the
  // configured server is logged.
  flogger::s_logger.write_log(LOG_LEVEL_INFO,
                              Stream().HadConnected() ? "[P2P] %s disconnected" : "[P2P] %s connected failed",
                              peer ? peer : m_server.c_str());
  Stream().Disconnect(0);
  // Cleared before the listener is told, so the listener already sees the client as logged off.
  m_loggedOn = false;
  // The listener may drop the endpoint's entry for this logon; the decorator
  // keeps this client alive through the call.
  if (m_listener) m_listener->OnP2PStreamDisconnect();
  return true;
}
