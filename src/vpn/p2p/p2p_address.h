// The records of the P2P links between VPN members, as they travel: a
// member's P2P address (also carried by the router's P2P request and
// response), the link authentication request and result, a registration key,
// and the message types and marker of the link and rendezvous messages.
// Plain wire structures, little-endian, no padding; copy them freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>

#include "jingle/socket_address.h"

namespace vpn_p2p {

// Messages on links and to the rendezvous server (20-byte head, then the body).
constexpr uint32_t kMsgLogin = 0x60001;        // host to rendezvous server
constexpr uint32_t kMsgLoginResult = 0x60002;  // rendezvous server to host
constexpr uint32_t kMsgAuthRequest = 0x80103;  // connecting to accepting member
constexpr uint32_t kMsgAuthResult = 0x80104;   // accepting to connecting member
constexpr uint32_t kMsgFrame = 0x80007;        // one Ethernet frame, either way

// First head word of authentication requests and frames: the characters "vpn:".
constexpr uint32_t kVpnMarker = 0x3A6E7076;
// The version word of the rendezvous login.
constexpr uint16_t kLoginVersion = 31789;
// The rendezvous login result is at least this long.
constexpr size_t kLoginResultMin = 16;

// Authentication results.
constexpr uint32_t kAuthAccepted = 0;
constexpr uint32_t kAuthInvalidKey = 1;

}  // namespace vpn_p2p

#pragma pack(push, 1)

// A member's P2P address. Addresses in network byte order, ports in the
// sender's (little-endian) order.
struct P2PAddress {
  uint32_t public_ip = 0;
  uint32_t local_ip = 0;
  uint16_t public_port = 0;
  uint16_t local_port = 0;
};

struct IP_PORT_INFO {
  uint32_t ip = 0;  // network byte order
  uint16_t port = 0;
};

// 0x80103: the connecting member's client id in the group and the accepting
// member's registration key.
struct VPNMSG_AUTH_REQ_STRUCT {
  uint32_t client_id;
  unsigned char key[16];
};

// 0x80104.
struct _VPNMSG_AUTH_RES_STRUCT {
  uint32_t result;
};

#pragma pack(pop)

static_assert(sizeof(P2PAddress) == 12, "a P2P address is 12 bytes on the wire");
static_assert(sizeof(VPNMSG_AUTH_REQ_STRUCT) == 20, "the authentication request is 20 bytes");
static_assert(sizeof(_VPNMSG_AUTH_RES_STRUCT) == 4, "the authentication result is 4 bytes");

// A fixed run of bytes usable as a map key: the 16-byte registration keys.
template <size_t N>
struct bytes_t {
  unsigned char b[N] = {};

  bool operator<(const bytes_t& o) const { return std::memcmp(b, o.b, N) < 0; }
  bool operator==(const bytes_t& o) const { return std::memcmp(b, o.b, N) == 0; }
  bool operator!=(const bytes_t& o) const { return !(*this == o); }
};
using RegistrationKey = bytes_t<16>;

// "a.b.c.d" of an address in network byte order.
inline std::string DottedAddress(uint32_t ip_network_order) {
  return talk_base::SocketAddress::IPToString(ntohl(ip_network_order));
}
