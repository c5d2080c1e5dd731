#include "service/startup/sole_instance.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/local_admin.h"

namespace quorv {

SocketPathOccupant FindSocketPathOccupant(const std::string& path,
                                          const std::function<bool(const platform::PeerCredentials&)>& same_kind,
                                          int timeout_ms) {
  SocketPathOccupant found;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path too long for a socket address is refused where the socket is made.
  if (path.empty() || path.size() >= sizeof address.sun_path) return found;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return found;
  // A blocking connect waits while the server's queue is full, at most this long.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == ENOENT) return found;
    found.kind = SocketPathOccupant::Kind::kOther;
    found.description = error == ECONNREFUSED
                            ? std::string("a file no server listens on")
                            : std::string("a file that could not be reached (") + strerror(error) + ")";
    return found;
  }
  const bool known = platform::query_peer_credentials(fd, found.server) && found.server.valid;
  ::close(fd);
  if (known && same_kind(found.server)) {
    found.kind = SocketPathOccupant::Kind::kSameKind;
    return found;
  }
  found.kind = SocketPathOccupant::Kind::kOther;
  found.description =
      known ? "a server of uid " + std::to_string(found.server.uid) + " (pid " + std::to_string(found.server.pid) + ")"
            : std::string("a server of an unknown user");
  return found;
}

bool IsServiceServer(const platform::PeerCredentials& server) { return server.valid && server.uid == 0; }

bool IsAgentServer(const platform::PeerCredentials& server) { return platform::is_local_admin(server); }

}  // namespace quorv
