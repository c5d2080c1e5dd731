// Moving what is at a path out of the way, where another local user may have
// put it (a socket's path in the sticky /tmp, the log's folder under a
// /var/log a group may write): renamed whole to a fresh name beside the path,
// a link itself and never what it points to, never over what already has
// that name; nothing at the path is opened or followed. And what such a
// thing is, in the words a message names it with.
// Stateless: any thread may call these.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace quorv {

// `path` + ".moved-" + 8 random hex digits: a name another local user
// cannot make beforehand.
std::string AsideName(const std::string& path);

// Renames whatever is at `path` to a name from `aside_name` (asked again, a
// few times, while the name it gave is taken). True with the new name in
// `aside`; false with errno's value in `error` (ENOENT: nothing there by
// then; EPERM: another user's entry in a sticky folder, for a caller that is
// not root; EBUSY: a file system is mounted on it).
bool MoveAside(const std::string& path, std::string& aside, int& error,
               const std::function<std::string(const std::string&)>& aside_name = AsideName);

// "a directory of uid 65534", "a symbolic link of uid 0", ...
std::string DescribeFile(const struct stat& st);

}  // namespace quorv
