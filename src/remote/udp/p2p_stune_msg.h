// The hole-punch datagram: a hello ("rtun", or "stbc" of the same layout)
// that a peer sends to both of our addresses and we to both of its, raw on
// the reliable-UDP stack's socket. Addresses in network order, ports
// little-endian in the low 16 bits of their word. Plain data.
#pragma once

#include <cstdint>

namespace quorv::udp {
constexpr char kPunchTag[4] = {'r', 't', 'u', 'n'};
constexpr char kPunchTagAlt[4] = {'s', 't', 'b', 'c'};
constexpr char kPunchText[16] = "velk.remote.p2p";  // with its NUL
constexpr int kPunchMinLength = 36;                 // a shorter tagged datagram is not a hello
}  // namespace quorv::udp

#pragma pack(push, 1)
struct P2P_STUNE_MSG2 {
  char tag[4];
  char text[16];
  uint32_t local_ip;
  uint32_t local_port;
  uint32_t public_ip;
  uint32_t public_port;
  uint32_t tcp_ip;  // the TCP listener's address: the local address again
  uint16_t tcp_port;
  uint16_t padding;
};
#pragma pack(pop)
static_assert(sizeof(P2P_STUNE_MSG2) == 44, "P2P_STUNE_MSG2 is 44 bytes on the wire");
