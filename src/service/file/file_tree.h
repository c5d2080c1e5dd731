// Removing and moving file-system trees for the file plugin, through system
// calls on directory descriptors only: no shell, no change of the working
// directory, and symbolic links are never followed inside a tree (a link is
// removed or copied as the link itself; what it points at stays untouched).
// Free functions; any thread, no shared state.
#pragma once

#include <string>

namespace quorv {

// Removes `path`: a file or link is unlinked, a directory with everything
// below it on its own device (a file system mounted inside the tree is left
// whole, with its mount point: EXDEV). A path that does not exist is no
// error. The root directory is refused (EPERM). On failure answers false
// with errno of the first step that failed (the rest is still removed).
bool RemovePath(const std::string& path);

// Moves `source` to `destination`. An existing destination directory (links
// followed) receives the source inside it, under its last name component;
// an existing file there is replaced. Across file systems the source is
// copied (mode and times kept, links as links) and removed only after the
// copy succeeded; a failed copy leaves no partial destination behind.
// False with errno on failure.
bool MovePath(const std::string& source, const std::string& destination);

// `name` inside `directory`: joined by one "/" unless `directory` ends in one.
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace quorv
