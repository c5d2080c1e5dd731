// The kernel's list of IPv4 interfaces (the interface-configuration query):
// each listed interface's name and its address. The contract is portable;
// interface_list_linux.cpp asks the kernel with SIOCGIFCONF and SIOCGIFADDR.
// Diagnostics are the callers': the walk prints nothing.
// No shared state: any thread may walk the list.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace quorv::platform {

struct InterfaceAddress {
  std::string name;
  // False when the interface's address could not be read; `address` is then
  // zero.
  bool has_address = false;
  in_addr address{};
};

// Reads the list over `fd`, an AF_INET datagram socket the caller owns (the
// callers go on to ask more of the same interfaces over it). The list holds as
// many interfaces as fit in 1024 bytes of records, in the kernel's order.
// False when the list could not be read (errno says why); `out` is then left
// empty.
bool ReadInterfaceList(int fd, std::vector<InterfaceAddress>& out);

}  // namespace quorv::platform
