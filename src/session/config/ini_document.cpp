// INI document on SimpleIni (case-insensitive, one value per key, no multi-line
// values, no UTF-8 conversion) and the crash-safe file replacement.
#include "session/config/ini_document.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

// Only the char flavour is used: bytes in, bytes out (quorv_core defines
// SI_NO_CONVERSION for every user; the default converter needs a source file
// Debian does not ship).
#if !defined(SI_NO_CONVERSION) && !defined(SI_CONVERT_ICU)
#define SI_NO_CONVERSION
#endif
#include <SimpleIni.h>

#include "core/base/file_log.h"

struct CIniDocument::Impl {
  // Not UTF-8 aware, no repeated keys, no multi-line values.
  CSimpleIniA ini{false, false, false};
  Impl() { ini.SetSpaces(false); }
};

CIniDocument::CIniDocument() : impl_(std::make_unique<Impl>()) {}
CIniDocument::~CIniDocument() = default;

namespace {

// Reads the whole file; errno tells why when it answers false.
bool ReadWholeFile(const std::string& path, std::string* data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  data->clear();
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    data->append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a save must replace: the target of a symbolic link at `path`, so
// that replacing the file does not replace the link.
std::string ResolveSaveTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  }
  return path;
}

// A lone CR (a CR that does not start a CR LF pair) comes only from another
// editor: our writer ends lines with LF. It is read as a line end.
// SimpleIni ends a line at a lone CR in some places and not in others, and a
// section line without "]" (which it means to skip) leaves the following keys
// in a section named after the rest of that line, which every save then
// grows: such lines are dropped before SimpleIni reads the text. True when a
// lone CR was found.
bool NormaliseLines(std::string* data) {
  bool lone_cr = false;
  std::string out;
  out.reserve(data->size());
  size_t start = 0;
  while (start < data->size()) {
    size_t end = data->find_first_of("\r\n", start);
    if (end == std::string::npos) end = data->size();
    size_t next = end;
    if (end < data->size()) {
      if ((*data)[end] == '\r' && end + 1 < data->size() && (*data)[end + 1] == '\n') {
        next = end + 2;
      } else {
        lone_cr = lone_cr || (*data)[end] == '\r';
        next = end + 1;
      }
    }
    const std::string line = data->substr(start, end - start);
    const size_t first = line.find_first_not_of(" \t");
    const bool broken_section = first != std::string::npos && line[first] == '[' && line.find(']') == std::string::npos;
    if (!broken_section) out += line;
    out += '\n';
    start = next;
  }
  data->swap(out);
  return lone_cr;
}

// Files whose lone CR has been reported since they were last saved; never
// destroyed: files are loaded from threads that run on while the process ends.
std::mutex g_reportedLock;  // guards g_reported
std::set<std::string>& g_reported = *new std::set<std::string>;

// Logs a lone CR once per file until a save writes the file clean.
void ReportLoneCarriageReturn(const std::string& path) {
  {
    std::lock_guard<std::mutex> hold(g_reportedLock);
    if (!g_reported.insert(path).second) return;
  }
  flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[config] %s holds a lone CR, read as a line end; the next save writes it clean",
                              path.c_str());
}

void ForgetReport(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_reportedLock);
  g_reported.erase(path);
}

}  // namespace

CIniDocument::LoadResult CIniDocument::Load(const std::string& path) {
  impl_->ini.Reset();
  std::string data;
  if (!ReadWholeFile(path, &data)) {
    return errno == ENOENT ? LoadResult::kMissing : LoadResult::kUnreadable;
  }
  // SimpleIni stops at a NUL byte: a save would drop whatever follows it.
  if (data.find('\0') != std::string::npos) return LoadResult::kUnreadable;
  if (NormaliseLines(&data)) ReportLoneCarriageReturn(path);
  if (impl_->ini.LoadData(data.data(), data.size()) < 0) {
    impl_->ini.Reset();
    return LoadResult::kUnreadable;
  }
  return LoadResult::kLoaded;
}

bool CIniDocument::GetValue(const std::string& section, const std::string& key, std::string* value) const {
  const char* found = impl_->ini.GetValue(section.c_str(), key.c_str(), nullptr);
  if (found == nullptr) return false;
  value->assign(found);
  return true;
}

void CIniDocument::SetValue(const std::string& section, const std::string& key, const char* value) {
  // SimpleIni copies every string it keeps.
  impl_->ini.SetValue(section.c_str(), value ? key.c_str() : nullptr, value);
}

std::string CIniDocument::Text() const {
  std::string text;
  impl_->ini.Save(text);
  return text;
}

bool CIniDocument::Save(const std::string& path) const {
  const std::string text = Text();
  const std::string target = ResolveSaveTarget(path);

  struct stat old_st;
  const bool replacing = ::stat(target.c_str(), &old_st) == 0;

  std::string temp = DirectoryOf(target) + "/." + BaseNameOf(target) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;

  bool ok = WriteAll(fd, text);
  if (ok && replacing) {
    // Keep, where the process may, the owner of the file; its mode is
    // narrowed to the owner's read and write at most, since the file holds
    // passwords (a 0644 file becomes 0600, a 0400 one stays 0400).
    if (old_st.st_uid != ::geteuid() || old_st.st_gid != ::getegid()) {
      (void)::fchown(fd, old_st.st_uid, old_st.st_gid);
    }
    ok = ::fchmod(fd, old_st.st_mode & 0600) == 0;
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  ForgetReport(path);
  // Make the rename itself durable; the new file is complete either way.
  int dir = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool IsSafeIniName(const std::string& name) {
  // A line starting with ";" or "#" is a comment: the entry would be lost.
  return !name.empty() && name[0] != ';' && name[0] != '#' && name.find_first_of("[]=\r\n") == std::string::npos;
}

bool IsSafeIniValue(const char* value) { return value == nullptr || std::strpbrk(value, "\r\n") == nullptr; }

bool IniValueReadsBackAsWritten(const char* value) {
  if (value == nullptr || *value == '\0') return true;
  const size_t n = std::strlen(value);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return IsSafeIniValue(value) && !blank(value[0]) && !blank(value[n - 1]);
}

std::string IniLowerCase(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}
