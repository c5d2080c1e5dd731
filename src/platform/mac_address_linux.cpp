// Linux: interfaces from if_nameindex, hardware type and address from SIOCGIFHWADDR,
// bus and driver from the ethtool query, wireless from the wireless-extension query,
// the default route from /proc/net/route (all of the caller's network namespace).
#include "platform/mac_address.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorv::platform {

namespace {

// From <linux/wireless.h>, which cannot be included beside <net/if.h>: answers for
// wireless interfaces only.
constexpr unsigned long kSiocGiwName = 0x8B01;

void set_name(ifreq& request, const std::string& name) {
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
}

// A device on a bus reports its bus address; virtual drivers report none, "N/A"
// (bridge) or "tun"/"tap" (the tun driver).
bool is_physical(int fd, const std::string& name) {
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq request;
  set_name(request, name);
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(fd, SIOCETHTOOL, &request) != 0) return false;
  std::string driver(info.driver, strnlen(info.driver, sizeof info.driver));
  std::string bus(info.bus_info, strnlen(info.bus_info, sizeof info.bus_info));
  if (driver == "tun" || driver == "veth" || driver == "bridge") return false;
  return !bus.empty() && bus != "N/A" && bus != "tun" && bus != "tap";
}

bool is_wireless(int fd, const std::string& name) {
  // struct iwreq starts with the name and is no larger than ifreq.
  ifreq request;
  set_name(request, name);
  return ::ioctl(fd, kSiocGiwName, &request) == 0;
}

// Name of the interface of the IPv4 default route with the lowest metric; "" if none.
std::string default_route_interface() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // column titles
  std::string best;
  unsigned long best_metric = ULONG_MAX;
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, mask;
    unsigned flags = 0, refcnt = 0, use = 0;
    unsigned long metric = 0;
    if (!(fields >> iface >> destination >> gateway >> std::hex >> flags >> std::dec >> refcnt >> use >> metric >>
          mask)) {
      continue;
    }
    const unsigned kRouteUp = 0x1;
    if (destination == "00000000" && mask == "00000000" && (flags & kRouteUp) && metric < best_metric) {
      best = iface;
      best_metric = metric;
    }
  }
  return best;
}

}  // namespace

std::vector<EthernetInterface> ethernet_interfaces(int* error) {
  std::vector<EthernetInterface> list;
  *error = 0;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return list;
  }
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) {
    *error = errno;
    ::close(fd);
    return list;
  }
  std::string route = default_route_interface();
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
    ifreq request;
    set_name(request, n->if_name);
    if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0 || request.ifr_hwaddr.sa_family != ARPHRD_ETHER) continue;
    EthernetInterface item;
    item.name = n->if_name;
    item.index = n->if_index;
    std::memcpy(item.mac.data(), request.ifr_hwaddr.sa_data, item.mac.size());
    item.physical = is_physical(fd, item.name);
    item.wireless = is_wireless(fd, item.name);
    item.default_route = item.name == route;
    list.push_back(item);
  }
  ::if_freenameindex(names);
  ::close(fd);
  return list;
}

}  // namespace quorv::platform
