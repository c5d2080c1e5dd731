/*
 * Captures the process log for tests by reading the file that the shared logger writes to. The
 * first call to LogDir makes a temporary directory, points the logger at it with every level on,
 * and opens the file. Each LogCapture records the file's size as its mark, and every reading
 * method parses only the lines past that mark. Each line is split on tabs into a time stamp, a
 * level tag and the message, and WaitFor polls Count until a match turns up or the deadline
 * passes.
 */
#include "support/log_capture.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/base/file_log.h"
#include "support/temp_dir.h"

namespace quorv::test {

namespace {

constexpr char kLogName[] = "capture";

// The directory lives until the program ends.
const std::string& LogDir() {
  // The lambda runs once, on the first call, under the language's thread-safe static
  // initialisation, so every capture shares one logger setup.
  static TempDir* dir = [] {
    auto* d = new TempDir();
    flogger::s_logger.set_directory(d->path());
    flogger::s_logger.set_mask(-1);
    flogger::s_logger.open(kLogName);
    return d;
  }();
  return dir->path();
}

size_t FileSize() {
  struct stat st;
  // A missing file counts as size 0, so a mark taken then starts at the beginning.
  return ::stat(LogCapture::FilePath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

int LevelOf(const std::string& tag) {
  if (tag == "- Info  -") return LOG_LEVEL_INFO;
  if (tag == "+Warning+") return LOG_LEVEL_WARNING;
  if (tag == "* Error *") return LOG_LEVEL_ERROR;
  if (tag == "= Debug =") return LOG_LEVEL_DEBUG;
  return 0;
}

}  // namespace

std::string LogCapture::FilePath() { return LogDir() + "/" + kLogName + ".log"; }

LogCapture::LogCapture() {
  LogDir();
  // Lines logged before the file was opened wait in memory until the next
  // line is written: write one, so that they land before the mark.
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[test] log capture starts");
  mark_ = FileSize();
}

std::vector<LogLine> LogCapture::Lines() const {
  const std::string all = read_file(FilePath());
  std::vector<LogLine> lines;
  // The mark is clamped in case the file is now shorter than it.
  size_t pos = mark_ < all.size() ? mark_ : all.size();
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = all.substr(pos, end - pos);
    pos = end + 1;
    const size_t stamp_end = line.find('\t');
    const size_t tag_end = stamp_end == std::string::npos ? std::string::npos : line.find('\t', stamp_end + 1);
    // A line without two tabs keeps its whole text as the message, with level 0.
    if (tag_end == std::string::npos) {
      lines.push_back({0, line});
      continue;
    }
    lines.push_back({LevelOf(line.substr(stamp_end + 1, tag_end - stamp_end - 1)), line.substr(tag_end + 1)});
  }
  return lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const auto& line : Lines()) out.push_back(line.message);
  return out;
}

int LogCapture::Count(const std::string& message, int level) const {
  int n = 0;
  for (const auto& line : Lines()) {
    if (line.message == message && (level == 0 || line.level == level)) ++n;
  }
  return n;
}

bool LogCapture::AnyHolds(const std::string& text) const {
  for (const auto& line : Lines()) {
    if (line.message.find(text) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::WaitFor(const std::string& message, int level, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (Count(message, level) > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quorv::test
