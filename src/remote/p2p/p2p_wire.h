// The messages exchanged with P2P servers: the login 0x60001 and its result
// 0x60002, a controller's P2P request 0x30011 and the reply 0x30012, the
// forward rule 0x30019, the forward-tunnel request 0xF01000 and its answer
// 0xF01001. Every message carries the 20-byte head (_VELK_MSG_HEAD); the
// structures below are the bodies, little-endian, IPv4 addresses in network
// order. The UDP logon, the TCP logon and the VPN's P2P stack build the same
// login body, so its builder lives here.
// No state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/message/msg_head.h"

namespace quorv {

constexpr uint32_t kP2PLoginReq = 0x60001;
constexpr uint32_t kP2PLoginRes = 0x60002;
constexpr uint32_t kP2PPassConnectReq = 0x30011;
constexpr uint32_t kP2PPassConnectRes = 0x30012;
constexpr uint32_t kP2PForwardRule = 0x30019;
constexpr uint32_t kP2PForwardTunnelReq = 0xF01000;
constexpr uint32_t kP2PForwardTunnelRes = 0xF01001;

constexpr uint16_t kP2PLoginMagic = 31789;  // fixed field of every login body

constexpr size_t kP2PForwardRuleSize = 48;
constexpr size_t kP2PTunnelTextField = 64;      // each text field of a forward-tunnel request
constexpr size_t kP2PTunnelReqMinSize = 128;    // server and query
constexpr size_t kP2PTunnelReqTokenSize = 256;  // with the TLS token
constexpr char kP2PTunnelTlsToken[] = "ZKSRC_HTTPS";

}  // namespace quorv

#pragma pack(push, 1)

// Fixed part of the login body; the session id (n bytes and a zero) and the
// "host=...;" text follow.
struct _REMT_LOGIN_REQ_STRUCT {
  uint32_t local_ip;    // network order
  uint16_t udp_port;    // the endpoint's UDP listener; 0 over TCP
  uint16_t magic;       // kP2PLoginMagic
  uint32_t sid_length;  // n
};

struct REMT_LOGIN_RES_STRUCT {
  uint32_t result;  // 0 success
  uint32_t public_ip;
  uint16_t public_port;
  uint16_t reserved;
  uint32_t index;  // registration index
};

struct P2P_PASS_CONNECT_REQ_STRUCT {
  uint8_t tag[8];  // echoed
  uint32_t echo1;  // echoed
  uint32_t echo2;  // echoed
  uint32_t public_ip;
  uint16_t public_port;
  uint16_t reserved1;
  uint32_t local_ip;
  uint16_t local_port;
  uint16_t reserved2;
};

struct P2P_CONNECT_REQ_RES_STRUCT {
  uint32_t zero;
  uint8_t tag[8];
  uint32_t echo1;
  uint32_t echo2;
  uint32_t public_ip;
  uint16_t public_port;
  uint16_t reserved1;
  uint32_t local_ip;
  uint16_t udp_port;
  uint16_t reserved2;
};

struct _FORWARD_TUNNEL_RESPOND_MESSAGE {
  uint32_t result;  // 0 created, 0xFFFFFFFF not
};

#pragma pack(pop)

static_assert(sizeof(_REMT_LOGIN_REQ_STRUCT) == 12, "12 fixed login bytes");
static_assert(sizeof(REMT_LOGIN_RES_STRUCT) == 16, "16-byte login result");
static_assert(sizeof(P2P_PASS_CONNECT_REQ_STRUCT) == 32, "32-byte P2P request");
static_assert(sizeof(P2P_CONNECT_REQ_RES_STRUCT) == 36, "36-byte P2P reply");
static_assert(sizeof(_FORWARD_TUNNEL_RESPOND_MESSAGE) == 4, "4-byte tunnel answer");

namespace quorv {

// The login body: the fixed part, the session id and a zero, then "host=" +
// the URL-encoded server text + ";" without a terminator.
std::string BuildP2PLoginBody(uint32_t local_ip, uint16_t udp_port, const std::string& sid, const std::string& server);

// The whole login message 0x60001. Over UDP the head is MsgPackage's (bytes
// 0-7 and 16-19 zero); over TCP (`velk_head`) VelkMsgPackage's, with 0x1040
// at bytes 4-7. Null when no buffer is had.
CRefObj<IBuffer> BuildP2PLoginMessage(uint32_t local_ip, uint16_t udp_port, const std::string& sid,
                                      const std::string& server, bool velk_head);

// The reply to a P2P request (the request must hold at least 32 bytes).
P2P_CONNECT_REQ_RES_STRUCT BuildP2PConnectReply(const P2P_PASS_CONNECT_REQ_STRUCT& request,
                                                const REMT_LOGIN_RES_STRUCT& login, uint32_t local_ip,
                                                uint16_t udp_port);

// A forward-tunnel request as read from a body; `valid` is false under 128
// bytes. Text fields end at their first zero byte or after 64 bytes.
struct P2PForwardTunnelRequest {
  bool valid = false;
  std::string server;  // host:port
  std::string query;
  // The controller the tunnel is for, as the server saw it (bytes 128-191;
  // empty when the body ends before them).
  std::string controller;
  bool tls = false;
};
P2PForwardTunnelRequest ParseP2PForwardTunnelRequest(const void* body, size_t length);

}  // namespace quorv
