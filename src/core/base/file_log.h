// The process log: filelog, a levelled, size-limited, double-buffered log file,
// and flogger, the filelog that reads its own configuration file when built;
// flogger::s_logger is the process's one logger, which outlives every thread.
// write_log may be called from any thread: lines go to the pending buffer the
// writer is not writing, and the caller writes pending lines to the file
// before it returns (unless another thread holds the file lock and writes
// them). Lock order: m_fileLock, then briefly m_bufferLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/mutex_lock.h"

// Level bits.
enum : int { LOG_LEVEL_INFO = 1, LOG_LEVEL_WARNING = 2, LOG_LEVEL_ERROR = 4, LOG_LEVEL_DEBUG = 8 };

class filelog {
 public:
  static constexpr uint32_t kDefaultSizeLimit = 16u << 20;  // bytes of one file
  static constexpr uint32_t kBufferLimit = 1u << 20;        // bytes of pending lines
  static constexpr size_t kMaxMessage = 4095;               // characters of one message
  // Rotated files kept beside the current one: a disk filled by what peers
  // make the service log is the harm this bounds.
  static constexpr uint32_t kDefaultKeepRotated = 5;

  filelog();
  virtual ~filelog();
  filelog(const filelog&) = delete;
  filelog& operator=(const filelog&) = delete;

  // Logs one line when `level` shares a bit with the mask. Answers true when
  // the line was filtered out or written (or the writer has stopped after two
  // failed writes in a row); false when no file is open: the line then waits in
  // memory (up to 1 MiB of pending lines; beyond that lines are dropped).
  // Control bytes of the message other than tab are written as \r, \n or
  // \xNN (a line feed at its very end excepted), so that text from outside
  // can neither split a line nor forge one.
  bool write_log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Opens <directory>/<name>.log. The directory is created with its missing
  // parents when it is not there, and used only when it is a directory
  // itself (never a link to one) of root's or of this process's user that
  // no one else may write: what the file is made in is then beyond other
  // users' reach. Something else of another user's there (a link, a file, a
  // folder of theirs) is moved aside (core/base/path_aside.h) and a folder
  // of this process's made in its place, which a warning line at the top of
  // the log reports; root's own or this user's are left as they are, and
  // the open fails. The same holds at every open, a size rotation's too.
  // An existing file of that name is first moved aside to <name>.log.<n>, n
  // one above the highest number there (1 when there is none), and then the
  // rotated files of the lowest numbers (the oldest) are deleted until
  // keep_rotated() remain, except those another writer still writes: the
  // file is locked (flock) from open to close, and a locked file is never
  // deleted. The new file gets mode 0600. False when a file is already open
  // or the new file cannot be made; open_failure() then says why. A reopen
  // that fails at a rotation says so in one line on standard error, as no
  // caller hears of it. A null name counts as empty.
  bool open(const char* name);
  // Writes the lines to `fd` (a pipe to the process that keeps the log),
  // which the logger then owns: no folder, no rotation. False when a file is
  // already open.
  bool open_stream(int fd);
  bool close();
  // Writes the lines still waiting in memory to the open file (a stopping
  // process calls it before it ends without running destructors). False when
  // no file is open.
  bool flush();

  // Why the last open failed, to follow "cannot open the log <path>: ": the
  // folder and what is wrong with it, or the error of the file itself.
  std::string open_failure() const;
  // <directory>/<name>.log of the last open.
  std::string file_path() const;

  void set_directory(const std::string& directory);
  void set_mask(int mask);
  void set_size_limit(uint32_t bytes);
  void set_keep_rotated(uint32_t files);
  std::string directory() const;
  int mask() const;
  uint32_t size_limit() const;
  uint32_t keep_rotated() const;

  // The level's tag: "- Info  -\t", "+Warning+\t", "* Error *\t",
  // "= Debug =\t", or "x%08x\t" of the level for any other value.
  static std::string tag(int level);

 protected:
  // Called by open between finding a file at <name>.log, or a stranger's
  // thing at the folder's path, (`path`) and moving it aside; does nothing.
  // The other writer of the same name may move it in that moment: a test
  // does it here.
  virtual void before_move_aside(const std::string& /*path*/) {}

 private:
  void append_line(const std::string& line);
  bool open_locked(const std::string& name);
  // The log's folder, opened as a directory that only its owner may write,
  // or -1 with m_openFailure set. Adds to `moved` a line for each thing of
  // another user's moved out of its way.
  int open_folder_locked(const std::string& folder, std::vector<std::string>& moved);
  // Closes the file and opens it again under the same name.
  void reopen_locked();
  void close_locked();

  int32_t m_nFailures = 0;  // consecutive failed writes; at 2 the writer stops
  uint32_t m_nWritten = 0;  // bytes in the current file
  std::atomic<uint32_t> m_nSizeLimit{kDefaultSizeLimit};
  std::atomic<uint32_t> m_nKeepRotated{kDefaultKeepRotated};
  uint32_t m_nBufferLimit = kBufferLimit;
  std::string m_directory = ".";
  std::string m_name;
  std::atomic<int32_t> m_mask{-1};  // read by every caller without a lock
  // m_bufferLock guards m_index and the buffer lines are appended to
  // (m_buffers[1 - m_index]); the writer empties m_buffers[m_index] under
  // m_fileLock alone.
  int m_index = 0;
  std::string m_buffers[2];
  mutable CMutexLock m_bufferLock;
  mutable CMutexLock m_fileLock;  // guards m_file, m_name, m_directory, m_nWritten, m_nFailures, m_openFailure
  std::string m_openFailure;
  FILE* m_file = nullptr;
};

class flogger : public filelog {
 public:
  // Reads the configuration file named by $QUORV_LOGGER_CONFIG when set, else
  // "/etc/zkremote.ini".
  flogger();
  // Reads the configuration file at `config_path`.
  explicit flogger(const char* config_path);

  // Reads [LOGGER] PATH, MASK, MAXSIZE (MiB) and KEEP (rotated files kept)
  // from the INI file at `path` ("/etc/zkremote.ini" for null); a file that
  // cannot be loaded changes nothing. Answers whether it loaded.
  bool loadcfg(const char* path);
  // Sets directory, mask and size limit (bytes). The directory must not be null.
  void loadcfg(const char* directory, unsigned long mask, unsigned long size_limit);

  // The process's one logger. It is made before other static objects and
  // never destroyed: threads that are still running when the process ends
  // (connection threads, the reactors of a service that ends on a failure)
  // log until the process is gone. Lines still waiting are flushed at exit.
  static flogger& s_logger;
};
