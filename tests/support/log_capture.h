// LogCapture: reads what the code under test writes to the process log.
// The first capture of a test program points flogger::s_logger at a file in
// a temporary directory, with every level on; each capture then sees the
// lines written after it was made.
// Thread-safe: the logger serialises writers; a capture only reads the file.
#pragma once

#include <string>
#include <vector>

namespace quorv::test {

struct LogLine {
  int level;            // LOG_LEVEL_* of the line's tag; 0 when unknown
  std::string message;  // the text after the time stamp and the tag
};

class LogCapture {
 public:
  LogCapture();

  // Lines written since this capture was made.
  std::vector<LogLine> Lines() const;
  // Messages since the mark, as they stand.
  std::vector<std::string> Messages() const;
  // How many lines since the mark hold exactly `message` at `level`
  // (level 0: any level).
  int Count(const std::string& message, int level = 0) const;
  // True when a line since the mark holds `text` anywhere (a secret that
  // must never be logged, a line whose end varies).
  bool AnyHolds(const std::string& text) const;
  // Waits until such a line is there; false on time-out.
  bool WaitFor(const std::string& message, int level = 0, int timeout_ms = 5000) const;

  static std::string FilePath();

 private:
  size_t mark_;
};

}  // namespace quorv::test
