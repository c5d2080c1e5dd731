// The file plugin's listing: records of 80 bytes plus five UTF-16 strings,
// each describing one file-system entry, and the listing of one path
// (a directory's entries behind a record for the directory itself, or one
// record for a single file).
// Reads the file system by full path and directory descriptors only, never
// through the working directory, so several streams may list at once.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>

namespace quorv {

// Seconds since 1970 as a Windows FILETIME (whole seconds only); times before
// 1601 give 0.
uint64_t FileTimeFromUnix(int64_t seconds);

struct FileListRecord {
  uint32_t entry_count = 0;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint64_t change_time = 0;  // FILETIMEs
  uint64_t write_time = 0;
  uint64_t access_time = 0;
  bool single_file = false;
  std::array<std::string, 5> strings;  // file-system bytes, encoded when appended

  // The record's status fields from `st` (times included).
  void SetStatus(const struct stat& st, uint32_t attrs);
  // Appends the record in its wire form.
  void AppendTo(std::string& out) const;
};

// The part of a name after its last "."; `none` when there is no "." or
// nothing follows it.
std::string Extension(const std::string& name, const std::string& none);

// Every record of the listing of `path` (already formatted and resolved),
// back to back; empty when the path cannot be read. `drives` is the path the
// peer calls "#drives": its first record names it so.
std::string ListPath(const std::string& path, const std::string& drives);

}  // namespace quorv
