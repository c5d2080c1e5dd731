// Who is on the other end of a connected local (Unix-domain) socket: the
// credentials the kernel recorded when the peer connected.
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

namespace quorv::platform {

struct PeerCredentials {
  bool valid = false;  // false when the system could not tell
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Fills `out` for the connected socket `fd`; false (and `out` invalid) when
// the descriptor is not a connected local socket.
bool query_peer_credentials(int fd, PeerCredentials& out);

}  // namespace quorv::platform
