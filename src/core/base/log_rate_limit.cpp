/*
 * Lines pass two gates: write checks the log's level mask, then admit looks up the entry for the
 * source and kind under m_lock and decides from m_now whether the interval's budget still has
 * room. Only a line that passes is formatted, cut to kMaxMessage, stripped of trailing line breaks
 * and given the held-back count. held_back reads the same entries without changing them. write_to
 * formats first and then sends the text either through a limit or straight to the process log.
 */
#include "core/base/log_rate_limit.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <utility>

#include "core/base/tick.h"

CLogRateLimit::CLogRateLimit(uint64_t interval_ms, filelog* log, std::function<uint64_t()> now, unsigned lines)
    : m_intervalMs(interval_ms),
      m_lines(lines > 0 ? lines : 1),
      m_log(log),
      m_now(now ? std::move(now) : std::function<uint64_t()>(gettickcount)) {}

CLogRateLimit& CLogRateLimit::network() {
  // Never destroyed: connection threads still running while the process
  // ends log through it.
  static CLogRateLimit* limit = new CLogRateLimit;
  return *limit;
}

bool CLogRateLimit::admit(const std::string& source, const char* kind, uint64_t* suppressed) {
  const uint64_t now = m_now();
  const std::string suffix = std::string("\n") + (kind != nullptr ? kind : "");
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_entries.find(source + suffix);
  if (it == m_entries.end()) {
    if (m_entries.size() >= kMaxKeys) {
      // Forget the keys whose interval is over; a count they held is lost.
      for (auto old = m_entries.begin(); old != m_entries.end();) {
        // The unsigned difference is the age on the monotonic clock. An entry whose whole interval
        // has passed can go, because its next line would start a new window anyway.
        old = now - old->second.window_start >= m_intervalMs ? m_entries.erase(old) : std::next(old);
      }
    }
    // If the map is still full after the sweep, the source is replaced by "*", so every further
    // source of this kind shares one entry.
    const std::string key = (m_entries.size() >= kMaxKeys ? std::string("*") : source) + suffix;
    auto inserted = m_entries.emplace(key, Entry{});
    it = inserted.first;
    // Insertion fails only when the shared "*" entry already exists; that entry is then limited
    // like any other.
    if (inserted.second) {
      it->second.window_start = now;
      it->second.written = 1;
      *suppressed = 0;
      return true;
    }
  }
  Entry& entry = it->second;
  if (now - entry.window_start < m_intervalMs) {
    if (entry.written >= m_lines) {
      ++entry.suppressed;
      return false;
    }
    ++entry.written;
  } else {
    entry.window_start = now;
    entry.written = 1;
  }
  *suppressed = entry.suppressed;
  // The count is handed over once, so the next written line starts again from zero.
  entry.suppressed = 0;
  return true;
}

uint64_t CLogRateLimit::held_back(const std::string& source, const char* kind, uint64_t* wait_ms) {
  const uint64_t now = m_now();
  std::lock_guard<std::mutex> hold(m_lock);
  // This must build the key exactly as admit does, or no entry is found. A source that was folded
  // into "*" is not found by its own name.
  const auto it = m_entries.find(source + "\n" + (kind != nullptr ? kind : ""));
  *wait_ms = 0;
  if (it == m_entries.end()) return 0;
  const Entry& entry = it->second;
  const uint64_t elapsed = now - entry.window_start;
  // A wait is reported only when the budget is used up inside the window: an elapsed time of 20000
  // of 60000 gives a wait of 40000.
  if (elapsed < m_intervalMs && entry.written >= m_lines) *wait_ms = m_intervalMs - elapsed;
  return entry.suppressed;
}

void CLogRateLimit::write_to(CLogRateLimit* limit, const std::string& source, const char* kind, int level,
                             const char* format, ...) {
  char message[filelog::kMaxMessage + 1] = "";
  va_list args;
  va_start(args, format);
  if (format != nullptr && vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  va_end(args);
  if (limit != nullptr) {
    // The text is passed as an argument to "%s", so any '%' characters in the formatted message
    // are not read as format directives a second time.
    limit->write(source, kind, level, "%s", message);
  } else {
    flogger::s_logger.write_log(level, "%s", message);
  }
}

bool CLogRateLimit::write(const std::string& source, const char* kind, int level, const char* format, ...) {
  // The mask is checked before admit, so a line the log would drop neither uses up the budget nor
  // counts as suppressed.
  if ((level & m_log->mask()) == 0) return false;
  uint64_t suppressed = 0;
  if (!admit(source, kind, &suppressed)) return false;
  char message[filelog::kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  int n = format != nullptr ? vsnprintf(message, sizeof message, format, args) : 0;
  va_end(args);
  // vsnprintf returns the length the full text would have had, so n is capped at the buffer's
  // content. A negative n gives empty text.
  std::string text(message, n > 0 ? std::min<size_t>(static_cast<size_t>(n), filelog::kMaxMessage) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (suppressed > 0) text += " (" + std::to_string(suppressed) + " more like it suppressed)";
  m_log->write_log(level, "%s", text.c_str());
  return true;
}
