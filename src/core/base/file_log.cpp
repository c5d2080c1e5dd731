#include "core/base/file_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <SimpleIni.h>

#include "core/base/immortal.h"
#include "core/base/make_dirs.h"
#include "core/base/path_aside.h"

namespace {

const char kDefaultConfigPath[] = "/etc/zkremote.ini";
const char kConfigPathVariable[] = "QUORV_LOGGER_CONFIG";
// Tries at making the log file while other writers of the same name make
// theirs at that moment.
constexpr int kOpenAttempts = 4;

// Appends `text` with its control bytes (tab aside) written as \r, \n or
// \xNN: messages carry peer text, whose line breaks would otherwise forge or
// split log lines. A line feed at the very end is the caller's line end and
// stays as it is.
void append_escaped(std::string& line, const char* text, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  const bool line_end = length > 0 && text[length - 1] == '\n';
  if (line_end) --length;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) {
      line += static_cast<char>(c);
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0xf];
    }
  }
  if (line_end) line += '\n';
}

// Tries at having a folder of the log's own while another user keeps putting
// something of theirs at its path, each moved aside in turn.
constexpr int kFolderAttempts = 8;

// Whether `name` in the folder open as `dir` is there, of any kind (a link
// is not followed).
bool file_exists(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whose folder the log may be written in: root's, or this process's user's.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Whether the folder `st` describes is one the log may be made in.
bool usable_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string trusted_owners() {
  const uid_t me = ::geteuid();
  return me == 0 ? std::string("root's") : "root's or uid " + std::to_string(me) + "'s";
}

// `directory` as a path to open: "." for the empty text, without the slashes
// at its end (which would have a link there followed).
std::string folder_path(const std::string& directory) {
  std::string folder = directory.empty() ? "." : directory;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// A line as write_log writes it: time, tag, message, line feed.
std::string format_line(int level, const char* message, size_t length) {
  std::string line;
  line.reserve(128);
  time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local)) {
    char stamp[32];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S\t", &local);
    line.append(stamp, n);
  }
  line += filelog::tag(level);
  append_escaped(line, message, length);
  line += '\n';
  return line;
}

// The numbers n of the files <prefix><n> in the folder open as `folder`,
// ascending.
std::vector<unsigned> rotated_numbers(int folder, const std::string& prefix) {
  std::vector<unsigned> numbers;
  const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return numbers;
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    ::close(listed);
    return numbers;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 9 || digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    numbers.push_back(static_cast<unsigned>(std::stoul(digits)));
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// Deletes the moved-aside file `name` of the folder open as `folder` unless a
// writer still writes it.
// Every writer holds an exclusive lock on its open file until it closes it,
// and the lock goes with the open file when another writer renames it (the
// service and the screen agent both write <name>.log, and the one started
// second moves the other's live file aside). Only who can open a file can
// lock it: in root's log directory, with files of mode 0600, no stranger can
// keep files from being deleted. A file that cannot be opened here is left
// alone, since whether it is written cannot be told.
void remove_unless_written(int folder, const std::string& name) {
  // O_NONBLOCK: something other than a file under that name must not stall
  // the logger.
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) ::unlinkat(folder, name.c_str(), 0);
  ::close(fd);
}

}  // namespace

filelog::filelog() : m_bufferLock("filelog buffers"), m_fileLock("filelog file") {}

filelog::~filelog() { close(); }

std::string filelog::tag(int level) {
  switch (level) {
    case LOG_LEVEL_INFO:
      return "- Info  -\t";
    case LOG_LEVEL_WARNING:
      return "+Warning+\t";
    case LOG_LEVEL_ERROR:
      return "* Error *\t";
    case LOG_LEVEL_DEBUG:
      return "= Debug =\t";
    default: {
      char text[16];
      snprintf(text, sizeof text, "x%08x\t", static_cast<unsigned>(level));
      return text;
    }
  }
}

bool filelog::write_log(int level, const char* format, ...) {
  if ((level & m_mask.load(std::memory_order_relaxed)) == 0) return true;
  char message[kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  int n = format ? vsnprintf(message, sizeof message, format, args) : 0;
  va_end(args);
  const size_t length = n > 0 ? std::min(static_cast<size_t>(n), kMaxMessage) : 0;
  append_line(format_line(level, message, length));
  return flush();
}

void filelog::append_line(const std::string& line) {
  std::lock_guard<CMutexLock> g(m_bufferLock);
  std::string& pending = m_buffers[1 - m_index];
  if (pending.size() + line.size() < m_nBufferLimit) pending += line;
}

// Writes pending buffers until both are empty, no file is open or the writer
// has failed twice in a row.
bool filelog::flush() {
  for (;;) {
    std::lock_guard<CMutexLock> file(m_fileLock);
    if (m_nFailures > 1) return true;
    if (!m_file) return false;
    int index;
    {
      std::lock_guard<CMutexLock> g(m_bufferLock);
      if (m_buffers[m_index].empty()) m_index = 1 - m_index;
      index = m_index;
    }
    std::string& data = m_buffers[index];
    if (data.empty()) return true;
    // A write counts only when the bytes reached the file: a failure that
    // shows up at the flush is a failed write too.
    bool ok = fwrite(data.data(), 1, data.size(), m_file) == data.size();
    ok = (fflush(m_file) == 0) && ok;
    if (ok) {
      m_nFailures = 0;
      m_nWritten += static_cast<uint32_t>(data.size());
      data.clear();
      if (m_nWritten >= m_nSizeLimit) reopen_locked();
      std::lock_guard<CMutexLock> g(m_bufferLock);
      m_index = 1 - index;
    } else {
      ++m_nFailures;
      reopen_locked();
    }
  }
}

bool filelog::open(const char* name) {
  std::lock_guard<CMutexLock> g(m_fileLock);
  if (m_file) return false;
  return open_locked(name ? name : "");
}

bool filelog::open_stream(int fd) {
  std::lock_guard<CMutexLock> g(m_fileLock);
  if (m_file) return false;
  m_file = fdopen(fd, "wb");
  m_nSizeLimit = UINT32_MAX;  // a size rotation would look for a file
  return m_file != nullptr;
}

int filelog::open_folder_locked(const std::string& folder, std::vector<std::string>& moved) {
  for (int attempt = 1;; ++attempt) {
    // O_NOFOLLOW: a link there is looked at as itself, never followed to a
    // folder of someone's choosing.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0) {
      if (::fstat(fd, &st) != 0) {
        m_openFailure = folder + ": " + strerror(errno);
        ::close(fd);
        return -1;
      }
      // What the checks saw is what the file is made in: the folder open.
      if (usable_folder(st)) return fd;
      ::close(fd);
    } else if (errno == ENOENT) {
      // Made with its missing parents, then looked at again: something that
      // took the path meanwhile (EEXIST, a dangling link) is met there.
      const bool made = make_dirs(folder);
      const int error = made ? ENOENT : errno;
      if ((!made && error != EEXIST && error != ENOENT) || attempt == kFolderAttempts) {
        m_openFailure = folder + ": " + strerror(error);
        return -1;
      }
      continue;
    } else if (errno != ELOOP && errno != ENOTDIR) {
      m_openFailure = folder + ": " + strerror(errno);
      return -1;
    } else if (::lstat(folder.c_str(), &st) != 0) {
      // Gone meanwhile: made on the next look.
      const int error = errno;
      m_openFailure = folder + ": " + strerror(error);
      if (error != ENOENT || attempt == kFolderAttempts) return -1;
      continue;
    }
    std::string what = folder + " is " + quorv::DescribeFile(st);
    if (S_ISDIR(st.st_mode)) {
      char mode[24];
      snprintf(mode, sizeof mode, " with mode %04o", static_cast<unsigned>(st.st_mode & 07777));
      what += mode;
    }
    what += ", not a folder of " + trusted_owners() + " that no one else may write";
    // Root's own, or this user's, is what someone entitled to chose (a
    // shared /tmp, a link an admin made): never taken away.
    if (trusted_owner(st.st_uid)) {
      m_openFailure = what;
      return -1;
    }
    if (attempt == kFolderAttempts) {
      m_openFailure = what + ", and another took its place each time it was moved aside";
      return -1;
    }
    std::string aside;
    int error = 0;
    before_move_aside(folder);
    if (quorv::MoveAside(folder, aside, error)) {
      struct stat went;
      if (::lstat(aside.c_str(), &went) == 0 && usable_folder(went)) {
        // The other writer of the name (the service, the agent) moved the
        // same stranger's folder first and made its own, which this rename
        // took: put back, unless something took the path again meanwhile.
        ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE);
        continue;
      }
      moved.push_back(what + ": moved aside to " + aside);
    } else if (error != ENOENT) {
      m_openFailure = what + ", and it could not be moved aside (" + strerror(error) + ")";
      return -1;
    }
    // Made at once: the sooner it is there, the fewer rounds another's
    // remaking it wins.
    make_dirs(folder);
  }
}

bool filelog::open_locked(const std::string& name) {
  m_nWritten = 0;
  m_openFailure.clear();
  m_name = name;
  std::vector<std::string> moved;
  const int folder = open_folder_locked(folder_path(m_directory), moved);
  if (folder < 0) return false;
  const std::string file = m_name + ".log";
  const std::string path = m_directory + "/" + file;
  // The service and the screen agent may open the same name at the same
  // moment: the file is made, never opened as it is, so that each writes a
  // file of its own; one that another writer made in between is moved aside
  // in turn, a few times at most.
  int fd = -1;
  for (int attempt = 1; fd < 0; ++attempt) {
    if (file_exists(folder, file)) {
      // The file moved aside takes the number after the highest in use, so
      // numbers keep their order once the oldest files are gone; then only
      // the newest m_nKeepRotated files stay.
      std::vector<unsigned> numbers = rotated_numbers(folder, file + ".");
      const unsigned next = numbers.empty() ? 1 : numbers.back() + 1;
      before_move_aside(path);
      // Never truncate a file that could not be moved aside; one the other
      // writer moved aside first is gone from the path already.
      if (::renameat(folder, file.c_str(), folder, (file + "." + std::to_string(next)).c_str()) == 0) {
        numbers.push_back(next);
      } else if (errno != ENOENT) {
        m_openFailure = std::string("the file there could not be moved aside (") + strerror(errno) + ")";
        ::close(folder);
        return false;
      }
      const size_t keep = m_nKeepRotated.load();
      for (size_t i = 0; i + keep < numbers.size(); ++i) {
        remove_unless_written(folder, file + "." + std::to_string(numbers[i]));
      }
    }
    // The log holds account names and access codes: owner only.
    fd = ::openat(folder, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == kOpenAttempts)) {
      m_openFailure = strerror(errno);
      ::close(folder);
      return false;
    }
  }
  ::close(folder);
  // Held until close_locked: the pruning of another writer of the same name
  // skips the file while this one writes it, wherever it was moved. Without
  // the lock (a file system that has none) the log is still written.
  ::flock(fd, LOCK_EX | LOCK_NB);
  m_file = fdopen(fd, "w+b");
  if (m_file == nullptr) {
    m_openFailure = strerror(errno);
    ::close(fd);
    return false;
  }
  // Said in the log itself, ahead of the lines still to come.
  for (const std::string& line : moved) {
    const std::string message = "[log] " + line;
    if (LOG_LEVEL_WARNING & m_mask.load(std::memory_order_relaxed)) {
      append_line(format_line(LOG_LEVEL_WARNING, message.c_str(), message.size()));
    }
  }
  return true;
}

void filelog::reopen_locked() {
  close_locked();
  // No caller hears of a reopen: a failed one is said where the process was
  // started.
  if (!open_locked(m_name)) {
    std::fprintf(stderr, "%s: cannot open the log %s/%s.log again: %s; no further lines are written\n",
                 program_invocation_short_name, m_directory.c_str(), m_name.c_str(), m_openFailure.c_str());
  }
}

bool filelog::close() {
  std::lock_guard<CMutexLock> g(m_fileLock);
  close_locked();
  return true;
}

void filelog::close_locked() {
  // Closing drops the lock: the file this writer leaves (a rotated one)
  // becomes prunable.
  if (m_file) fclose(m_file);
  m_file = nullptr;
}

void filelog::set_directory(const std::string& directory) {
  std::lock_guard<CMutexLock> g(m_fileLock);
  m_directory = directory;
}

void filelog::set_mask(int mask) { m_mask = mask; }

void filelog::set_size_limit(uint32_t bytes) { m_nSizeLimit = bytes; }

void filelog::set_keep_rotated(uint32_t files) { m_nKeepRotated = files; }

uint32_t filelog::keep_rotated() const { return m_nKeepRotated; }

std::string filelog::open_failure() const {
  std::lock_guard<CMutexLock> g(m_fileLock);
  return m_openFailure;
}

std::string filelog::file_path() const {
  std::lock_guard<CMutexLock> g(m_fileLock);
  return m_directory + "/" + m_name + ".log";
}

std::string filelog::directory() const {
  std::lock_guard<CMutexLock> g(m_fileLock);
  return m_directory;
}

int filelog::mask() const { return m_mask; }

uint32_t filelog::size_limit() const { return m_nSizeLimit; }

namespace {

// The process logger: constructed before other static objects, so that their
// constructors may log, and never destroyed, since a thread the process does
// not stop may log while exit runs the destructors (a destroyed logger would
// be written through after its buffers were freed).
quorv::Immortal<flogger> g_logger __attribute__((init_priority(101)));

// At exit, after the other static objects' destructors (built first,
// destroyed last): writes the lines still waiting. The file stays open for
// the threads that still log.
struct FlushAtExit {
  ~FlushAtExit() { g_logger.value.flush(); }
} g_flushAtExit __attribute__((init_priority(101)));

}  // namespace

flogger& flogger::s_logger = g_logger.value;

flogger::flogger() {
  const char* path = std::getenv(kConfigPathVariable);
  loadcfg(path && *path ? path : kDefaultConfigPath);
}

flogger::flogger(const char* config_path) { loadcfg(config_path); }

bool flogger::loadcfg(const char* path) {
  CSimpleIniA ini;  // section and key names compare without regard to case
  if (ini.LoadFile(path ? path : kDefaultConfigPath) < 0) return false;
  set_directory(ini.GetValue("LOGGER", "PATH", ""));
  set_mask(static_cast<int>(ini.GetLongValue("LOGGER", "MASK", -1)));
  set_size_limit(static_cast<uint32_t>(ini.GetLongValue("LOGGER", "MAXSIZE", 16)) << 20);
  const long keep = ini.GetLongValue("LOGGER", "KEEP", kDefaultKeepRotated);
  set_keep_rotated(keep >= 0 ? static_cast<uint32_t>(keep) : kDefaultKeepRotated);
  return true;
}

void flogger::loadcfg(const char* directory, unsigned long mask, unsigned long size_limit) {
  assert(directory && "lpstrPath");
  if (!directory) return;
  set_directory(directory);
  set_mask(static_cast<int>(mask));
  set_size_limit(static_cast<uint32_t>(size_limit));
}
