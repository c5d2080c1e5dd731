// Linux adapter check: SIOCGIFCONF for the interface list, SIOCGIFADDR for
// each address, SIOCETHTOOL with ETHTOOL_GLINK for the link state.
#include "platform/adapter_checker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Room for the interface list (as many whole records as fit).
constexpr size_t kInterfaceListBytes = 1024;

// Closes the descriptor at the end of the check.
struct SocketCloser {
  int fd;
  ~SocketCloser() { ::close(fd); }
};

}  // namespace

int check_adapter_avaliable(const std::string& local_address) {
  int answer = -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("Cannot get control socket");
    return -1;
  }
  SocketCloser closer{fd};

  // The list records are struct ifreq as this system lays them out.
  alignas(struct ifreq) char list[kInterfaceListBytes] = {};
  struct ifconf conf {};
  conf.ifc_len = sizeof list;
  conf.ifc_buf = list;
  if (::ioctl(fd, SIOCGIFCONF, &conf) < 0) {
    std::perror("SIOCGIFCONF screwed up");
    return -1;
  }

  const size_t records = conf.ifc_len > 0 ? static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq) : 0;
  for (size_t i = 0; i < records; ++i) {
    const struct ifreq* record = reinterpret_cast<const struct ifreq*>(list) + i;
    struct ifreq request {};
    std::memcpy(request.ifr_name, record->ifr_name, IFNAMSIZ - 1);  // zeroed: stays terminated
    if (::ioctl(fd, SIOCGIFADDR, &request) < 0) {
      std::puts("ip screwed up");
      continue;
    }
    char address[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
    ::inet_ntop(AF_INET, &in->sin_addr, address, sizeof address);
    std::printf("local ip: %s, adapter ip:%s\n", local_address.c_str(), address);

    if (local_address != address || local_address == "127.0.0.1") continue;
    struct ethtool_value link {};
    link.cmd = ETHTOOL_GLINK;
    request.ifr_data = reinterpret_cast<char*>(&link);
    if (::ioctl(fd, SIOCETHTOOL, &request) == 0) {
      if (link.data != 0) {
        answer = 1;
        break;
      }
      std::printf("Link detected: %s\n", "no");
      answer = 0;
    } else if (errno != EOPNOTSUPP) {
      std::perror("Cannot get link status");
    }
  }
  std::fflush(stdout);
  return answer;
}

bool CAdapterChecker_Linux::CheckAdapterAvaliable() {
  m_lastResult = check_adapter_avaliable(m_localAddress);
  return m_lastResult == 1;
}
