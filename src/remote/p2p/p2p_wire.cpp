/*
 * Builds and parses the P2P server messages without state. The login body is the packed 12-byte
 * fixed part, the session id with a zero, then a "host=" field. It goes out under either of the
 * two message heads. The connect reply echoes the request's tag and words and adds the addresses.
 * The tunnel request parser reads 64-byte text slots at fixed offsets, and its length decides
 * which optional slots exist.
 */
#include "remote/p2p/p2p_wire.h"

#include <cstring>

#include "core/buffer/mem_alloctor.h"
#include "core/codec/url_code.h"
#include "core/message/msg_package.h"
#include "core/wire_constants.h"

namespace quorv {

namespace {

// A text field of at most kP2PTunnelTextField bytes, cut at its first zero.
std::string TextField(const unsigned char* field) {
  // memchr is bounded to the 64-byte slot: "abc" followed by a zero gives "abc", and a slot with
  // no zero gives all 64 bytes.
  const void* nul = std::memchr(field, 0, kP2PTunnelTextField);
  const size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - field) : kP2PTunnelTextField;
  return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace

std::string BuildP2PLoginBody(uint32_t local_ip, uint16_t udp_port, const std::string& sid, const std::string& server) {
  // Zero-initialised so every field not set below goes out as zero.
  _REMT_LOGIN_REQ_STRUCT fixed{};
  fixed.local_ip = local_ip;
  fixed.udp_port = udp_port;
  fixed.magic = kP2PLoginMagic;
  // Counts only the id's own bytes; the zero added after it is not included.
  fixed.sid_length = static_cast<uint32_t>(sid.size());
  std::string body(reinterpret_cast<const char*>(&fixed), sizeof(fixed));
  body += sid;
  // Example: sid "ab" gives 12 + 2 + 1 = 15 bytes before the "host=" text.
  body.push_back('\0');
  body += "host=" + url_encode(server) + ";";
  return body;
}

CRefObj<IBuffer> BuildP2PLoginMessage(uint32_t local_ip, uint16_t udp_port, const std::string& sid,
                                      const std::string& server, bool velk_head) {
  const std::string body = BuildP2PLoginBody(local_ip, udp_port, sid, server);
  // TCP callers pass true and UDP callers false; the two branches differ only in the package class
  // that writes the head.
  if (velk_head) {
    VelkMsgPackage<void> message(g_pMemAlloctor.get(), kP2PLoginReq, 0, 0, kVelkMsgValue);
    message.Write(body.data(), body.size());
    return CRefObj<IBuffer>(message.Buffer());
  }
  MsgPackage<_VELK_MSG_HEAD> message(g_pMemAlloctor.get(), kP2PLoginReq);
  message.Write(body.data(), body.size());
  return CRefObj<IBuffer>(message.Buffer());
}

P2P_CONNECT_REQ_RES_STRUCT BuildP2PConnectReply(const P2P_PASS_CONNECT_REQ_STRUCT& request,
                                                const REMT_LOGIN_RES_STRUCT& login, uint32_t local_ip,
                                                uint16_t udp_port) {
  P2P_CONNECT_REQ_RES_STRUCT reply{};
  // The tag and both echo words are copied unchanged; the leading zero field stays 0 from reply{}.
  std::memcpy(reply.tag, request.tag, sizeof(reply.tag));
  reply.echo1 = request.echo1;
  reply.echo2 = request.echo2;
  // The public address is the one the login result reported; the local address and port are the
  // caller's.
  reply.public_ip = login.public_ip;
  reply.public_port = login.public_port;
  reply.local_ip = local_ip;
  reply.udp_port = udp_port;
  return reply;
}

P2PForwardTunnelRequest ParseP2PForwardTunnelRequest(const void* body, size_t length) {
  P2PForwardTunnelRequest request;
  // A null or short body returns the default: valid false and every text empty.
  if (!body || length < kP2PTunnelReqMinSize) return request;
  const auto* bytes = static_cast<const unsigned char*>(body);
  request.valid = true;
  request.server = TextField(bytes);
  request.query = TextField(bytes + kP2PTunnelTextField);
  // The controller slot is read only when the body reaches 192 bytes, that is 128 + 64.
  if (length >= kP2PTunnelReqMinSize + kP2PTunnelTextField) request.controller = TextField(bytes + kP2PTunnelReqMinSize);
  // A short body (no token field) asks for TLS; a full one only by its token.
  request.tls = length < kP2PTunnelReqTokenSize || TextField(bytes + 3 * kP2PTunnelTextField) == kP2PTunnelTlsToken;
  return request;
}

}  // namespace quorv
