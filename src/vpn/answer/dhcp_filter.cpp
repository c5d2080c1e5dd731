/*
 * Answers DHCP on the card. ProcessDHCP validates a frame, asks AssignIP for the client's address
 * and picks OFFER, ACK, NAK or silence. write_raw_packet then builds the whole 342-byte reply in
 * m_answer, and Output hands a copy out. The server's address, MAC and DNS are read from the
 * members, so they must be set before the first Input.
 */
#include "vpn/answer/dhcp_filter.h"

#include <arpa/inet.h>

#include <cstring>

using namespace vpn_wire;

namespace {

// A 4-byte option value as it stands on the wire (network byte order); false
// when the option is absent or shorter than an address.
bool address_option(const uint8_t* frame, size_t length, uint8_t code, uint32_t* out) {
  uint8_t len = 0;
  const uint8_t* data = get_option(frame, length, code, &len);
  if (!data || len < 4) return false;
  std::memcpy(out, data, 4);
  return true;
}

}  // namespace

void CDHCPFilter::SetDNS(const char* text) {
  in_addr a{};
  // A null or unparsable text leaves 0, which write_raw_packet takes as no DNS option.
  m_dns = text && ::inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0;
}

bool CDHCPFilter::Input(IBuffer* frame) {
  m_pending = false;
  if (!frame) return false;
  m_pending = ProcessDHCP(reinterpret_cast<const uint8_t*>(frame->GetPointer()), frame->GetSize());
  return m_pending;
}

bool CDHCPFilter::Output(IBuffer** answer) { return HandOut(m_answer, sizeof m_answer, m_pending, answer); }

bool CDHCPFilter::ProcessDHCP(const uint8_t* frame, size_t length) {
  // Version and header length must be exactly 0x45, so that the fixed offsets of the UDP and BOOTP
  // fields hold.
  if (length < kDhcpMinRequest || Get16(frame + kEthType) != kEtherTypeIpv4 ||
      frame[kIpHeader] != kIpVersion4NoOptions || frame[kIpProtocol] != kIpProtocolUdp ||
      Get16(frame + kUdpDestinationPort) != kDhcpServerPort) {
    return false;
  }
  // The IP total length must equal the frame's length past the 14-byte Ethernet header, and any
  // frame with a nonzero fragment offset is refused.
  if (Get16(frame + kIpTotalLength) != length - kEthHeaderSize || (Get16(frame + kIpFragment) & 0x1fff) != 0)
    return false;
  if (!DHCPMessageOurs(frame, length)) return false;
  int type = GetDHCPMessageType(frame + kDhcpOptions, length - kDhcpOptions);
  if (frame[kBootpOp] != kBootRequest || (type != kDhcpDiscover && type != kDhcpRequest)) return false;

  dhcp_options options;
  std::memcpy(options.server_mac, m_serverMac.b, 6);
  options.server_ip = m_serverIp;
  options.dns = m_dns;
  unsigned int ip = 0;
  unsigned int mask = 0;
  bool assigned = AssignIP(_MACADDR(frame + kBootpChaddr), ip, mask);
  // With no assignment, the reply's yiaddr and mask stay zero, so a NAK carries a zero yiaddr.
  if (!assigned) ip = mask = 0;
  options.your_ip = ip;
  options.subnet_mask = mask;

  if (type == kDhcpDiscover) {
    // A DISCOVER for a MAC that gets no address receives no answer, not a NAK.
    if (!assigned) return false;
    sendOffer(options, frame);
    return true;
  }
  uint32_t requested = 0;
  uint32_t server = 0;
  bool has_requested = address_option(frame, length, kOptRequestedIp, &requested);
  if (address_option(frame, length, kOptServerId, &server)) {
    // Answered only when the client chose this server and this address.
    if (server != m_serverIp || !assigned || !has_requested || requested != ip) return false;
    sendACK(options, frame);
    return true;
  }
  uint32_t ciaddr;
  std::memcpy(&ciaddr, frame + kBootpCiaddr, 4);
  // Without option 54, the client names its address by option 50, or else by ciaddr. If that
  // differs from AssignIP's address, or no address is assigned, it gets a NAK.
  bool agrees = has_requested ? requested == ip : ciaddr == ip;
  if (assigned && agrees) {
    sendACK(options, frame);
  } else {
    sendNAK(options, frame);
  }
  return true;
}

void CDHCPFilter::sendOffer(const dhcp_options& options, const uint8_t* request) {
  write_raw_packet(options, kDhcpOffer, request);
}

void CDHCPFilter::sendACK(const dhcp_options& options, const uint8_t* request) {
  write_raw_packet(options, kDhcpAck, request);
}

void CDHCPFilter::sendNAK(const dhcp_options& options, const uint8_t* request) {
  write_raw_packet(options, kDhcpNak, request);
}

void CDHCPFilter::write_raw_packet(const dhcp_options& options, int type, const uint8_t* request) {
  uint8_t* a = m_answer;
  // Zeroing covers every field not set below, including sname, file, the IP id and flags, and both
  // checksums, which must be zero while they are summed.
  std::memset(a, 0, sizeof m_answer);

  // BOOTP
  a[kBootpOp] = kBootReply;
  a[kBootpHtype] = 1;
  a[kBootpHlen] = 6;
  std::memcpy(a + kBootpXid, request + kBootpXid, 4);
  std::memcpy(a + kBootpFlags, request + kBootpFlags, 2);
  std::memcpy(a + kBootpCiaddr, request + kBootpCiaddr, 4);
  std::memcpy(a + kBootpYiaddr, &options.your_ip, 4);
  std::memcpy(a + kBootpSiaddr, &options.server_ip, 4);
  std::memcpy(a + kBootpGiaddr, request + kBootpGiaddr, 4);
  std::memcpy(a + kBootpChaddr, request + kBootpChaddr, kBootpChaddrSize);
  static const uint8_t kCookie[4] = {0x63, 0x82, 0x53, 0x63};
  std::memcpy(a + kDhcpCookie, kCookie, 4);

  uint8_t* opts = a + kDhcpOptions;
  const size_t area = kDhcpReplyOptionsSize;
  // The zeroed area is all pad bytes with no end mark, and add_option_string refuses every append
  // to such an area; this end mark gives it a place to start.
  opts[0] = kOptEnd;
  add_simple_option(opts, area, kOptMessageType, static_cast<uint32_t>(type));
  // server_ip is in network byte order; ntohl turns it to host order because add_simple_option
  // writes its value big-endian.
  add_simple_option(opts, area, kOptServerId, ntohl(options.server_ip));
  // At most, the five options take 3 + 6 + 6 + 6 + 6 = 27 bytes, plus the end mark, within the
  // 60-byte area.
  if (type != kDhcpNak) {
    add_simple_option(opts, area, kOptLeaseTime, kDhcpLeaseSeconds);
    add_simple_option(opts, area, kOptSubnetMask, ntohl(options.subnet_mask));
    if (options.dns != 0) add_simple_option(opts, area, kOptDns, ntohl(options.dns));
  }

  // A NAK always goes to everyone; other answers to a client that already
  // has its address (ciaddr) go to it directly.
  uint32_t ciaddr;
  std::memcpy(&ciaddr, request + kBootpCiaddr, 4);
  bool direct = ciaddr != 0 && type != kDhcpNak;
  uint32_t destination = direct ? ciaddr : 0xffffffffu;

  // UDP, with the pseudo-header's sum first.
  Put16(a + kUdpSourcePort, kDhcpServerPort);
  Put16(a + kUdpDestinationPort, kDhcpClientPort);
  // 308 is the 8-byte UDP header plus the 300 bytes of BOOTP; the IP length below adds the 20-byte
  // IP header, giving 328.
  Put16(a + kUdpLength, kDhcpReplyUdpLength);
  // The pseudo-header holds the source and destination addresses, a zero byte, the protocol and
  // the UDP length.
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, &options.server_ip, 4);
  std::memcpy(pseudo + 4, &destination, 4);
  pseudo[9] = kIpProtocolUdp;
  Put16(pseudo + 10, kDhcpReplyUdpLength);
  uint32_t sum = checksum_add(0, pseudo, sizeof pseudo);
  // Sums from offset 34 to the end of the 342-byte reply, while the checksum field is still zero
  // from the memset.
  sum = checksum_add(sum, a + kUdpHeader, kDhcpReplyUdpLength);
  uint16_t udp = checksum_finish(sum);
  Put16(a + kUdpChecksum, udp == 0 ? 0xffff : udp);  // 0 would mean "no checksum"

  // IPv4, checksum last.
  a[kIpHeader] = kIpVersion4NoOptions;
  Put16(a + kIpTotalLength, kDhcpReplyIpLength);
  a[kIpTtl] = kDhcpReplyTtl;
  a[kIpProtocol] = kIpProtocolUdp;
  std::memcpy(a + kIpSource, &options.server_ip, 4);
  std::memcpy(a + kIpDestination, &destination, 4);
  // Written after every other header field, since the sum covers all 20 bytes.
  Put16(a + kIpChecksum, checksum_finish(checksum_add(0, a + kIpHeader, kIpHeaderSize)));

  // Ethernet
  if (direct) {
    std::memcpy(a + kEthDestination, request + kBootpChaddr, 6);
  } else {
    std::memset(a + kEthDestination, 0xff, 6);
  }
  std::memcpy(a + kEthSource, options.server_mac, 6);
  Put16(a + kEthType, kEtherTypeIpv4);
}
