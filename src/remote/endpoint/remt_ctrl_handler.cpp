/*
 * The registration channel's handler. Decorate attaches it to a virtual stream and stores the
 * endpoint, the local IPv4 address and the credentials. OnConnect then sends one registration
 * request: a 12-byte fixed part followed by the query text. Incoming messages are dispatched
 * through the separation map. A forward rule starts a UDP handshake from the endpoint's UDP
 * listener. A tunnel request is checked against the controller filter and the preamble rules, then
 * either refused or handed to a tunnel opener. Opened tunnels are kept in m_tunnels under
 * m_tunnelLock until EraseStream, and closing is always done outside that lock.
 */
#include "remote/endpoint/remt_ctrl_handler.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/base/file_log.h"
#include "core/buffer/mem_alloctor.h"
#include "core/message/msg_package.h"
#include "core/stream/stream_decorator.h"
#include "core/wire_constants.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/udp/forward_handshake.h"
#include "remote/udp/udp_lib_wrapper.h"

namespace {

#pragma pack(push, 1)
// Fixed part of the registration request; the query text follows.
struct RegistrationRequestFixed {
  uint32_t local_ipv4;  // network order
  uint16_t udp_port;
  uint16_t reserved;
  // Counts the bytes of query text written directly after these 12 bytes.
  uint32_t query_length;
};
// The answer to a forward-tunnel request.
struct RegistrationTunnelAnswer {
  uint32_t result;
};
#pragma pack(pop)
// Packing removes padding, so 4 + 2 + 2 + 4 gives exactly the 12-byte wire layout that OnConnect
// fills.
static_assert(sizeof(RegistrationRequestFixed) == 12, "12-byte fixed part");

// A text field of a tunnel request: up to its first NUL or the whole field.
std::string Field(const unsigned char* body, unsigned long offset) {
  const char* start = reinterpret_cast<const char*>(body + offset);
  // strnlen caps the scan at the field size, so an unterminated field yields exactly
  // kTunnelFieldSize characters and never reads into the next field.
  return std::string(start, strnlen(start, quorv::registration::kTunnelFieldSize));
}

// Texts that go into the forward preamble's request line and Host line: a
// CR, LF, blank or other control byte would change what the line says.
bool SafeForPreamble(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Rejects NUL, tab, CR, LF, space (0x20) and every other byte up to 0x20, plus DEL; for
    // example "a b" fails on the space, while bytes above 0x7F pass.
    return u <= 0x20 || u == 0x7F;
  });
}

}  // namespace

// The base handler is bounded by the registration protocol's largest message size.
CRemtCtrlHandler::CRemtCtrlHandler(IBaseStream& stream) : CBinaryHandler(stream, quorv::registration::kMaxMessage) {}

CRemtCtrlHandler* CRemtCtrlHandler::Decorate(IBaseStream* stream, CRemtCtrlClient* endpoint, unsigned int local_ipv4,
                                             const std::string& account, const std::string& password,
                                             const std::string& fast_code, const std::string& fast_code_password) {
  // When StreamDecorator yields null, the caller gets null and no field is set.
  CRemtCtrlHandler* handler = StreamDecorator<CRemtCtrlHandler>(stream);
  if (!handler) return nullptr;
  handler->m_endpoint = endpoint;
  handler->m_localIpv4 = local_ipv4;
  handler->m_account = account;
  handler->m_password = password;
  handler->m_fastCode = fast_code;
  handler->m_fastCodePassword = fast_code_password;
  return handler;
}

std::string CRemtCtrlHandler::RegistrationQuery(const std::string& account, const std::string& password,
                                                const std::string& fast_code, const std::string& fast_code_password) {
  std::string query;
  // For example, account "a", password "p", fast code "f" and "q" give
  // "code=a&psw=p&fastcode=f&fastpwd=q"; with no account only the fastcode pair remains, and with
  // both empty the query is empty.
  if (!account.empty()) query = "code=" + account + "&psw=" + password;
  if (!fast_code.empty()) {
    if (!query.empty()) query += "&";
    query += "fastcode=" + fast_code + "&fastpwd=" + fast_code_password;
  }
  return query;
}

const CRemtCtrlHandler::MapEntry* CRemtCtrlHandler::GetSeparationMessageMap(unsigned long& entry_size) const {
  // Built once and shared by every handler; End() terminates the table, and entry_size tells the
  // caller how to step through it.
  static const MapEntry map[] = {
      Entry<&CRemtCtrlHandler::OnReceivePassForwardRes>(quorv::registration::kMsgForwardRule),
      Entry<&CRemtCtrlHandler::OnReceiveForwardTunnelReq>(quorv::registration::kMsgForwardTunnelRequest),
      End(),
  };
  entry_size = sizeof(MapEntry);
  return map;
}

bool CRemtCtrlHandler::OnConnect() {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RemoteControl] registered client to server");
  const std::string query = RegistrationQuery(m_account, m_password, m_fastCode, m_fastCodePassword);
  VelkMsgPackage<RegistrationRequestFixed> request(g_pMemAlloctor.get(), quorv::registration::kMsgRequest, 0, 0,
                                                   quorv::kVelkMsgValue);
  RegistrationRequestFixed* fixed = request.Body();
  // With no body the request is silently skipped, and the channel stays open.
  if (!fixed) return true;
  fixed->local_ipv4 = m_localIpv4;
  CUDPLibWrapper* udp = m_endpoint ? m_endpoint->UdpListener() : nullptr;
  // Port 0 is sent when the endpoint has no UDP listener.
  fixed->udp_port = udp ? udp->GetUdpPort() : 0;
  fixed->query_length = static_cast<uint32_t>(query.size());
  // Appended after the fixed part, so its length matches query_length above.
  request.Write(query.data(), query.size());
  // kInfiniteMs makes the write wait with no time limit.
  if (IBuffer* buffer = request.Buffer()) Stream().Write(buffer, buffer->GetSize(), kInfiniteMs);
  return true;
}

bool CRemtCtrlHandler::OnDisconnect() {
  // The endpoint is not told: it registers again on its next logon, and the
  // tunnels stay until they end or logout closes them.
  m_ended.store(true);
  // HadConnected separates losing an established registration (info) from a connect that never
  // succeeded (error).
  if (Stream().HadConnected()) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RemoteControl] disconnected server(%s)", Stream().GetPeerName());
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[RemoteControl] connected server failed");
  }
  return true;
}

bool CRemtCtrlHandler::OnReceivePassForwardRes(const void* body, unsigned long length, IBuffer*) {
  // A rule shorter than kForwardRuleSize is logged and the whole registration channel is
  // disconnected.
  if (length < quorv::registration::kForwardRuleSize) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[RemoteControl] receive invalid FWDATA_FROWARD_RULE_RES 0x%x,%d",
                                static_cast<unsigned>(reinterpret_cast<uintptr_t>(body)), static_cast<int>(length));
    Stream().Disconnect(0);
    return true;
  }
  const unsigned char* rule = static_cast<const unsigned char*>(body);
  uint32_t ip;  // network order, as it came
  uint16_t port;
  // The address is read from offset 4 and the port from offset 10; memcpy avoids unaligned reads.
  // The address stays in network order for inet_ntop and ForwardHandshake.
  std::memcpy(&ip, rule + 4, 4);
  std::memcpy(&port, rule + 10, 2);
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &ip, dotted, sizeof(dotted));
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RemoteControl] connecting forward server %s:%d...", dotted,
                              static_cast<int>(port));
  CUDPLibWrapper* udp = m_endpoint ? m_endpoint->UdpListener() : nullptr;
  if (udp) {
    // The handshake ends by itself; nothing here keeps it.
    udp->ForwardHandshake(ip, port, reinterpret_cast<const char*>(rule + quorv::registration::kForwardHandshakeOffset),
                          quorv::registration::kForwardHandshakeSize, quorv::registration::kForwardHandshakeTries);
  }
  return true;
}

bool CRemtCtrlHandler::OnReceiveForwardTunnelReq(const void* body, unsigned long length, IBuffer*) {
  // A short request is only logged: unlike a filtered or unsafe one, no refusal answer is sent.
  if (length < quorv::registration::kTunnelRequestMin) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[RemoteControl] receive invalid FORWARD_TUNNEL_REQUEST_MESSAGE");
    return true;
  }
  const unsigned char* request = static_cast<const unsigned char*>(body);
  // Fields are laid out back to back: server at 0, query at one field size, and the controller at
  // twice the field size when the length covers it.
  const std::string server = Field(request, 0);
  const std::string query = Field(request, quorv::registration::kTunnelFieldSize);
  std::string controller;
  if (length >= quorv::registration::kTunnelRequestWithController) {
    controller = Field(request, 2 * quorv::registration::kTunnelFieldSize);
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RemoteControl] received connect request from %s", controller.c_str());
    if (m_endpoint && !m_endpoint->CheckControlClientIP(controller.c_str())) {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "%s is not permitted", controller.c_str());
      SendRefusal();
      return true;
    }
  } else {
    // Without a controller field, the registration stream's peer name stands in for the
    // controller, and the controller filter is not applied.
    const char* peer = Stream().GetPeerName();
    controller = peer ? peer : "";
  }
  // Runs after the controller filter; both checks answer with the same refusal.
  if (!SafeForPreamble(server) || !SafeForPreamble(query)) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[RemoteControl] refused forward tunnel: bad server or query text");
    SendRefusal();
    return true;
  }
  OpenForwardTunnel(server, query, controller);
  return true;
}

void CRemtCtrlHandler::OpenForwardTunnel(const std::string& server, const std::string& query,
                                         const std::string& controller) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RemoteControl] attempted to connect TCP forward server %s",
                              server.c_str());
  // A set forward_tunnel_opener takes precedence; a null tunnel from it keeps nothing and sends no
  // refusal.
  if (m_endpoint && m_endpoint->forward_tunnel_opener) {
    if (CRefObj<IBaseStream> tunnel = m_endpoint->forward_tunnel_opener(server, query, controller)) {
      AddStream(tunnel.get());
    }
    return;
  }
  if (m_endpoint) {
    // The endpoint receives this handler so it can keep the tunnel until the tunnel ends.
    m_endpoint->OpenForwardTunnel(this, server, query, controller);
    return;
  }
  flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[RemoteControl] no endpoint: %s dropped", server.c_str());
}

void CRemtCtrlHandler::SendRefusal() {
  VelkMsgPackage<RegistrationTunnelAnswer> answer(g_pMemAlloctor.get(), quorv::registration::kMsgForwardTunnelAnswer, 0,
                                                  0, quorv::kVelkMsgValue);
  if (!answer.Body()) return;
  // Only the refusal result is ever sent by this handler.
  answer.Body()->result = quorv::registration::kTunnelRefused;
  if (IBuffer* buffer = answer.Buffer()) Stream().Write(buffer, buffer->GetSize(), kInfiniteMs);
}

void CRemtCtrlHandler::AddStream(IBaseStream* tunnel) {
  if (!tunnel) return;
  std::lock_guard<std::recursive_mutex> hold(m_tunnelLock);
  // The list's reference keeps the tunnel alive until EraseStream removes it.
  m_tunnels.emplace_back(tunnel);
}

void CRemtCtrlHandler::DisconnectAllStream() {
  std::vector<CRefObj<IBaseStream>> tunnels;
  {
    std::lock_guard<std::recursive_mutex> hold(m_tunnelLock);
    // Copied under the lock and disconnected outside it, so a disconnect that calls back into
    // EraseStream cannot deadlock; entries stay listed until erased.
    tunnels = m_tunnels;
  }
  for (auto& tunnel : tunnels) tunnel->Disconnect(0);
}

void CRemtCtrlHandler::EraseStream(IBaseStream* tunnel) {
  // Removed under the lock, disconnected outside it: the disconnect may come
  // back here from the tunnel's keep-alive on another thread.
  CRefObj<IBaseStream> gone;
  {
    std::lock_guard<std::recursive_mutex> hold(m_tunnelLock);
    auto it = std::find_if(m_tunnels.begin(), m_tunnels.end(),
                           [tunnel](const CRefObj<IBaseStream>& t) { return t.get() == tunnel; });
    if (it == m_tunnels.end()) return;
    gone = std::move(*it);
    m_tunnels.erase(it);
  }
  // gone holds the former list reference across the disconnect, so the tunnel outlives its own
  // callback.
  gone->Disconnect(0);
}

size_t CRemtCtrlHandler::StreamCount() {
  std::lock_guard<std::recursive_mutex> hold(m_tunnelLock);
  // A snapshot only: tunnels may be added or erased right after it is taken.
  return m_tunnels.size();
}
