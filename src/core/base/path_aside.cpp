#include "core/base/path_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdint>

#include "core/base/random_bytes.h"

namespace quorv {

namespace {

// Fresh names tried: a clash on a random name means someone made that very
// name, which a guess almost never does.
constexpr int kAsideNameAttempts = 8;

}  // namespace

std::string AsideName(const std::string& path) {
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".moved-%08x", static_cast<uint32_t>(random_nonnegative_int()));
  return path + suffix;
}

bool MoveAside(const std::string& path, std::string& aside, int& error,
               const std::function<std::string(const std::string&)>& aside_name) {
  for (int attempt = 1;; ++attempt) {
    aside = aside_name(path);
    // Whatever is at the path by the time of the rename moves, of any kind.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
    error = errno;
    if (error != EEXIST || attempt == kAsideNameAttempts) return false;
  }
}

std::string DescribeFile(const struct stat& st) {
  const char* kind = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISDIR(st.st_mode)  ? "a directory"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISREG(st.st_mode)  ? "a regular file"
                     : S_ISSOCK(st.st_mode) ? "a socket file"
                                            : "a device file";
  return std::string(kind) + " of uid " + std::to_string(st.st_uid);
}

}  // namespace quorv
