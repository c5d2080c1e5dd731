#include "core/base/file_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using quorv::test::kPeerWaitMs;
using quorv::test::read_file;
using quorv::test::TempDir;
using quorv::test::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

off_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// "<time>\t<tag>" as the start of every line.
const std::regex kStamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)");

TEST(FileLog, LineFormatTagsAndMask) {
  TempDir dir;
  filelog log;
  log.set_directory(dir.path());
  ASSERT_TRUE(log.open("t"));
  struct Case {
    int level;
    const char* tag;
  } cases[] = {{1, "- Info  -\t"},  {2, "+Warning+\t"}, {4, "* Error *\t"}, {8, "= Debug =\t"},
               {16, "x00000010\t"}, {3, "x00000003\t"}, {0, nullptr},       {-1, "xffffffff\t"}};
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_TRUE(log.write_log(c.level, "level %d", c.level));
    if (c.tag) expected.push_back(std::string(c.tag) + "level " + std::to_string(c.level));
  }
  log.set_mask(7);
  EXPECT_TRUE(log.write_log(8, "filtered"));  // not written, still true
  EXPECT_TRUE(log.write_log(6, "kept"));
  expected.push_back("x00000006\tkept");

  auto lines = lines_of(read_file(dir.file("t.log")));
  ASSERT_EQ(expected.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, kStamp)) << lines[i];
    EXPECT_EQ(expected[i], m.suffix().str());
  }
}

TEST(FileLog, MessageIsCutTo4095Characters) {
  TempDir dir;
  filelog log;
  log.set_directory(dir.path());
  ASSERT_TRUE(log.open("t"));
  std::string big(5000, 'a');
  EXPECT_TRUE(log.write_log(1, "%s", big.c_str()));
  EXPECT_TRUE(log.write_log(1, "%s", std::string(4095, 'b').c_str()));
  auto lines = lines_of(read_file(dir.file("t.log")));
  ASSERT_EQ(2u, lines.size());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, kStamp));
  EXPECT_EQ("- Info  -\t" + std::string(4095, 'a'), m.suffix().str());
  ASSERT_TRUE(std::regex_search(lines[1], m, kStamp));
  EXPECT_EQ("- Info  -\t" + std::string(4095, 'b'), m.suffix().str());
}

// Peer text inside a message cannot start a line of its own: control bytes
// are escaped, tabs kept, and only a line feed at the very end stays.
TEST(FileLog, ControlBytesOfAMessageStayOnItsLine) {
  TempDir dir;
  filelog log;
  log.set_directory(dir.path());
  ASSERT_TRUE(log.open("t"));
  struct Case {
    const char* text;
    const char* logged;
  } cases[] = {
      {"GET\n2026-01-01 00:00:00\t* Error *\tforged", "GET\\n2026-01-01 00:00:00\t* Error *\tforged"},
      {"a\rb\r\nc", "a\\rb\\r\\nc"},
      {"bell\a del\x7f esc\x1b", "bell\\x07 del\\x7f esc\\x1b"},
      {"caf\xc3\xa9 \\n stays", "caf\xc3\xa9 \\n stays"},  // UTF-8 and backslashes as they are
  };
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_TRUE(log.write_log(LOG_LEVEL_INFO, "%s", c.text));
    expected += std::string("- Info  -\t") + c.logged + "\n";
  }
  EXPECT_TRUE(log.write_log(LOG_LEVEL_INFO, "ends with a line feed\n"));
  expected += "- Info  -\tends with a line feed\n\n";
  std::string text =
      std::regex_replace(read_file(dir.file("t.log")), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)"), "");
  // The forged time stamp inside the first message went with the others.
  expected = std::regex_replace(expected, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t)"), "");
  EXPECT_EQ(expected, text);
}

// Log files hold account names and access codes: the owner alone reads them,
// whatever the umask, and opening never widens a file that is there.
TEST(FileLog, FilesAreCreatedForTheOwnerOnly) {
  TempDir dir;
  mode_t old_mask = ::umask(022);
  filelog log;
  log.set_directory(dir.path());
  ASSERT_TRUE(log.open("t"));
  EXPECT_TRUE(log.write_log(LOG_LEVEL_INFO, "first"));
  log.close();
  ASSERT_TRUE(log.open("t"));  // moves the first file aside, makes a new one
  log.set_size_limit(1);
  EXPECT_TRUE(log.write_log(LOG_LEVEL_INFO, "rotates"));
  ::umask(old_mask);
  for (const char* name : {"t.log", "t.log.1", "t.log.2"}) {
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.file(name).c_str(), &st)) << name;
    EXPECT_EQ(0600u, st.st_mode & 0777) << name;
  }
}

TEST(FileLog, LinesBeforeOpenWaitAndComeFirst) {
  TempDir dir;
  filelog log;
  log.set_directory(dir.file("made/by/open"));  // missing parents are created
  EXPECT_FALSE(log.write_log(1, "early one"));
  EXPECT_FALSE(log.write_log(2, "early two"));
  ASSERT_TRUE(log.open("t"));
  EXPECT_FALSE(log.open("t"));  // already open
  EXPECT_TRUE(log.write_log(4, "after open"));
  auto lines = lines_of(read_file(dir.file("made/by/open/t.log")));
  ASSERT_EQ(3u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("\tearly one"));
  EXPECT_NE(std::string::npos, lines[1].find("\tearly two"));
  EXPECT_NE(std::string::npos, lines[2].find("\tafter open"));
}

TEST(FileLog, OpenFailsWhenDirectoryCannotBeMade) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("plain"), "a file, not a directory"));
  filelog log;
  log.set_directory(dir.file("plain/sub"));
  EXPECT_FALSE(log.open("t"));
  EXPECT_FALSE(log.write_log(1, "kept in memory"));
  // Shell characters in the directory are only characters of a path.
  log.set_directory(dir.file("a;touch x"));
  ASSERT_TRUE(log.open("t"));
  EXPECT_TRUE(exists(dir.file("a;touch x/t.log")));
  EXPECT_FALSE(exists("x"));
}

TEST(FileLog, OpenMovesExistingFileAboveTheHighestNumber) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("t.log"), "current\n"));
  ASSERT_TRUE(write_file(dir.file("t.log.1"), "older\n"));
  ASSERT_TRUE(write_file(dir.file("t.log.3"), "gap\n"));
  ASSERT_TRUE(write_file(dir.file("t.log.x"), "not rotated\n"));
  filelog log;
  log.set_directory(dir.path());
  ASSERT_TRUE(log.open("t"));
  EXPECT_EQ("current\n", read_file(dir.file("t.log.4")));
  EXPECT_EQ("older\n", read_file(dir.file("t.log.1")));
  EXPECT_EQ("gap\n", read_file(dir.file("t.log.3")));
  EXPECT_FALSE(exists(dir.file("t.log.2")));
  EXPECT_EQ(0, size_of(dir.file("t.log")));
  log.close();
  ASSERT_TRUE(log.open(nullptr));  // a null name counts as empty
  EXPECT_TRUE(exists(dir.file(".log")));
}

// Rotation keeps the newest rotated files only (5 unless set): the oldest,
// lowest-numbered, go, and the numbers keep counting up, so the order stays.
TEST(FileLog, RotationKeepsOnlyTheNewestFiles) {
  TempDir dir;
  filelog log;
  EXPECT_EQ(5u, log.keep_rotated());
  log.set_directory(dir.path());
  ASSERT_TRUE(log.open("t"));
  log.set_size_limit(1);  // every line fills a file
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(log.write_log(LOG_LEVEL_INFO, "line %d", i));
  for (int n = 1; n <= 12; ++n) {
    const std::string name = dir.file("t.log." + std::to_string(n));
    EXPECT_EQ(n > 7, exists(name)) << name;
    if (n > 7) {
      EXPECT_NE(std::string::npos, read_file(name).find("\tline " + std::to_string(n) + "\n")) << name;
    }
  }
  EXPECT_EQ(0, size_of(dir.file("t.log")));

  log.set_keep_rotated(2);
  ASSERT_TRUE(log.write_log(LOG_LEVEL_INFO, "line 13"));
  for (int n = 1; n <= 13; ++n) EXPECT_EQ(n > 11, exists(dir.file("t.log." + std::to_string(n)))) << n;
  log.set_keep_rotated(0);
  ASSERT_TRUE(log.write_log(LOG_LEVEL_INFO, "line 14"));
  for (int n = 1; n <= 14; ++n) EXPECT_FALSE(exists(dir.file("t.log." + std::to_string(n)))) << n;
  EXPECT_TRUE(exists(dir.file("t.log")));
}

TEST(FileLog, SizeLimitRotatesAfterTheWriteThatReachesIt) {
  TempDir dir;
  filelog log;
  log.set_directory(dir.path());
  ASSERT_TRUE(log.open("t"));
  log.set_size_limit(1000);
  const std::string chunk(400, 'c');
  log.write_log(1, "%s", chunk.c_str());
  log.write_log(1, "%s", chunk.c_str());
  EXPECT_FALSE(exists(dir.file("t.log.1")));
  log.write_log(1, "%s", chunk.c_str());  // reaches 1000 bytes: rotated after it
  EXPECT_EQ(3u, lines_of(read_file(dir.file("t.log.1"))).size());
  EXPECT_EQ(0, size_of(dir.file("t.log")));
  log.write_log(1, "next");
  auto fresh = lines_of(read_file(dir.file("t.log")));
  ASSERT_EQ(1u, fresh.size());
  EXPECT_NE(std::string::npos, fresh[0].find("\tnext"));
}

TEST(FileLog, PendingLinesStopAtOneMebibyte) {
  TempDir dir;
  filelog log;
  log.set_directory(dir.path());
  const std::string chunk(4000, 'p');
  for (int i = 0; i < 400; ++i) log.write_log(1, "%s", chunk.c_str());  // ~1.6 MB before open
  ASSERT_TRUE(log.open("t"));
  log.write_log(1, "last");
  auto lines = lines_of(read_file(dir.file("t.log")));
  ASSERT_GT(lines.size(), 200u);
  EXPECT_LT(lines.size(), 300u);
  EXPECT_LT(size_of(dir.file("t.log")), static_cast<off_t>(1u << 20) + 100);
  EXPECT_NE(std::string::npos, lines.back().find("\tlast"));
}

TEST(FileLog, StressFromEightThreadsLosesAndTearsNothing) {
  TempDir dir;
  filelog log;
  log.set_directory(dir.path());
  ASSERT_TRUE(log.open("stress"));
  log.set_size_limit(64 * 1024);  // several rotations on the way
  log.set_keep_rotated(1000);     // every file stays for the check
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      const int levels[] = {1, 2, 4, 8, 16};
      for (int n = 0; n < kLines; ++n) {
        std::string pad(n % 50, 'x');
        log.write_log(levels[n % 5], "stress t=%d n=%d %s", t, n, pad.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  log.close();
  quorv::test::ChildProcess checker({QUORV_PYTHON,
                                     std::string(QUORV_SOURCE_DIR) + "/tests/core/base/log_lines_check.py", dir.path(),
                                     "stress", std::to_string(kThreads), std::to_string(kLines)});
  std::string verdict = checker.read_line(60000);
  EXPECT_EQ("OK", verdict.substr(0, 2)) << verdict;
  EXPECT_TRUE(exists(dir.path() + "/stress.log.2"));
}

// Runs in a forked child with a file size limit; answers 0 or the number of
// the check that failed.
int write_failure_child(const std::string& dir) {
  ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG
  rlimit limit{4096, 4096};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
  filelog log;
  log.set_directory(dir);
  if (!log.open("w")) return 2;
  const std::string a(3000, 'a'), b(2000, 'b'), c(5000, 'c');
  if (!log.write_log(1, "%s", a.c_str())) return 3;
  // One failed write: the file is moved aside, the line goes to a fresh file.
  if (!log.write_log(1, "%s", b.c_str())) return 4;
  if (!exists(dir + "/w.log.1")) return 5;
  if (read_file(dir + "/w.log").find(b + "\n") == std::string::npos) return 6;
  // A line the limit never lets through fails twice in a row: the writer stops.
  if (!log.write_log(1, "%s", std::string(4090, 'c').c_str())) return 7;
  if (!exists(dir + "/w.log.3") || exists(dir + "/w.log.4")) return 8;
  if (!log.write_log(1, "small") || size_of(dir + "/w.log") != 0) return 9;
  return 0;
}

TEST(FileLog, TwoFailedWritesInARowStopTheWriter) {
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(write_failure_child(dir.path()));
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "check number that failed in the child";
}

// The names in `dir` that start with "quorvad.log".
std::set<std::string> log_files(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      if (std::string(entry->d_name).rfind("quorvad.log", 0) == 0) names.insert(entry->d_name);
    }
    ::closedir(d);
  }
  return names;
}

// Waits for one byte from `fd`; answers it, or 0 on time-out or end.
char read_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, kPeerWaitMs) != 1 || ::read(fd, &c, 1) != 1) return 0;
  return c;
}

// A writer of <dir>/quorvad.log in a process of its own, as the service and
// the screen agent are: a forked child opens the log with the real logger and
// writes the line "<who> line <n>" (n = 1, 2, ...) at each request. It ends,
// closing the log, when the object goes. With a `uid`, the child runs as that
// user (and group of the same number), as an agent started by an admin does.
class LogWriter {
 public:
  static constexpr uid_t kSameUser = static_cast<uid_t>(-1);

  LogWriter(const std::string& dir, const std::string& who, uint32_t size_limit = filelog::kDefaultSizeLimit,
            uid_t uid = kSameUser) {
    int requests[2], answers[2];
    if (::pipe2(requests, O_CLOEXEC) != 0) return;
    if (::pipe2(answers, O_CLOEXEC) != 0) {
      ::close(requests[0]);
      ::close(requests[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      if (uid != kSameUser && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
      ::_exit(serve(dir, who, size_limit, requests[0], answers[1]));
    }
    ::close(requests[0]);
    ::close(answers[1]);
    to_child_ = requests[1];
    from_child_ = answers[0];
    opened_ = pid_ > 0 && read_byte(from_child_) == '1';
  }
  ~LogWriter() {
    ::close(to_child_);  // the child's end of requests: it closes the log and exits
    ::close(from_child_);
    if (pid_ <= 0) return;
    int status = 0;
    if (!quorv::test::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kPeerWaitMs)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  bool opened() const { return opened_; }
  // Has the child log its next line; answers whether write_log answered true.
  bool write_line() { return ::write(to_child_, "w", 1) == 1 && read_byte(from_child_) == '1'; }

 private:
  static int serve(const std::string& dir, const std::string& who, uint32_t size_limit, int requests, int answers) {
    filelog log;
    log.set_directory(dir);
    log.set_size_limit(size_limit);
    const char opened = log.open("quorvad") ? '1' : '0';
    if (::write(answers, &opened, 1) != 1) return 1;
    for (int n = 1; read_byte(requests) == 'w'; ++n) {
      const char written = log.write_log(LOG_LEVEL_INFO, "%s line %d", who.c_str(), n) ? '1' : '0';
      if (::write(answers, &written, 1) != 1) return 1;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool opened_ = false;
};

// The service and the screen agent both write quorvad.log, and every start of
// an agent moves the live file aside. The service's file, moved to .1 at the
// first start, outlives more starts than files are kept and still takes its
// lines; the agents' closed files are pruned as before. (Writers of two users
// never share a folder: the one that is not its owner's or root's, or that
// the other may write, is never written in.)
TEST(FileLog, AServicesLiveFileOutlivesMoreAgentStartsThanFilesKept) {
  TempDir dir;
  LogWriter service(dir.path(), "service");
  ASSERT_TRUE(service.opened());
  ASSERT_TRUE(service.write_line());
  const int starts = static_cast<int>(filelog::kDefaultKeepRotated) + 2;
  for (int i = 1; i <= starts; ++i) {
    LogWriter agent(dir.path(), "agent " + std::to_string(i));
    ASSERT_TRUE(agent.opened()) << i;
    ASSERT_TRUE(agent.write_line()) << i;
  }  // each agent ends before the next starts
  ASSERT_TRUE(service.write_line());
  const std::string text = read_file(dir.file("quorvad.log.1"));
  EXPECT_NE(std::string::npos, text.find("\tservice line 1\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\tservice line 2\n")) << text;
  // Agent 1's file (.2) was the oldest unlocked one; agents 2-6 are the
  // five newest moved aside, agent 7's is the live name.
  const std::set<std::string> expected = {"quorvad.log",   "quorvad.log.1", "quorvad.log.3", "quorvad.log.4",
                                          "quorvad.log.5", "quorvad.log.6", "quorvad.log.7"};
  EXPECT_EQ(expected, log_files(dir.path()));
  EXPECT_NE(std::string::npos, read_file(dir.file("quorvad.log.7")).find("\tagent 6 line 1\n"));
  EXPECT_NE(std::string::npos, read_file(dir.file("quorvad.log")).find("\tagent 7 line 1\n"));
}

// The service and the agent started at the same moment may open quorvad.log
// at once: each writes a file of its own (the one that came second moves the
// other's aside), so neither's lines are written over or cut away.
TEST(FileLog, TwoWritersOpeningTheSameNameAtOnceEachKeepTheirLines) {
  constexpr int kRounds = 200;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    std::atomic<int> ready{0};
    auto write = [&](const char* who) {
      filelog log;
      log.set_directory(dir.path());
      ++ready;
      while (ready.load() < 2) {
      }
      if (log.open("quorvad")) log.write_log(LOG_LEVEL_INFO, "%s line", who);
    };
    std::thread service(write, "service");
    std::thread agent(write, "agent");
    service.join();
    agent.join();
    std::string text;
    for (const std::string& name : log_files(dir.path())) text += read_file(dir.file(name));
    if (text.find("\tservice line\n") == std::string::npos || text.find("\tagent line\n") == std::string::npos) {
      if (++lost == 1) ADD_FAILURE() << "round " << round << ": " << text;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << kRounds;
}

// The other way round: the agent, started second, writes quorvad.log, and
// each size rotation of the service moves the file at that name aside (first
// the agent's, then the service's own). The agent's file outlives more
// rotations than files are kept; the service's own rotated files, closed and
// unlocked, are pruned.
TEST(FileLog, AnAgentsLiveFileOutlivesMoreServiceRotationsThanFilesKept) {
  TempDir dir;
  LogWriter service(dir.path(), "service", 1);  // every line fills a file
  ASSERT_TRUE(service.opened());
  LogWriter agent(dir.path(), "agent");  // the service's file goes to .1
  ASSERT_TRUE(agent.opened());
  ASSERT_TRUE(agent.write_line());
  const int rotations = static_cast<int>(filelog::kDefaultKeepRotated) + 2;
  for (int i = 1; i <= rotations; ++i) ASSERT_TRUE(service.write_line()) << i;
  ASSERT_TRUE(agent.write_line());
  const std::string text = read_file(dir.file("quorvad.log.2"));
  EXPECT_NE(std::string::npos, text.find("\tagent line 1\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\tagent line 2\n")) << text;
  // .1 and .3 held service lines 1 and 2; .4 to .8 are the five newest.
  const std::set<std::string> expected = {"quorvad.log",   "quorvad.log.2", "quorvad.log.4", "quorvad.log.5",
                                          "quorvad.log.6", "quorvad.log.7", "quorvad.log.8"};
  EXPECT_EQ(expected, log_files(dir.path()));
  EXPECT_NE(std::string::npos, read_file(dir.file("quorvad.log.8")).find("\tservice line 7\n"));
}

// A log whose move of the file at the live name is preceded by `before_move`.
class HookedLog : public filelog {
 public:
  std::function<void(const std::string&)> before_move;
  int moves = 0;

 protected:
  void before_move_aside(const std::string& path) override {
    ++moves;
    if (before_move) before_move(path);
  }
};

// A writer that finds quorvad.log there, whose other writer moves that file
// aside just before it does (the two open at the same moment): its own move
// finds nothing to move, and it opens the live name all the same, at start
// and at a size rotation, and writes there; the other's file stays as it was.
TEST(FileLog, AFileMovedAsideByTheOtherWriterFirstStillGetsALiveFile) {
  for (const bool at_rotation : {false, true}) {
    SCOPED_TRACE(at_rotation ? "size rotation" : "open");
    TempDir dir;
    HookedLog log;
    log.before_move = [](const std::string& path) { ASSERT_EQ(0, ::rename(path.c_str(), (path + ".1").c_str())); };
    log.set_directory(dir.path());
    if (at_rotation) {
      ASSERT_TRUE(log.open("quorvad"));
      log.set_size_limit(1);  // the next line fills the file
      ASSERT_TRUE(log.write_log(LOG_LEVEL_INFO, "mine before"));
    } else {
      ASSERT_TRUE(write_file(dir.file("quorvad.log"), "theirs\n"));
      ASSERT_TRUE(log.open("quorvad"));
    }
    ASSERT_EQ(1, log.moves);
    log.set_size_limit(filelog::kDefaultSizeLimit);
    ASSERT_TRUE(log.write_log(LOG_LEVEL_INFO, "mine"));
    EXPECT_NE(std::string::npos, read_file(dir.file("quorvad.log")).find("\tmine\n"));
    // What was at the live name when this writer looked, moved by the other.
    const std::string moved = read_file(dir.file("quorvad.log.1"));
    EXPECT_NE(std::string::npos, moved.find(at_rotation ? "\tmine before\n" : "theirs\n")) << moved;
    EXPECT_EQ(std::set<std::string>({"quorvad.log", "quorvad.log.1"}), log_files(dir.path()));
  }
}

// A file at the live name that cannot be moved aside for another reason (here
// a folder took the number first) is neither truncated nor written: the open
// fails.
TEST(FileLog, AFileThatCannotBeMovedAsideIsKeptAndTheOpenFails) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("quorvad.log"), "theirs\n"));
  HookedLog log;
  log.before_move = [](const std::string& path) {
    ASSERT_EQ(0, ::mkdir((path + ".1").c_str(), 0700));
    ASSERT_TRUE(write_file(path + ".1/inside", "x"));
  };
  log.set_directory(dir.path());
  EXPECT_FALSE(log.open("quorvad"));
  EXPECT_FALSE(log.write_log(LOG_LEVEL_INFO, "mine"));
  EXPECT_EQ("theirs\n", read_file(dir.file("quorvad.log")));
}

// The names in `dir` that begin with `prefix`, sorted.
std::vector<std::string> names_in(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// What `body` writes to standard error.
std::string stderr_of(const std::function<void()>& body) {
  TempDir dir;
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (saved < 0 || file < 0) return "<standard error not redirected>";
  ::dup2(file, 2);
  ::close(file);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  return read_file(dir.file("stderr"));
}

// A log folder another user could write in, or swap for a link: another
// user's folder (open to all, holding their link at the log's name) or
// link (to a folder of root's) is moved aside whole and a folder of root's
// made in its place, which the log's first line reports; root's own folder
// open to all, or root's link, is left as it is and the open fails, saying
// why. Nothing is written through the user's links, nor in a folder others
// may write.
TEST(FileLog, AFolderAnotherUserMayWriteOrSwapIsNeverWrittenIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
  constexpr uid_t kOther = quorv::test::kOtherUid;
  struct Case {
    const char* name;
    bool link;     // a link to a folder of root's, else a folder
    uid_t owner;   // of the folder or the link
    mode_t mode;   // of a folder
    const char* what;
  };
  const Case cases[] = {
      {"another user's folder open to all", false, kOther, 0777, "a directory of uid 65534 with mode 0777"},
      {"another user's link to a folder of root's", true, kOther, 0, "a symbolic link of uid 65534"},
      {"root's folder open to all", false, 0, 01777, "a directory of uid 0 with mode 1777"},
      {"root's link to a folder of its", true, 0, 0, "a symbolic link of uid 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.file("logs");
    const std::string target = dir.file("roots");  // where a link leads
    const std::string secret = dir.file("secret");  // where the user's link at the log's name leads
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
    ASSERT_TRUE(write_file(secret, "root's\n"));
    if (c.link) {
      ASSERT_EQ(0, ::symlink(target.c_str(), folder.c_str()));
      ASSERT_EQ(0, ::lchown(folder.c_str(), c.owner, c.owner));
    } else {
      ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
      ASSERT_EQ(0, ::symlink(secret.c_str(), (folder + "/t.log").c_str()));
      ASSERT_EQ(0, ::lchown((folder + "/t.log").c_str(), c.owner, c.owner));
      ASSERT_EQ(0, ::chown(folder.c_str(), c.owner, c.owner));
      ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode));
    }
    const std::string why = folder + " is " + c.what + ", not a folder of root's that no one else may write";

    filelog log;
    log.set_directory(folder);
    const bool opened = log.open("t");
    log.write_log(LOG_LEVEL_INFO, "after open");
    const std::vector<std::string> asides = names_in(dir.path(), "logs.moved-");
    if (c.owner == kOther) {
      ASSERT_TRUE(opened) << log.open_failure();
      const struct stat made = lstat_of(folder);
      EXPECT_TRUE(S_ISDIR(made.st_mode));
      EXPECT_EQ(0u, made.st_uid);
      EXPECT_EQ(0u, made.st_mode & (S_IWGRP | S_IWOTH));
      ASSERT_EQ(1u, asides.size());
      const std::string aside = dir.file(asides[0]);
      EXPECT_EQ(c.owner, lstat_of(aside).st_uid);
      EXPECT_EQ(c.link, S_ISLNK(lstat_of(aside).st_mode));
      const auto lines = lines_of(read_file(folder + "/t.log"));
      ASSERT_EQ(2u, lines.size());
      EXPECT_NE(std::string::npos, lines[0].find("+Warning+\t[log] " + why + ": moved aside to " + aside)) << lines[0];
      EXPECT_NE(std::string::npos, lines[1].find("\tafter open"));
      if (!c.link) {
        EXPECT_EQ(std::vector<std::string>{"t.log"}, names_in(aside));
      }
    } else {
      EXPECT_FALSE(opened);
      EXPECT_EQ(why, log.open_failure());
      EXPECT_TRUE(asides.empty());
      EXPECT_EQ(c.link, S_ISLNK(lstat_of(folder).st_mode));
      if (!c.link) {
        EXPECT_EQ(std::vector<std::string>{"t.log"}, names_in(folder));
      }
    }
    EXPECT_EQ("root's\n", read_file(secret));
    EXPECT_TRUE(names_in(target).empty());
  }
}

// The service and the agent may meet the same stranger's folder at once:
// the one that moves it aside first makes a folder of root's there, which
// the other's move then takes. That one is put back, and both write there;
// the warning is the first one's alone.
TEST(FileLog, AStrangersFolderTheOtherWriterReplacedFirstStaysReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
  TempDir dir;
  const std::string folder = dir.file("logs");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0777));
  ASSERT_EQ(0, ::chown(folder.c_str(), quorv::test::kOtherUid, quorv::test::kOtherUid));
  HookedLog log;
  log.before_move = [&](const std::string& path) {
    if (path != folder) return;
    ASSERT_EQ(0, ::rename(folder.c_str(), dir.file("theirs").c_str()));
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  };
  log.set_directory(folder);
  ASSERT_TRUE(log.open("t")) << log.open_failure();
  ASSERT_TRUE(log.write_log(LOG_LEVEL_INFO, "mine"));
  EXPECT_EQ(1, log.moves);
  EXPECT_EQ(std::vector<std::string>({"logs", "theirs"}), names_in(dir.path()));
  const auto lines = lines_of(read_file(folder + "/t.log"));
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("\tmine"));
}

// The folder is looked at again at every rotation: swapped meanwhile for
// another user's folder holding their link at the log's name, it is moved
// aside and the next file made in a folder of root's in its place; root's
// own folder opened to all ends the log, with one line on standard error
// (no caller hears of a rotation).
TEST(FileLog, ARotationLooksAtTheFolderAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
  for (const bool swapped : {true, false}) {
    SCOPED_TRACE(swapped ? "swapped for another user's" : "root's opened to all");
    TempDir dir;
    const std::string folder = dir.file("logs");
    const std::string secret = dir.file("secret");
    ASSERT_TRUE(write_file(secret, "root's\n"));
    filelog log;
    log.set_directory(folder);
    ASSERT_TRUE(log.open("t"));
    ASSERT_TRUE(log.write_log(LOG_LEVEL_INFO, "first"));
    if (swapped) {
      ASSERT_EQ(0, ::rename(folder.c_str(), dir.file("mine").c_str()));
      ASSERT_EQ(0, ::mkdir(folder.c_str(), 0777));
      ASSERT_EQ(0, ::symlink(secret.c_str(), (folder + "/t.log").c_str()));
      ASSERT_EQ(0, ::lchown((folder + "/t.log").c_str(), quorv::test::kOtherUid, quorv::test::kOtherUid));
      ASSERT_EQ(0, ::chown(folder.c_str(), quorv::test::kOtherUid, quorv::test::kOtherUid));
      ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
    } else {
      ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
    }
    log.set_size_limit(1);  // the next line fills the file
    const std::string said = stderr_of([&] { log.write_log(LOG_LEVEL_INFO, "fills"); });
    log.set_size_limit(filelog::kDefaultSizeLimit);
    const bool written = log.write_log(LOG_LEVEL_INFO, "after the rotation");
    if (swapped) {
      EXPECT_EQ("", said);
      EXPECT_TRUE(written);
      const std::string first = read_file(dir.file("mine/t.log"));
      EXPECT_NE(std::string::npos, first.find("\tfills\n")) << first;
      const std::vector<std::string> asides = names_in(dir.path(), "logs.moved-");
      ASSERT_EQ(1u, asides.size());
      EXPECT_EQ(std::vector<std::string>{"t.log"}, names_in(dir.file(asides[0])));
      EXPECT_EQ(0u, lstat_of(folder).st_uid);
      EXPECT_EQ(0u, lstat_of(folder).st_mode & (S_IWGRP | S_IWOTH));
      // The warning filled a file too.
      const std::string next = read_file(folder + "/t.log.1") + read_file(folder + "/t.log");
      EXPECT_NE(std::string::npos, next.find("[log] " + folder + " is a directory of uid 65534 with mode 0777"))
          << next;
      EXPECT_NE(std::string::npos, next.find("\tafter the rotation\n")) << next;
    } else {
      EXPECT_EQ(std::string(program_invocation_short_name) + ": cannot open the log " + folder +
                    "/t.log again: " + folder +
                    " is a directory of uid 0 with mode 0777, not a folder of root's that no one else may write; no "
                    "further lines are written\n",
                said);
      EXPECT_FALSE(written);
      EXPECT_EQ(std::vector<std::string>{"t.log"}, names_in(folder));
      EXPECT_NE(std::string::npos, read_file(folder + "/t.log").find("\tfills\n"));
    }
    EXPECT_EQ("root's\n", read_file(secret));
  }
}

TEST(FLogger, ReadsLoggerSectionOfItsConfigFile) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("logger.ini"), "[logger]\npath = /var/tmp/logs\nMask=5\nmaxsize = 2\n"));
  flogger log(dir.file("logger.ini").c_str());
  EXPECT_EQ("/var/tmp/logs", log.directory());
  EXPECT_EQ(5, log.mask());
  EXPECT_EQ(2u << 20, log.size_limit());
  EXPECT_EQ(5u, log.keep_rotated());
  ASSERT_TRUE(write_file(dir.file("keep.ini"), "[LOGGER]\nKEEP=2\n"));
  EXPECT_TRUE(log.loadcfg(dir.file("keep.ini").c_str()));
  EXPECT_EQ(2u, log.keep_rotated());

  ASSERT_TRUE(write_file(dir.file("empty.ini"), "[other]\nx=1\n"));
  EXPECT_TRUE(log.loadcfg(dir.file("empty.ini").c_str()));
  EXPECT_EQ("", log.directory());
  EXPECT_EQ(-1, log.mask());
  EXPECT_EQ(16u << 20, log.size_limit());
  EXPECT_EQ(5u, log.keep_rotated());

  log.loadcfg("/var/log/x", 3, 1u << 20);
  EXPECT_FALSE(log.loadcfg(dir.file("missing.ini").c_str()));  // changes nothing
  EXPECT_EQ("/var/log/x", log.directory());
  EXPECT_EQ(3, log.mask());
  EXPECT_EQ(1u << 20, log.size_limit());
}

TEST(FLogger, DefaultsWithoutConfigAndPathFromEnvironment) {
  TempDir dir;
  const char* saved = std::getenv("QUORV_LOGGER_CONFIG");
  std::string keep = saved ? saved : "";
  ::setenv("QUORV_LOGGER_CONFIG", dir.file("missing.ini").c_str(), 1);
  {
    flogger log;
    EXPECT_EQ(".", log.directory());
    EXPECT_EQ(-1, log.mask());
    EXPECT_EQ(16u << 20, log.size_limit());
  }
  ASSERT_TRUE(write_file(dir.file("z.ini"), "[LOGGER]\nMASK=1\n"));
  ::setenv("QUORV_LOGGER_CONFIG", dir.file("z.ini").c_str(), 1);
  {
    flogger log;
    EXPECT_EQ(1, log.mask());
  }
  if (saved) ::setenv("QUORV_LOGGER_CONFIG", keep.c_str(), 1);
  else ::unsetenv("QUORV_LOGGER_CONFIG");
}

}  // namespace
