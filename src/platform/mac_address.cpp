/*
 * Picks the primary Ethernet interface from the platform's list and returns its address, or an
 * errno value when listing fails or nothing qualifies.
 */
#include "platform/mac_address.h"

#include <cerrno>
#include <tuple>

namespace quorv::platform {

const EthernetInterface* primary_interface(const std::vector<EthernetInterface>& list) {
  const EthernetInterface* best = nullptr;
  // Tuples compare in order, so a wired card beats a wireless one, then the default-route card
  // wins, then the lower index.
  auto rank = [](const EthernetInterface& i) { return std::make_tuple(i.wireless, !i.default_route, i.index); };
  for (const auto& i : list) {
    bool zero = true;
    for (unsigned char b : i.mac) zero = zero && b == 0;
    if (!i.physical || zero) continue;
    if (best == nullptr || rank(i) < rank(*best)) best = &i;
  }
  return best;
}

int primary_mac_address(std::array<unsigned char, 6>& mac) {
  int error = 0;
  std::vector<EthernetInterface> list = ethernet_interfaces(&error);
  if (error != 0) return error;
  const EthernetInterface* primary = primary_interface(list);
  if (primary == nullptr) return ENODEV;
  mac = primary->mac;
  return 0;
}

}  // namespace quorv::platform
