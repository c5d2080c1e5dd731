#include "core/socket/socket_path.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/base/file_log.h"
#include "core/base/random_bytes.h"

namespace quorv {

namespace {

// Fresh names tried for a directory before giving up: a clash on a random
// name means someone made that very name, which a guess almost never does.
constexpr int kAsideNameAttempts = 8;
// File systems mounted one over another at the path that are detached before
// giving up.
constexpr int kMountLayers = 4;

bool ClearOnce(const std::string& path, int& error, std::string* moved_to,
               const std::function<std::string(const std::string&)>& aside_name) {
  if (moved_to != nullptr) moved_to->clear();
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
    return false;
  }
  // A directory may hold anything of anyone's: it is moved, not emptied.
  for (int attempt = 0; attempt < kAsideNameAttempts; ++attempt) {
    const std::string aside = aside_name(path);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[zksocket] %s held a directory of uid %ld: moved aside to %s",
                                  path.c_str(), static_cast<long>(st.st_uid), aside.c_str());
      if (moved_to != nullptr) *moved_to = aside;
      return true;
    }
    if (errno == ENOENT) return true;  // gone meanwhile
    if (errno != EEXIST) break;
  }
  error = errno;
  return false;
}

}  // namespace

std::string AsideName(const std::string& path) {
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".moved-%08x", static_cast<uint32_t>(random_nonnegative_int()));
  return path + suffix;
}

bool ClearSocketPath(const std::string& path, int& error, std::string* moved_to,
                     const std::function<std::string(const std::string&)>& aside_name) {
  for (int layer = 0;; ++layer) {
    if (ClearOnce(path, error, moved_to, aside_name)) return true;
    // A file system a user mounted on a directory of theirs at the path
    // (FUSE needs no privilege) makes the directory busy, or unreadable to
    // root. Only root may detach it; a link at the path is not followed to
    // a mount elsewhere.
    if ((error != EBUSY && error != EACCES) || layer == kMountLayers ||
        ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
      return false;
    }
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[zksocket] %s had a file system mounted on it: detached",
                                path.c_str());
  }
}

}  // namespace quorv
