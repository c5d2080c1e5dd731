/*
 * Walks the path one prefix at a time, calling mkdir on each and treating an existing entry as
 * success. A final stat then checks that the whole path is a directory.
 */
#include "core/base/make_dirs.h"

#include <errno.h>
#include <sys/stat.h>

static bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return true;
  // Starting at 1 skips the leading '/' of an absolute path: "/a/b" tries "/a" and then "/a/b".
  for (size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  // EEXIST is also returned for a regular file at the path, so only this check catches that case.
  return is_dir(path);
}
