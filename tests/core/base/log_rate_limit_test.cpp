// The rate limit of log lines caused by outside input, on a clock the test
// moves: one line (or a budget of lines) per source and kind per interval,
// the held-back count said when lines resume, and a bounded table.
#include "core/base/log_rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using quorv::test::read_file;
using quorv::test::TempDir;

uint64_t g_now = 1000000;
uint64_t Now() { return g_now; }

// The messages of the log file, without time stamps and tags.
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = read_file(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    out.push_back(line.substr(line.rfind('\t') + 1));
    start = end + 1;
  }
  return out;
}

// A limit of 1000 ms on the test's clock, writing to a log of its own.
class LogRateLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    log.set_directory(dir.path());
    ASSERT_TRUE(log.open("t"));
  }
  TempDir dir;
  filelog log;
  CLogRateLimit limit{1000, &log, &Now};
};

TEST_F(LogRateLimit, OneLinePerSourceAndKindPerIntervalWithTheCountOnResuming) {

  struct Step {
    uint64_t advance_ms;
    const char* source;
    const char* kind;
    bool written;
  } steps[] = {
      {0, "10.0.0.1", "junk", true},      {0, "10.0.0.1", "junk", false},  {999, "10.0.0.1", "junk", false},
      {0, "10.0.0.2", "junk", true},      {0, "10.0.0.1", "short", true},  {1, "10.0.0.1", "junk", true},
      {5000, "10.0.0.1", "junk", true},
  };
  for (const Step& s : steps) {
    g_now += s.advance_ms;
    EXPECT_EQ(s.written, limit.write(s.source, s.kind, LOG_LEVEL_WARNING, "drop %s,size %d\r\n", s.source, 8))
        << s.source << " " << s.kind;
  }
  const std::vector<std::string> expected = {
      "drop 10.0.0.1,size 8",
      "drop 10.0.0.2,size 8",
      "drop 10.0.0.1,size 8",
      "drop 10.0.0.1,size 8 (2 more like it suppressed)",
      "drop 10.0.0.1,size 8",
  };
  EXPECT_EQ(expected, Messages(dir.file("t.log")));

  // A level the mask filters out is neither written nor counted.
  log.set_mask(LOG_LEVEL_ERROR);
  g_now += 5000;
  EXPECT_FALSE(limit.write("10.0.0.3", "junk", LOG_LEVEL_WARNING, "filtered"));
  log.set_mask(-1);
  EXPECT_TRUE(limit.write("10.0.0.3", "junk", LOG_LEVEL_WARNING, "shown"));
}

// A budget of three lines an interval: the fourth and later are counted,
// the count is there to be asked for while the interval lasts, and the first
// line of the next interval says it. The interval counts from its first line,
// not from the last one let through.
TEST_F(LogRateLimit, ABudgetOfLinesAnIntervalCountsTheRest) {
  CLogRateLimit budget{1000, &log, &Now, 3};
  g_now += 100000;
  struct Step {
    uint64_t advance_ms;
    int lines;
    int written;
    uint64_t held_back;  // asked after the lines
    uint64_t wait_ms;
  } steps[] = {
      {0, 2, 2, 0, 0},        // within the budget: the next may go now
      {400, 5, 1, 4, 600},    // the budget's third line, then four held back until the interval's end
      {599, 1, 0, 5, 1},      // still within the interval that began with the first line
      {1, 2, 2, 0, 0},        // a new interval: its first line says the count
      {2000, 3, 3, 0, 1000},  // a full budget and nothing held back
  };
  int line = 0;
  for (const Step& s : steps) {
    g_now += s.advance_ms;
    int written = 0;
    for (int i = 0; i < s.lines; ++i) written += budget.write("agent", "x", LOG_LEVEL_INFO, "line %d", line++) ? 1 : 0;
    uint64_t wait_ms = 99;
    EXPECT_EQ(s.written, written) << "line " << line;
    EXPECT_EQ(s.held_back, budget.held_back("agent", "x", &wait_ms)) << "line " << line;
    EXPECT_EQ(s.wait_ms, wait_ms) << "line " << line;
  }
  const std::vector<std::string> lines = Messages(dir.file("t.log"));
  ASSERT_EQ(8u, lines.size());
  EXPECT_EQ("line 8 (5 more like it suppressed)", lines[3]);
  EXPECT_EQ("line 12", lines.back());
  uint64_t wait_ms = 99;
  EXPECT_EQ(0u, budget.held_back("nobody", "x", &wait_ms));
  EXPECT_EQ(0u, wait_ms);
}

// Sources beyond the table's bound within one interval share one entry per
// kind; once the interval is over their entries make room again.
TEST_F(LogRateLimit, ManySourcesShareOneEntryPastTheBound) {
  g_now += 100000;
  size_t written = 0;
  for (size_t i = 0; i < 3 * CLogRateLimit::kMaxKeys; ++i) {
    written += limit.write("src" + std::to_string(i), "junk", LOG_LEVEL_WARNING, "line %zu", i) ? 1 : 0;
  }
  EXPECT_EQ(CLogRateLimit::kMaxKeys + 1, written);
  g_now += 1000;
  EXPECT_TRUE(limit.write("another", "junk", LOG_LEVEL_WARNING, "room again"));
  const std::vector<std::string> lines = Messages(dir.file("t.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("room again", lines.back());
}

}  // namespace
