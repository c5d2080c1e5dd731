// Wire constants of the VPN client's Ethernet layer: frame layouts of the ARP
// and DHCP conversations answered on the card, and the group address plan.
// Offsets count from the first byte of the Ethernet frame.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn_wire {

// Big-endian 16-bit fields.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Ethernet
constexpr size_t kEthHeaderSize = 14;
constexpr size_t kEthDestination = 0;
constexpr size_t kEthSource = 6;
constexpr size_t kEthType = 12;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;

// ARP over Ethernet for IPv4: requests and replies alike.
constexpr size_t kArpFrameSize = 42;
constexpr size_t kArpHardwareType = 14;
constexpr size_t kArpProtocolType = 16;
constexpr size_t kArpHardwareLength = 18;
constexpr size_t kArpProtocolLength = 19;
constexpr size_t kArpOperation = 20;
constexpr size_t kArpSenderMac = 22;
constexpr size_t kArpSenderIp = 28;
constexpr size_t kArpTargetMac = 32;
constexpr size_t kArpTargetIp = 38;
constexpr uint16_t kArpRequest = 1;
constexpr uint16_t kArpReply = 2;

// IPv4 and UDP of a DHCP message without IP options.
constexpr size_t kIpHeader = 14;
constexpr size_t kIpTotalLength = 16;
constexpr size_t kIpFragment = 20;
constexpr size_t kIpTtl = 22;
constexpr size_t kIpProtocol = 23;
constexpr size_t kIpChecksum = 24;
constexpr size_t kIpSource = 26;
constexpr size_t kIpDestination = 30;
constexpr size_t kIpHeaderSize = 20;
constexpr uint8_t kIpVersion4NoOptions = 0x45;
constexpr uint8_t kIpProtocolUdp = 17;
constexpr size_t kUdpHeader = 34;
constexpr size_t kUdpSourcePort = 34;
constexpr size_t kUdpDestinationPort = 36;
constexpr size_t kUdpLength = 38;
constexpr size_t kUdpChecksum = 40;
constexpr uint16_t kDhcpServerPort = 67;
constexpr uint16_t kDhcpClientPort = 68;

// BOOTP / DHCP (RFC 2131), as frame offsets.
constexpr size_t kBootp = 42;
constexpr size_t kBootpOp = 42;
constexpr size_t kBootpHtype = 43;
constexpr size_t kBootpHlen = 44;
constexpr size_t kBootpXid = 46;
constexpr size_t kBootpFlags = 52;
constexpr size_t kBootpCiaddr = 54;
constexpr size_t kBootpYiaddr = 58;
constexpr size_t kBootpSiaddr = 62;
constexpr size_t kBootpGiaddr = 66;
constexpr size_t kBootpChaddr = 70;
constexpr size_t kBootpChaddrSize = 16;
constexpr size_t kBootpSname = 86;  // 64 bytes
constexpr size_t kBootpSnameSize = 64;
constexpr size_t kBootpFile = 150;  // 128 bytes
constexpr size_t kBootpFileSize = 128;
constexpr size_t kDhcpCookie = 278;
constexpr size_t kDhcpOptions = 282;
constexpr size_t kDhcpMinRequest = 283;  // at least one byte of options
constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kBootReply = 2;

// The reply: 300 bytes of BOOTP with 60 bytes of options.
constexpr size_t kDhcpReplySize = 342;
constexpr size_t kDhcpReplyOptionsSize = kDhcpReplySize - kDhcpOptions;
constexpr uint16_t kDhcpReplyIpLength = 328;
constexpr uint16_t kDhcpReplyUdpLength = 308;
constexpr uint8_t kDhcpReplyTtl = 64;
constexpr uint32_t kDhcpLeaseSeconds = 31536000;  // one year

// DHCP message types (option 53) and the options used.
enum : int {
  kDhcpDiscover = 1,
  kDhcpOffer = 2,
  kDhcpRequest = 3,
  kDhcpDecline = 4,
  kDhcpAck = 5,
  kDhcpNak = 6,
  kDhcpRelease = 7,
  kDhcpInform = 8
};
enum : uint8_t {
  kOptPad = 0,
  kOptSubnetMask = 1,
  kOptDns = 6,
  kOptRequestedIp = 50,
  kOptLeaseTime = 51,
  kOptOverload = 52,
  kOptMessageType = 53,
  kOptServerId = 54,
  kOptEnd = 255
};

// The address plan of a group: member N has 172.0.0.1 + N in 172.0.0.0/8;
// 172.0.0.1 is the group's DHCP server, whose MAC is 00-00-00-00-00-01.
constexpr uint32_t kGroupServerAddress = 0xAC000001;  // host byte order
constexpr uint32_t kGroupMask = 0xFF000000;           // host byte order
constexpr unsigned char kGroupServerMac[6] = {0, 0, 0, 0, 0, 1};

}  // namespace vpn_wire
