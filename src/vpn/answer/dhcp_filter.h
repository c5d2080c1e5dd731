// CDHCPFilter: a DHCP server for the one client on the card. It answers a
// broadcast DISCOVER with an OFFER and a REQUEST with an ACK or a NAK, for the
// address and mask that AssignIP gives the client's MAC; everything else
// (INFORM, RELEASE, DECLINE, unicast renewals, malformed frames) gets no
// answer. Nothing is logged.
// Threading: used by one thread (its group's send thread); holds no lock.
#pragma once

#include <cstdint>

#include "vpn/answer/dhcp_options.h"
#include "vpn/answer/frame_filter.h"
#include "vpn/base/mac_addr.h"
#include "vpn/base/wire_constants.h"

class CDHCPFilter : public IFrameFilter {
 public:
  CDHCPFilter() = default;
  bool Input(IBuffer* frame) override;
  bool Output(IBuffer** answer) override;
  virtual ~CDHCPFilter() = default;
  // The client's address and mask (network byte order), or false when the
  // MAC gets none.
  virtual bool AssignIP(const _MACADDR& mac, unsigned int& ip, unsigned int& mask) = 0;

  // Configuration, before the first Input. Addresses in network byte order.
  void SetIPAddress(unsigned int ip) { m_serverIp = ip; }
  void SetMacAddress(const _MACADDR& mac) { m_serverMac = mac; }
  // A dotted address sent as option 6; a text that is no address sets none.
  void SetDNS(const char* text);

 private:
  bool ProcessDHCP(const uint8_t* frame, size_t length);
  void sendOffer(const dhcp_options& options, const uint8_t* request);
  void sendACK(const dhcp_options& options, const uint8_t* request);
  void sendNAK(const dhcp_options& options, const uint8_t* request);
  void write_raw_packet(const dhcp_options& options, int type, const uint8_t* request);

  unsigned int m_serverIp = 0;
  _MACADDR m_serverMac;
  unsigned int m_dns = 0;
  uint8_t m_answer[vpn_wire::kDhcpReplySize] = {};
  bool m_pending = false;
};
