// Fuzz target for the card's local answerers: any frame the host may send out
// of the card goes to the DHCP and the ARP answerer and to the option walks.
// Besides memory faults it checks that every answer is whole: 342 bytes with
// valid IP and UDP checksums for DHCP, 42 bytes for ARP.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/buffer/mem_alloctor.h"
#include "vpn/answer/arp_filter.h"
#include "vpn/answer/dhcp_filter.h"
#include "vpn/answer/dhcp_options.h"
#include "vpn/base/wire_constants.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Both outcomes of the group's decisions are reached: odd MAC bytes and odd
// addresses are known.
class Dhcp : public CDHCPFilter {
 public:
  bool AssignIP(const _MACADDR& mac, unsigned int& ip, unsigned int& mask) override {
    if (!(mac.b[2] & 1)) return false;
    ip = 0x060000ac;
    mask = 0x000000ff;
    return true;
  }
};

class Arp : public CClientARPFilter {
 public:
  bool WhoIs(unsigned int ip, _MACADDR& mac) override {
    mac.b[0] = 2;
    return ip & 0x01000000;
  }
};

void check_dhcp_answer(IBuffer* answer) {
  check(answer->GetSize() == vpn_wire::kDhcpReplySize);
  const auto* a = reinterpret_cast<const uint8_t*>(answer->GetPointer());
  check(checksum_finish(checksum_add(0, a + vpn_wire::kIpHeader, vpn_wire::kIpHeaderSize)) == 0);
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, a + vpn_wire::kIpSource, 8);
  pseudo[9] = 17;
  vpn_wire::Put16(pseudo + 10, vpn_wire::kDhcpReplyUdpLength);
  uint32_t sum =
      checksum_add(checksum_add(0, pseudo, sizeof pseudo), a + vpn_wire::kUdpHeader, vpn_wire::kDhcpReplyUdpLength);
  check(checksum_finish(sum) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the frame is caught.
  CRefObj<IBuffer> frame = cpy2buf(data, size);
  if (!frame) return 0;

  Dhcp dhcp;
  dhcp.SetIPAddress(0x010000ac);
  IBuffer* answer = nullptr;
  if (dhcp.Input(frame)) {
    check(dhcp.Output(&answer));
    check_dhcp_answer(answer);
    answer->Release();
  }
  check(!dhcp.Output(&answer));

  Arp arp;
  if (arp.Input(frame)) {
    check(arp.Output(&answer));
    check(answer->GetSize() == vpn_wire::kArpFrameSize);
    answer->Release();
  }

  GetDHCPMessageType(data, size);
  for (uint8_t code : {50, 54, 53, 1, 0, 255}) {
    uint8_t length = 0;
    const uint8_t* found = get_option(data, size, code, &length);
    if (found) check(found >= data && found + length <= data + size);
  }
  return 0;
}
