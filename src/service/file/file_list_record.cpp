/*
 * Builds the listing the file plugin sends. ListPath opens the path as a directory and, when that
 * works, emits a record for the directory itself, carrying an entry count known only after reading
 * every entry, followed by one record per entry; otherwise it emits one single-file record, or
 * nothing. Each FileListRecord takes its status fields from stat through SetStatus, and AppendTo
 * writes it as a fixed little-endian part followed by the UTF-16 strings it points to. The small
 * helpers split paths at the last slash and turn Unix seconds into FILETIME ticks.
 */
#include "service/file/file_list_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/base/file_log.h"
#include "service/file/path_codec.h"
#include "service/wire_constants.h"

namespace quorv {
namespace {

// Low byte first: 0x1234 is appended as 0x34 then 0x12; Put32 and Put64 keep the same order.
void Put16(std::string& out, uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out.append(b, 2);
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Every "/" becomes "\": "/home/a" gives "\home\a", which callers then prefix with "//".
std::string Backslashed(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Up to and including the last "/"; empty without one.
std::string DirectoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
// The text after the last "/", or the whole path without one: "/home/a/b.txt" gives "b.txt",
// "/home/a/" gives "".
std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// closedir also closes the descriptor that fdopendir took over.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Moves the Unix epoch to the FILETIME epoch in whole seconds, then scales to ticks; seconds 0
// gives epoch_seconds times the tick rate, and any time before the FILETIME epoch is clamped to 0
// instead of wrapping in the unsigned result.
uint64_t FileTimeFromUnix(int64_t seconds) {
  const int64_t epoch_seconds = static_cast<int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
  if (seconds < -epoch_seconds) return 0;
  return static_cast<uint64_t>(seconds + epoch_seconds) * kFileTimeTicksPerSecond;
}

void FileListRecord::SetStatus(const struct stat& st, uint32_t attrs) {
  attributes = attrs;
  size = static_cast<uint64_t>(st.st_size);
  change_time = FileTimeFromUnix(st.st_ctime);
  write_time = FileTimeFromUnix(st.st_mtime);
  access_time = FileTimeFromUnix(st.st_atime);
}

// The fixed part holds counts, attributes, size, three times, one offset/size pair per string and
// three trailing words; the string bytes follow in the same order as the pairs.
void FileListRecord::AppendTo(std::string& out) const {
  std::array<std::u16string, kFileRecordStrings> wire;
  for (int i = 0; i < kFileRecordStrings; ++i) wire[i] = WireFromPath(strings[i]);
  Put32(out, kFileRecordFixedSize);
  Put32(out, entry_count);
  Put32(out, 0);
  Put32(out, attributes);
  Put64(out, size);
  Put64(out, change_time);
  Put64(out, write_time);
  Put64(out, access_time);
  // The offsets are 16-bit: a string that would end past 64 KiB is sent
  // empty rather than with an offset that wraps (names are at most 255
  // bytes; only very long paths come near).
  uint32_t offset = kFileRecordFixedSize;
  std::array<uint32_t, kFileRecordStrings> sizes{};
  for (int i = 0; i < kFileRecordStrings; ++i) {
    // A non-empty string takes its UTF-16 units plus a terminator: "abc" is 3 units, 2*(3+1) = 8
    // bytes; an empty string takes 0 bytes and gets no terminator.
    const uint32_t bytes = wire[i].empty() ? 0 : static_cast<uint32_t>(2 * (wire[i].size() + 1));
    // A string that would pass 0xFFFF keeps the current offset but gets size 0, and the offset
    // does not advance, so the strings after it can still fit.
    sizes[i] = offset + bytes > 0xFFFF ? 0 : bytes;
    Put16(out, static_cast<uint16_t>(offset));
    Put16(out, static_cast<uint16_t>(sizes[i]));
    offset += sizes[i];
  }
  Put32(out, single_file ? 1 : 0);
  Put32(out, 0);
  Put32(out, 0);
  for (int i = 0; i < kFileRecordStrings; ++i) {
    // Skipping size-0 strings keeps the payload in step with the offsets written above.
    if (sizes[i] == 0) continue;
    for (char16_t u : wire[i]) Put16(out, u);
    Put16(out, 0);
  }
}

// "a.tar.gz" gives "gz", "notes." gives `none`, ".bashrc" gives "bashrc".
std::string Extension(const std::string& name, const std::string& none) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return none;
  return name.substr(dot + 1);
}

std::string ListPath(const std::string& path, const std::string& drives) {
  std::string out;
  // O_DIRECTORY makes open fail for anything but a directory, which leads to the single-file
  // branch below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    // On success fdopendir owns fd, so closedir releases it on every later return; only when
    // fdopendir fails is fd closed by hand.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return out;
    }
    FileListRecord self;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return out;
    self.SetStatus(st, kFileAttrDirectory);
    const bool is_drives = path == drives;
    self.strings = {is_drives ? std::string("#drives") : path, is_drives ? std::string() : DirectoryPart(path),
                    LastComponent(path), Extension(path, ""), path};

    // Entries are collected separately because the directory's own record, which carries their
    // count, must come first.
    std::string entries;
    uint32_t count = 0;
    const std::string listed = "//" + Backslashed(path);
    errno = 0;
    while (dirent* entry = ::readdir(dir.get())) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      struct stat est {};
      // AT_SYMLINK_NOFOLLOW describes a link itself, so a link to a directory is listed with
      // kFileAttrOther; an entry that cannot be stat'ed is logged, skipped and not counted.
      if (::fstatat(fd, name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
        std::fprintf(stderr, "lstat: %s\n", std::strerror(errno));
        continue;
      }
      FileListRecord record;
      record.SetStatus(est, S_ISDIR(est.st_mode) ? kFileAttrDirectory : kFileAttrOther);
      record.strings = {"//" + Backslashed(path + "/" + name), listed, name, Extension(name, "unknown"), name};
      record.AppendTo(entries);
      ++count;
    }
    self.entry_count = count;
    self.AppendTo(out);
    out += entries;
    return out;
  }
  struct stat st {};
  // A directory that cannot be opened is not a file: no record.
  if (::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) return out;
  // Only attributes and size are set, so the three times stay 0; the stat above follows symlinks.
  FileListRecord single;
  single.attributes = kFileAttrSingleFile;
  single.size = static_cast<uint64_t>(st.st_size);
  single.single_file = true;
  const std::string name = LastComponent(path);
  single.strings = {"//" + Backslashed(path), "//" + Backslashed(DirectoryPart(path)), name, Extension(name, "unknown"),
                    path};
  single.AppendTo(out);
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "path %s is a file, not a directory, file size=%d", path.c_str(),
                              static_cast<int>(st.st_size));
  return out;
}

}  // namespace quorv
