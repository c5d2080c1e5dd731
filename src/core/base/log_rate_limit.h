// Rate limit of the log lines that outside input can cause, such as a line
// per junk datagram: at most one line (or a budget of lines) per source and
// kind per interval. The lines held back are counted, and the next line
// written for that source and kind says how many there were, so a flood costs
// a few lines, not the disk.
// Memory is bounded: past kMaxKeys sources within one interval, the further
// ones share one entry per kind ("other sources").
// Thread-safe: any thread may write through one limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/base/file_log.h"

class CLogRateLimit {
 public:
  static constexpr uint64_t kDefaultIntervalMs = 60000;
  static constexpr size_t kMaxKeys = 1024;

  // `now` gives milliseconds of a monotonic clock (gettickcount by default;
  // tests, or an owner with a clock of its own, pass theirs). Lines go to
  // `log`, which outlives the limit.
  // `lines`: how many lines of one source and kind an interval lets through.
  explicit CLogRateLimit(uint64_t interval_ms = kDefaultIntervalMs, filelog* log = &flogger::s_logger,
                         std::function<uint64_t()> now = nullptr, unsigned lines = 1);
  CLogRateLimit(const CLogRateLimit&) = delete;
  CLogRateLimit& operator=(const CLogRateLimit&) = delete;

  // Writes the line (as filelog::write_log does) when `source` (a peer's
  // address, say) had fewer lines of `kind` than the budget within the
  // interval, followed by " (<n> more like it suppressed)" when lines were
  // held back since the last one; otherwise only counts it. Answers true
  // when the line went to the log.
  bool write(const std::string& source, const char* kind, int level, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // The lines of `source` and `kind` held back so far, and in `wait_ms` how
  // long until the next one may be written (0: now): for an owner that says
  // the count of a flood that has stopped, rather than on its next line.
  uint64_t held_back(const std::string& source, const char* kind, uint64_t* wait_ms);

  // The limit shared by the process's network-input warnings.
  static CLogRateLimit& network();

  // Writes through `limit` when one is given, else straight to the process
  // log: for code whose owner decides whether its lines are limited.
  static void write_to(CLogRateLimit* limit, const std::string& source, const char* kind, int level, const char* format,
                       ...) __attribute__((format(printf, 5, 6)));

 private:
  struct Entry {
    uint64_t window_start = 0;  // when the interval's first line of this key was written
    unsigned written = 0;       // lines written since then
    uint64_t suppressed = 0;    // lines held back since the last one written
  };
  // Answers whether a line of `key` may go out now, and the count to say.
  bool admit(const std::string& source, const char* kind, uint64_t* suppressed);

  const uint64_t m_intervalMs;
  const unsigned m_lines;
  filelog* const m_log;
  const std::function<uint64_t()> m_now;
  std::mutex m_lock;  // guards m_entries
  std::map<std::string, Entry> m_entries;
};
