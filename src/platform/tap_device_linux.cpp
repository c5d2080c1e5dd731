// VirtualNetCard on Linux: /dev/net/tun in TAP mode without packet information,
// created exclusively (IFF_TUN_EXCL), configured with interface ioctls on an
// IPv4 datagram socket.
#include "platform/tap_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char kCloneDevice[] = "/dev/net/tun";

void set_name(ifreq& request, const std::string& name) {
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
}

// An IPv4 datagram socket for interface ioctls, closed with the object.
class IoctlSocket {
 public:
  IoctlSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~IoctlSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  IoctlSocket(const IoctlSocket&) = delete;
  IoctlSocket& operator=(const IoctlSocket&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// Left on, the kernel sends router solicitations and MLD reports out of the
// card as soon as it is up, and they would reach every member of the groups.
void disable_ipv6(const std::string& name) {
  std::string path = "/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;  // a kernel without IPv6
  if (::write(fd, "1", 1) != 1)
    std::fprintf(stderr, "Cannot disable IPv6 on '%s': %s\n", name.c_str(), std::strerror(errno));
  ::close(fd);
}

// Opens card `name`; -1 when it exists already or cannot be made.
int open_card(const std::string& name) {
  // Non-blocking: the reader takes frames while they come and waits (Readable)
  // only once the card is empty. Writes never wait on a tap card either way.
  int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "Failed to open '%s' : ", kCloneDevice);
    std::perror("");
    return -1;
  }
  ifreq request;
  set_name(request, name);
  // IFF_TUN_EXCL: an interface of that name that exists already (another
  // program's card, a persistent one) is busy, not ours to attach to.
  // The flags fill the kernel's short bit for bit (IFF_TUN_EXCL is its top bit).
  request.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | IFF_TUN_EXCL);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    std::fprintf(stderr, "Failed to open '%s' : ", name.c_str());
    std::perror("");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

VirtualNetCard* VirtualNetCard::OpenFirstFree() {
  for (int n = 0; n < VirtualNetCard::kMaxCards; ++n) {
    char name[IFNAMSIZ];
    std::snprintf(name, sizeof name, "tap%d", n);
    int fd = open_card(name);
    if (fd < 0) continue;
    IoctlSocket check;
    if (check.fd() < 0) {
      std::printf("Cannot open udp socket: %s\n", std::strerror(errno));
      ::close(fd);
      continue;
    }
    disable_ipv6(name);
    return new VirtualNetCard(name, fd);
  }
  return nullptr;
}

VirtualNetCard* VirtualNetCard::Create(const char* /*name*/) {
  // Two passes, as where the card driver has to be loaded between them; here
  // the driver is part of the kernel, so nothing runs in between and the
  // second pass only finds cards freed meanwhile.
  for (int pass = 0; pass < 2; ++pass) {
    if (VirtualNetCard* card = OpenFirstFree()) return card;
  }
  return nullptr;
}

bool VirtualNetCard::Release(VirtualNetCard* card) {
  assert(card && "pCard");
  delete card;
  return true;
}

VirtualNetCard::~VirtualNetCard() { Close(); }

void VirtualNetCard::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool VirtualNetCard::SetFlag(unsigned set, unsigned clear) {
  IoctlSocket sock;
  if (sock.fd() < 0) return false;
  ifreq request;
  set_name(request, m_name);
  if (::ioctl(sock.fd(), SIOCGIFFLAGS, &request) < 0) {
    int e = errno;
    std::fprintf(stderr, "Cannot get flag for '%s' because '%s' (%d)\n", m_name.c_str(), std::strerror(e), e);
    return false;
  }
  unsigned flags = static_cast<unsigned short>(request.ifr_flags);
  request.ifr_flags = static_cast<short>(set | (flags & ~clear));
  if (::ioctl(sock.fd(), SIOCSIFFLAGS, &request) < 0) {
    int e = errno;
    std::fprintf(stderr, "Cannot set flag for '%s' because '%s' (%d)\n", m_name.c_str(), std::strerror(e), e);
    return false;
  }
  return true;
}

bool VirtualNetCard::Down() { return SetFlag(0, IFF_UP | IFF_RUNNING); }
bool VirtualNetCard::Up() { return SetFlag(IFF_UP | IFF_RUNNING, 0); }

bool VirtualNetCard::SetMac(const unsigned char mac[6]) {
  IoctlSocket sock;
  if (sock.fd() < 0) return false;
  Down();
  ifreq request;
  set_name(request, m_name);
  request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(request.ifr_hwaddr.sa_data, mac, 6);
  bool ok = ::ioctl(sock.fd(), SIOCSIFHWADDR, &request) == 0;
  if (!ok) std::fprintf(stderr, "SIOCSIFHWADDR: %s\n", std::strerror(errno));
  Up();
  return ok;
}

bool VirtualNetCard::SetIP(uint32_t ip, uint32_t mask) {
  IoctlSocket sock;
  if (sock.fd() < 0) return false;
  Down();
  bool ok = true;
  ifreq request;
  set_name(request, m_name);
  auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = ip;
  if (::ioctl(sock.fd(), SIOCSIFADDR, &request) < 0) {
    std::fprintf(stderr, "SIOCSIFADDR: %s\n", std::strerror(errno));
    ok = false;
  } else if (ip != 0) {
    set_name(request, m_name);
    in = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = mask;
    if (::ioctl(sock.fd(), SIOCSIFNETMASK, &request) < 0) {
      std::fprintf(stderr, "SIOCSIFNETMASK: %s\n", std::strerror(errno));
      ok = false;
    }
  }
  Up();
  return ok;
}

bool VirtualNetCard::SetMtu(unsigned mtu) {
  IoctlSocket sock;
  if (sock.fd() < 0) return false;
  Down();
  ifreq request;
  set_name(request, m_name);
  request.ifr_mtu = static_cast<int>(mtu);
  bool ok = ::ioctl(sock.fd(), SIOCSIFMTU, &request) == 0;
  if (ok) {
    std::printf("MTU was set to %d\n", static_cast<int>(mtu));
  } else {
    std::printf("SIOCSIFMTU: %s\n", std::strerror(errno));
  }
  Up();
  return ok;
}

int VirtualNetCard::Readable(int ms, int wake_fd) {
  pollfd fds[2] = {{m_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, ms);
  if (n <= 0) return n;
  if (fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) return 1;
  return 0;
}

int VirtualNetCard::Read(void* buffer, int size) {
  ssize_t n = ::read(m_fd, buffer, static_cast<size_t>(size));
  if (n < 0 && errno != EAGAIN && errno != EINTR) std::perror("Reading data");
  return static_cast<int>(n);
}

int VirtualNetCard::Write(const void* data, int length) {
  ssize_t n = ::write(m_fd, data, static_cast<size_t>(length));
  const int error = n < 0 ? errno : 0;
  if (m_lastWriteError.exchange(error) != error && error != 0) {
    std::fprintf(stderr, "Writing data: %s\n", std::strerror(error));
  }
  return static_cast<int>(n);
}
