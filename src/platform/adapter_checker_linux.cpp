// Linux adapter check: the interface list (interface_list.h) for each
// address, SIOCETHTOOL with ETHTOOL_GLINK for the link state.
#include "platform/adapter_checker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/interface_list.h"

namespace {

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

  std::vector<quorv::platform::InterfaceAddress> interfaces;
  if (!quorv::platform::ReadInterfaceList(fd, interfaces)) {
    std::perror("SIOCGIFCONF screwed up");
    return -1;
  }

  for (const auto& interface : interfaces) {
    if (!interface.has_address) {
      std::puts("ip screwed up");
      continue;
    }
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &interface.address, address, sizeof address);
    std::printf("local ip: %s, adapter ip:%s\n", local_address.c_str(), address);

    if (local_address != address || local_address == "127.0.0.1") continue;
    struct ifreq request {};
    std::strncpy(request.ifr_name, interface.name.c_str(), IFNAMSIZ - 1);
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
