#include "core/socket/socket_path.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/base/file_log.h"

namespace quorv {

namespace {

// Fresh names tried for the socket's own bind beside the path.
constexpr int kAsideNameAttempts = 8;
// Looks at the path while what is there keeps changing kind between the look
// and its removal (a file unlinked that is a directory by then); past them
// the caller binds beside the path and swaps the socket in, which takes
// anything of any kind.
constexpr int kLooks = 4;
// File systems detached at the path in one clearing or bind, however many
// are mounted one over another there: only a bound against an endless loop
// while someone keeps mounting. A user may stack as many as the mount helper
// lets them (FUSE's mount_max, 1,000 by default, which an admin may raise);
// no mount namespace holds more than fs.mount-max mounts at all, 100,000 by
// default, so a stack that size still goes whole.
constexpr int kMountLayers = 100000;
// Rounds of clearing the path and binding there before the socket is bound
// beside it and swapped in.
constexpr int kDirectRounds = 2;
// Rounds of moving a socket into place while the path keeps changing.
constexpr int kMoveRounds = 8;

// A file system a user mounted on a directory of theirs at the path (FUSE
// needs no privilege) makes the directory busy, or unreadable to root. Only
// root may detach it; a link at the path is not followed to a mount elsewhere.
// Detaches the one on top, then the one under it, until none is left there
// or `budget` detaches are spent; answers how many went and says so in one
// line, however many they were.
int DetachMounts(const std::string& path, int& budget) {
  int detached = 0;
  while (budget > 0 && ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
    ++detached;
    --budget;
  }
  if (detached == 1) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[zksocket] %s had a file system mounted on it: detached",
                                path.c_str());
  } else if (detached > 1) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING,
                                "[zksocket] %s had %d file systems mounted on it, one over another: detached",
                                path.c_str(), detached);
  }
  return detached;
}

// Logs a directory found at `path` and now at `aside`.
void LogMovedAside(const std::string& path, const std::string& aside, uid_t owner) {
  flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[zksocket] %s held a directory of uid %ld: moved aside to %s",
                              path.c_str(), static_cast<long>(owner), aside.c_str());
}

bool UnixAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool ClearOnce(const std::string& path, int& error, std::string* moved_to,
               const std::function<std::string(const std::string&)>& aside_name) {
  if (moved_to != nullptr) moved_to->clear();
  for (int look = 0; look < kLooks; ++look) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;
      error = errno;
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      // unlink never follows a link; what it points to stays as it is.
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
      error = errno;
      if (error == EISDIR) continue;  // a directory by now: looked at again
      return false;
    }
    // A directory may hold anything of anyone's: it is moved, not emptied.
    // The rename moves whatever is there by then, of any kind.
    std::string aside;
    if (MoveAside(path, aside, error, aside_name)) {
      struct stat moved;
      if (::lstat(aside.c_str(), &moved) == 0 && !S_ISDIR(moved.st_mode)) {
        // No directory by the time it moved: nothing to keep.
        ::unlink(aside.c_str());
      } else {
        LogMovedAside(path, aside, st.st_uid);
        if (moved_to != nullptr) *moved_to = aside;
      }
      return true;
    }
    return error == ENOENT;  // gone meanwhile
  }
  return false;  // `error` holds the last change of kind's
}

}  // namespace

bool ClearSocketPath(const std::string& path, int& error, std::string* moved_to,
                     const std::function<std::string(const std::string&)>& aside_name) {
  int budget = kMountLayers;
  for (;;) {
    if (ClearOnce(path, error, moved_to, aside_name)) return true;
    if ((error != EBUSY && error != EACCES) || DetachMounts(path, budget) == 0) return false;
  }
}

bool BindSocketAtPath(int fd, const std::string& path, int& error,
                      const std::function<std::string(const std::string&)>& aside_name) {
  sockaddr_un address;
  socklen_t length;
  if (!UnixAddress(path, address, length)) {
    error = ENAMETOOLONG;
    return false;
  }
  // Cleared and bound at the path itself, which is the name the socket then
  // shows (ss, /proc/net/unix), while nothing comes back in between.
  for (int round = 0; round < kDirectRounds; ++round) {
    if (!ClearSocketPath(path, error, nullptr, aside_name)) break;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return true;
    error = errno;
    if (error != EADDRINUSE) return false;
  }
  // Something keeps coming back, or could not be cleared (it changed kind
  // while it went, or cannot go at all): bound at a fresh name beside the
  // path (bind never replaces a file), then moved into place in one step,
  // which nothing put at the path in between can stop. What truly cannot go
  // (another user's file, for a caller that is not root) stops the move too.
  std::string fresh;
  for (int attempt = 1;; ++attempt) {
    fresh = AsideName(path);
    if (!UnixAddress(fresh, address, length)) return false;  // no room for the longer name
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) break;
    if (errno != EADDRINUSE || attempt == kAsideNameAttempts) {
      error = errno;
      return false;
    }
  }
  int budget = kMountLayers;
  for (int round = 0; round < kMoveRounds;) {
    // Swapped with whatever is at the path, of any kind: the socket is there
    // and what was there is at the fresh name.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat st;
      if (::lstat(fresh.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        LogMovedAside(path, fresh, st.st_uid);
      } else {
        ::unlink(fresh.c_str());
      }
      return true;
    }
    error = errno;
    if (error == ENOENT) {  // nothing at the path
      if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
      error = errno;
      if (error == EEXIST) {
        ++round;
        continue;
      }
    } else if (error == EINVAL) {
      // No exchange on this file system: a rename replaces anything but a
      // directory, which goes aside first.
      if (::rename(fresh.c_str(), path.c_str()) == 0) return true;
      error = errno;
      if ((error == EISDIR || error == ENOTEMPTY || error == EEXIST) &&
          ClearSocketPath(path, error, nullptr, aside_name)) {
        ++round;
        continue;
      }
    } else if (error == EBUSY && DetachMounts(path, budget) > 0) {
      // Mounted on: every layer goes, and the move is tried again without
      // spending a round (the budget bounds the detaches).
      continue;
    }
    break;
  }
  ::unlink(fresh.c_str());
  return false;
}

}  // namespace quorv
