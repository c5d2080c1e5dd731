// Room for a Unix-domain socket's file at a path in a folder that other
// local users may write (/tmp): whatever sits there goes without being
// followed. A symbolic link or any other file is unlinked (a link itself,
// never what it points to); a directory is renamed aside to a fresh name
// beside it and never removed, as it may hold another user's files, and a
// warning names both paths. File systems mounted on a directory there (a
// user's FUSE mounts, one over another) are detached first, every one, when
// the caller is root. What changes kind between the look and its removal is
// looked at again. Nothing at the path is ever opened. BindSocketAtPath
// puts a socket there in one step.
// Stateless: any thread may call these.
#pragma once

#include <functional>
#include <string>

#include "core/base/path_aside.h"

namespace quorv {

// Takes away whatever is at `path`, as above. Answers true when nothing was
// there or it went (then `moved_to`, when given, receives where a directory
// went, or is cleared); false with errno's value in `error` when it could not
// go (EPERM: another user's file in a sticky folder, for a caller that is
// not root). A directory's new name comes from `aside_name`; the rename
// never replaces what has that name (a clash asks for another name, a few
// times).
bool ClearSocketPath(const std::string& path, int& error, std::string* moved_to = nullptr,
                     const std::function<std::string(const std::string&)>& aside_name = AsideName);

// Binds the Unix-domain stream socket `fd` at `path`, whatever is there:
// the path is cleared (ClearSocketPath) and the socket bound there; when
// something comes back in between, twice, or the clearing fails for any
// cause, the socket is bound at a fresh name beside the path (AsideName) and
// swapped into place in one step (RENAME_EXCHANGE), which nothing put at
// the path meanwhile can stop (the socket then shows that fresh name as its
// own in ss and /proc/net/unix).
// What the swap takes out of the path is unlinked, or, a directory, left at
// the fresh name with a warning naming both paths. False with errno's value
// in `error` when it cannot be bound or put in place (EPERM: another user's
// file in a sticky folder, for a caller that is not root; ENAMETOOLONG);
// a fresh name bound is then removed again. `aside_name` names a directory
// the clearing moves aside, as for ClearSocketPath; the socket's fresh name
// is always AsideName's.
bool BindSocketAtPath(int fd, const std::string& path, int& error,
                      const std::function<std::string(const std::string&)>& aside_name = AsideName);

}  // namespace quorv
