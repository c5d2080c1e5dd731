// What the kernel shows of the tap cards in the calling process's network
// namespace (through "ip -j"), for the tests of the virtual network card.
// No shared state; each call runs "ip" once.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorv::test {

// True when tap cards can be made here: root, network namespaces and
// /dev/net/tun.
bool can_use_tap_cards();

struct InterfaceInfo {
  bool exists = false;
  std::string mac;  // "02:00:0a:00:00:1f"
  int mtu = 0;
  bool up = false;
  std::vector<std::pair<std::string, int>> inet;  // address and prefix length
  std::vector<std::string> inet6;
};

InterfaceInfo interface_info(const std::string& name);

// The names of every interface of kind tun/tap, in index order.
std::vector<std::string> tap_interfaces();

// The lladdr of the neighbour entry for `address` on `device`; empty when there
// is none (or it has no address yet).
std::string neighbour_mac(const std::string& device, const std::string& address);

}  // namespace quorv::test
