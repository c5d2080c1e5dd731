// The hardware address of the machine's primary Ethernet interface: the list of the
// Ethernet interfaces (platform-specific) and the choice among them (portable).
// No shared state: any thread may call these; the list is that of the calling
// thread's network namespace.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace quorv::platform {

struct EthernetInterface {
  std::string name;
  unsigned index = 0;
  std::array<unsigned char, 6> mac{};
  bool physical = false;  // backed by a device on a bus (not tun/tap, bridge, veth, ...)
  bool wireless = false;
  bool default_route = false;  // carries the IPv4 default route with the lowest metric
};

// Every interface whose hardware type is Ethernet, in index order. On failure the
// list is empty and *error holds an errno value.
std::vector<EthernetInterface> ethernet_interfaces(int* error);

// The primary one: only physical interfaces with a non-zero address qualify (the
// VPN's own tap cards, bridges and veth pairs never become the host's identity);
// wired before wireless, then the default-route interface, then the lowest index.
// Null when none qualifies.
const EthernetInterface* primary_interface(const std::vector<EthernetInterface>& list);

// 0 with the primary interface's address in `mac`, or an errno value (ENODEV when no
// interface qualifies).
int primary_mac_address(std::array<unsigned char, 6>& mac);

}  // namespace quorv::platform
