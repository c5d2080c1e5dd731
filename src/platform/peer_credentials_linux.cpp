// Peer credentials through SO_PEERCRED.
#include "platform/peer_credentials.h"

#include <sys/socket.h>

namespace quorv::platform {

bool query_peer_credentials(int fd, PeerCredentials& out) {
  out = PeerCredentials{};
  if (fd < 0) return false;
  // SO_PEERCRED answers placeholder values on non-local sockets: ask only a local one.
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.ss_family != AF_UNIX)
    return false;
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out.valid = true;
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  return true;
}

}  // namespace quorv::platform
