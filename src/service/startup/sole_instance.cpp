/*
 * Tells what holds a socket path. The file is opened without following links, and only a socket
 * owned by a trusted uid is connected to, through /proc, so the connection reaches that same
 * inode. A server whose peer credentials also pass `trusted` is kSameKind. A root-owned socket
 * that refuses the connect for permissions is kRootsBarred. Anything else is kOther with a
 * description, and IsServiceUser and IsAgentUser are the trust tests callers pass.
 */
#include "service/startup/sole_instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/path_aside.h"
#include "platform/local_admin.h"

namespace quorv {

namespace {

// Connects to the socket file open as `file` (O_PATH) through /proc: the
// path is resolved to that file's inode, whatever the name now holds.
SocketPathOccupant AskServer(int file, uid_t owner, const std::function<bool(uid_t)>& trusted, int timeout_ms) {
  SocketPathOccupant found;
  found.kind = SocketPathOccupant::Kind::kOther;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", file);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    found.description = std::string("a socket file that could not be reached (") + strerror(errno) + ")";
    return found;
  }
  // A blocking connect waits while the server's queue is full, at most this long.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    // A root-owned socket refusing the connect for permissions is one a non-root caller may
    // neither use nor remove.
    if (owner == 0 && (error == EACCES || error == EPERM)) found.kind = SocketPathOccupant::Kind::kRootsBarred;
    found.description = error == ECONNREFUSED
                            ? std::string("a file no server listens on")
                            : std::string("a file that could not be reached (") + strerror(error) + ")";
    return found;
  }
  const bool known = platform::query_peer_credentials(fd, found.server) && found.server.valid;
  ::close(fd);
  // The file's owner already passed `trusted`; the listening process's uid must pass it too.
  if (known && trusted(found.server.uid)) {
    found.kind = SocketPathOccupant::Kind::kSameKind;
    return found;
  }
  found.description =
      known ? "a server of uid " + std::to_string(found.server.uid) + " (pid " + std::to_string(found.server.pid) + ")"
            : std::string("a server of an unknown user");
  return found;
}

}  // namespace

SocketPathOccupant FindSocketPathOccupant(const std::string& path, const std::function<bool(uid_t)>& trusted,
                                          int timeout_ms) {
  SocketPathOccupant found;
  // O_PATH with O_NOFOLLOW opens a link itself, never what it points to.
  const int file = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) {
    // No file at all leaves the result default-constructed, with no description.
    if (errno == ENOENT) return found;
    found.kind = SocketPathOccupant::Kind::kOther;
    found.description = std::string("a file that could not be reached (") + strerror(errno) + ")";
    return found;
  }
  struct stat st;
  if (::fstat(file, &st) != 0) {
    found.kind = SocketPathOccupant::Kind::kOther;
    found.description = std::string("a file that could not be reached (") + strerror(errno) + ")";
  } else if (!S_ISSOCK(st.st_mode) || !trusted(st.st_uid)) {
    found.kind = SocketPathOccupant::Kind::kOther;
    found.description = DescribeFile(st);
  } else {
    // `file` stays open through AskServer, so its /proc/self/fd name is valid for the connect.
    found = AskServer(file, st.st_uid, trusted, timeout_ms);
  }
  ::close(file);
  return found;
}

bool IsServiceUser(uid_t uid) { return uid == 0; }

bool IsAgentUser(uid_t uid) { return platform::is_local_admin(uid); }

}  // namespace quorv
