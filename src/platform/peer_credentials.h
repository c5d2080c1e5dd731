// Who is on the other end of a connection to this host: for a local
// (Unix-domain) socket the credentials the kernel recorded when the peer
// connected; for a TCP connection from this host the owner of the connecting
// socket, from the kernel's socket table.
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorv::platform {

struct PeerCredentials {
  bool valid = false;  // false when the system could not tell
  pid_t pid = 0;       // 0 for a TCP peer (the table keeps no process)
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Fills `out` for the connected socket `fd`: a local socket through its
// recorded credentials, a TCP socket as query_tcp_peer_credentials does;
// false (and `out` invalid) otherwise.
bool query_peer_credentials(int fd, PeerCredentials& out);

// For an accepted TCP connection whose ends are `local` (this side) and
// `peer`, both "a.b.c.d:port": the uid owning the socket that connected, when
// the peer is on the loopback network (127.0.0.0/8) of this host's network
// namespace and a process still holds that socket. Only `uid` (and `valid`)
// are filled. False for any other peer: a connection from another host has no
// owner here, and a socket its owner has closed (listed as time-wait or
// orphaned, with no inode) belongs to nobody. Ask once, as the connection is
// accepted, and keep the answer for the connection: later the peer may have
// closed.
bool query_tcp_peer_credentials(const std::string& local, const std::string& peer, PeerCredentials& out);

}  // namespace quorv::platform
