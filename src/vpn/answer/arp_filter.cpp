/*
 * Answers ARP requests read from the card. Input checks a frame, asks WhoIs for the MAC of the
 * requested IPv4 address and builds a 42-byte reply in m_answer. Output then hands a copy out
 * through HandOut. The base WhoIs names no MAC, so only a subclass makes the filter answer.
 */
#include "vpn/answer/arp_filter.h"

#include <cstring>

using namespace vpn_wire;

bool CClientARPFilter::WhoIs(unsigned int /*ip*/, _MACADDR& /*mac*/) { return false; }

bool CClientARPFilter::Input(IBuffer* frame) {
  // Cleared first, so an answer built for an earlier frame is never handed out after this one.
  m_pending = false;
  if (!frame) return false;
  m_pending = ProcessARP(reinterpret_cast<const uint8_t*>(frame->GetPointer()), frame->GetSize());
  return m_pending;
}

bool CClientARPFilter::ProcessARP(const uint8_t* frame, size_t length) {
  if (length < kArpFrameSize || Get16(frame + kEthType) != kEtherTypeArp) return false;
  if (Get16(frame + kArpHardwareType) != 1 || Get16(frame + kArpProtocolType) != kEtherTypeIpv4 ||
      frame[kArpHardwareLength] != 6 || frame[kArpProtocolLength] != 4 || Get16(frame + kArpOperation) != kArpRequest) {
    return false;
  }
  unsigned int target;
  std::memcpy(&target, frame + kArpTargetIp, 4);
  _MACADDR mac;
  if (!WhoIs(target, mac)) return false;

  uint8_t* a = m_answer;
  std::memcpy(a + kEthDestination, frame + kEthSource, 6);
  std::memcpy(a + kEthSource, mac.b, 6);
  Put16(a + kEthType, kEtherTypeArp);
  Put16(a + kArpHardwareType, 1);
  Put16(a + kArpProtocolType, kEtherTypeIpv4);
  a[kArpHardwareLength] = 6;
  a[kArpProtocolLength] = 4;
  Put16(a + kArpOperation, kArpReply);
  std::memcpy(a + kArpSenderMac, mac.b, 6);
  // The reply claims the requested address for mac and goes back to the asker's MAC and address.
  std::memcpy(a + kArpSenderIp, frame + kArpTargetIp, 4);
  std::memcpy(a + kArpTargetMac, frame + kArpSenderMac, 6);
  std::memcpy(a + kArpTargetIp, frame + kArpSenderIp, 4);
  return true;
}

bool CClientARPFilter::Output(IBuffer** answer) { return HandOut(m_answer, sizeof m_answer, m_pending, answer); }
