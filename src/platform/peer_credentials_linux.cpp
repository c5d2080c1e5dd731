// Peer credentials through SO_PEERCRED, and for loopback TCP through an exact
// lookup in the kernel's socket table (NETLINK_SOCK_DIAG).
#include "platform/peer_credentials.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorv::platform {

namespace {

// How long the kernel may take to answer a lookup (it answers at once).
constexpr int kDiagAnswerTimeoutMs = 1000;

// "a.b.c.d:port" into an address in network order.
bool parse_endpoint(const std::string& text, sockaddr_in& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  if (end == nullptr || *end != '\0' || port == 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

bool is_loopback(const sockaddr_in& address) { return (ntohl(address.sin_addr.s_addr) >> 24) == 127; }

// The uid owning the TCP socket whose own end is `source` and whose far end
// is `destination`, while a process holds it. Once its owner has closed it the
// table may still list it: orphaned (inode 0, the creator's uid) or as a
// time-wait entry (inode 0, uid 0, the state reading FIN_WAIT2 or TIME_WAIT).
// Such an entry says nothing about who sent the bytes still queued on our end,
// and its uid 0 would read as root: it identifies nobody. The state mask is
// not applied to an exact lookup, so the inode is what tells.
bool lookup_socket_owner(const sockaddr_in& source, const sockaddr_in& destination, uid_t& uid) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its exact ends
  ask.head.nlmsg_seq = 1;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = source.sin_port;
  ask.request.id.idiag_dport = destination.sin_port;
  ask.request.id.idiag_src[0] = source.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = destination.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    pollfd wait{fd, POLLIN, 0};
    alignas(nlmsghdr) char answer[8192];
    ssize_t n = -1;
    if (::poll(&wait, 1, kDiagAnswerTimeoutMs) == 1) n = ::recv(fd, answer, sizeof answer, 0);
    for (auto* head = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(head, static_cast<unsigned>(n));
         head = NLMSG_NEXT(head, n)) {
      if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
      // The kernel answers the socket asked for; check its ends all the same.
      if (message->id.idiag_src[0] == source.sin_addr.s_addr && message->id.idiag_sport == source.sin_port &&
          message->id.idiag_dst[0] == destination.sin_addr.s_addr && message->id.idiag_dport == destination.sin_port &&
          message->idiag_inode != 0) {
        uid = message->idiag_uid;
        found = true;
      }
      break;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace

bool query_peer_credentials(int fd, PeerCredentials& out) {
  out = PeerCredentials{};
  if (fd < 0) return false;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  if (local.ss_family == AF_INET) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET ||
        !is_loopback(peer)) {
      return false;
    }
    uid_t uid = 0;
    if (!lookup_socket_owner(peer, reinterpret_cast<const sockaddr_in&>(local), uid)) return false;
    out.valid = true;
    out.uid = uid;
    return true;
  }
  // SO_PEERCRED answers placeholder values on other sockets: ask only a local one.
  if (local.ss_family != AF_UNIX) return false;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out.valid = true;
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  return true;
}

bool query_tcp_peer_credentials(const std::string& local, const std::string& peer, PeerCredentials& out) {
  out = PeerCredentials{};
  sockaddr_in own{}, far{};
  if (!parse_endpoint(local, own) || !parse_endpoint(peer, far) || !is_loopback(far)) return false;
  uid_t uid = 0;
  if (!lookup_socket_owner(far, own, uid)) return false;
  out.valid = true;
  out.uid = uid;
  return true;
}

}  // namespace quorv::platform
