// Creating a directory with its missing parents, in code (no shell).
#pragma once

#include <sys/types.h>

#include <string>

// Creates `path` and every missing parent with `mode`; true when the directory
// exists afterwards. An empty path is the current directory.
bool make_dirs(const std::string& path, mode_t mode = 0755);
