// Linux interface list: SIOCGIFCONF for the list, SIOCGIFADDR for each address.
#include "platform/interface_list.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

namespace quorv::platform {

namespace {

// Room for the interface list (as many whole records as fit).
constexpr size_t kInterfaceListBytes = 1024;

}  // namespace

bool ReadInterfaceList(int fd, std::vector<InterfaceAddress>& out) {
  out.clear();
  // The list records are struct ifreq as this system lays them out.
  alignas(struct ifreq) char list[kInterfaceListBytes] = {};
  struct ifconf conf {};
  conf.ifc_len = sizeof list;
  conf.ifc_buf = list;
  if (::ioctl(fd, SIOCGIFCONF, &conf) < 0) return false;

  const size_t records = conf.ifc_len > 0 ? static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq) : 0;
  for (size_t i = 0; i < records; ++i) {
    const struct ifreq* record = reinterpret_cast<const struct ifreq*>(list) + i;
    struct ifreq request {};
    std::memcpy(request.ifr_name, record->ifr_name, IFNAMSIZ - 1);  // zeroed: stays terminated
    InterfaceAddress entry;
    entry.name = request.ifr_name;
    if (::ioctl(fd, SIOCGIFADDR, &request) == 0 && request.ifr_addr.sa_family == AF_INET) {
      entry.has_address = true;
      entry.address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr;
    }
    out.push_back(entry);
  }
  return true;
}

}  // namespace quorv::platform
