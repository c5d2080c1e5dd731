// Clearing a socket's path: a directory found there is moved aside whole, and
// the move never replaces what already has the name it is given (the names
// come from the test here, so that one of them is taken). Binding there
// succeeds however fast another thread, or another user, keeps putting things
// at the path, and however many file systems are mounted on it; bound where
// nothing was, the socket's own name is the path.
#include "core/socket/socket_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/file_log.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using quorv::test::TempDir;

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(SocketPath, ADirectoryIsMovedAsideOnlyToANameNothingHas) {
  TempDir dir;
  const std::string path = dir.file("service.sock");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ASSERT_TRUE(quorv::test::write_file(path + "/x", "kept"));
  const ino_t moving = InodeOf(path);
  // Empty, so that a plain rename would replace it.
  const std::string taken = dir.file("taken");
  ASSERT_EQ(::mkdir(taken.c_str(), 0755), 0);
  const ino_t taken_inode = InodeOf(taken);

  // Every name taken: a few tries, then the directory stays where it is.
  int error = 0;
  std::string moved_to = "stale";
  int tries = 0;
  EXPECT_FALSE(quorv::ClearSocketPath(path, error, &moved_to, [&](const std::string&) {
    ++tries;
    return taken;
  }));
  EXPECT_EQ(error, EEXIST);
  EXPECT_GT(tries, 1);
  EXPECT_EQ(moved_to, "");
  EXPECT_EQ(InodeOf(path), moving);
  EXPECT_EQ(InodeOf(taken), taken_inode);

  // A clash asks for another name.
  const std::vector<std::string> names{taken, dir.file("fresh")};
  size_t next = 0;
  ASSERT_TRUE(quorv::ClearSocketPath(path, error, &moved_to, [&](const std::string&) { return names.at(next++); }));
  EXPECT_EQ(moved_to, dir.file("fresh"));
  EXPECT_EQ(InodeOf(moved_to), moving);
  EXPECT_EQ(quorv::test::read_file(moved_to + "/x"), "kept");
  EXPECT_EQ(InodeOf(taken), taken_inode);
  EXPECT_EQ(InodeOf(path), 0u);

  // A bind whose clearing fails so (every name taken) swaps the socket in:
  // the directory goes whole to the socket's fresh name.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ASSERT_TRUE(quorv::test::write_file(path + "/y", "kept"));
  const ino_t swapped = InodeOf(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(quorv::BindSocketAtPath(fd, path, error, [&](const std::string&) { return taken; })) << strerror(error);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << st.st_mode;
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("service.sock.moved-", 0) != 0) continue;
    ++found;
    EXPECT_EQ(InodeOf(entry.path()), swapped) << entry.path();
    EXPECT_EQ(quorv::test::read_file(entry.path().string() + "/y"), "kept");
  }
  EXPECT_EQ(found, 1);
  EXPECT_EQ(InodeOf(taken), taken_inode);
  ::close(fd);
}

// Whatever the race's outcome, each bind lands: at the path itself, or
// swapped in when the squatter came back between the clearing and the bind.
TEST(SocketPath, BindingLandsWhileSomethingKeepsComingBackAtThePath) {
  struct Case {
    const char* what;
    bool directory;
  } cases[] = {{"a link", false}, {"a directory", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("agent.sock");
    std::atomic<bool> stop{false};
    std::thread squatter([&] {
      while (!stop) {
        if (c.directory) {
          ::mkdir(path.c_str(), 0755);
        } else {
          ::symlink("/nonexistent", path.c_str());
        }
      }
    });
    for (int i = 0; i < 300; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      int error = 0;
      EXPECT_TRUE(quorv::BindSocketAtPath(fd, path, error)) << strerror(error);
      // The path holds a socket file: this one (the squatter makes none).
      struct stat st {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode)) << st.st_mode;
      ::close(fd);
      ::unlink(path.c_str());
    }
    stop = true;
    squatter.join();
    // Only directories are kept aside; a link the swap took out is gone.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("agent.sock.moved-", 0) != 0) continue;
      EXPECT_TRUE(c.directory && entry.symlink_status().type() == std::filesystem::file_type::directory)
          << entry.path();
    }
  }
}

// Bound where nothing was, or where a file or a directory was cleared, the
// socket's name (getsockname, as ss shows it) is the path itself, not a
// fresh name swapped into place.
TEST(SocketPath, ASocketBoundAtAPathThatCouldBeClearedIsNamedByThePath) {
  struct Case {
    const char* what;
    int (*make)(const char* path);
  } cases[] = {
      {"nothing", [](const char*) { return 0; }},
      {"a file", [](const char* path) { return ::close(::open(path, O_CREAT | O_WRONLY, 0600)); }},
      {"a directory", [](const char* path) { return ::mkdir(path, 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("agent.sock");
    ASSERT_EQ(c.make(path.c_str()), 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int error = 0;
    EXPECT_TRUE(quorv::BindSocketAtPath(fd, path, error)) << strerror(error);
    sockaddr_un address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(std::string(address.sun_path), path);
    ::close(fd);
  }
}

// The tests below run as root in a mount namespace of their own, with a
// fresh sticky /tmp as the system's, where the other user (65534) makes what
// it likes.
class SocketPathInTmp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  }

  static void InOwnTmp(const std::function<void()>& body) {
    EXPECT_EQ(0, quorv::test::run_in_net_namespace([&] {
                ASSERT_EQ(::mount("socket-path-test", "/tmp", "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
                body();
              }));
  }
};

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

// Another user swapping a file and a directory at the path as fast as it
// can: every bind lands, the socket (root's) at the path, whichever kind the
// path held at each look. The clearing alone, which looks again at what
// changed kind under it, nearly always clears the path too (a bind would
// fall back to the swap for the rest).
TEST_F(SocketPathInTmp, EveryBindLandsWhileAnotherUserSwapsAFileAndADirectoryAtThePath) {
  InOwnTmp([] {
    const std::string path = "/tmp/agent.sock";
    quorv::test::KindSwapper swapper(path, "/tmp/swapped");
    ASSERT_TRUE(swapper.ok());
    ASSERT_TRUE(quorv::test::wait_until([&] { return LstatOf(path).st_uid == quorv::test::kOtherUid; }));
    constexpr int kBinds = 1000;
    int failed = 0, elsewhere = 0;
    for (int i = 0; i < kBinds; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      int error = 0;
      if (!quorv::BindSocketAtPath(fd, path, error)) {
        ++failed;
        if (failed == 1) ADD_FAILURE() << "first failed bind: " << strerror(error);
      } else {
        // The swapper cannot move a file of root's out of the sticky /tmp.
        const struct stat st = LstatOf(path);
        if (!S_ISSOCK(st.st_mode) || st.st_uid != 0) ++elsewhere;
        ::unlink(path.c_str());
      }
      ::close(fd);
    }
    EXPECT_EQ(failed, 0) << "of " << kBinds;
    EXPECT_EQ(elsewhere, 0) << "of " << kBinds;
    int cleared = 0;
    for (int i = 0; i < kBinds; ++i) {
      // Each clearing meets the swapper at work: the path filled again.
      ASSERT_TRUE(quorv::test::wait_until([&] { return LstatOf(path).st_mode != 0; }, 10000, 1));
      int error = 0;
      if (quorv::ClearSocketPath(path, error)) ++cleared;
    }
    // Nearly every one: only changes of kind between a look and the removal,
    // four in a row, end a clearing (without a look again, most end so).
    EXPECT_GE(cleared, kBinds * 9 / 10);
    // What a bind took out of the path is gone, but for the directories.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
      if (entry.path().filename().string().rfind("agent.sock.moved-", 0) != 0) continue;
      EXPECT_EQ(entry.symlink_status().type(), std::filesystem::file_type::directory) << entry.path();
    }
  });
}

// The mounts of this namespace at `path`.
int MountsAt(const std::string& path) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  int n = 0;
  while (std::getline(info, line)) {
    // Field 5 is the mount point.
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == path) ++n;
  }
  return n;
}

// File systems mounted one over another on a directory at the path (as a
// user stacks FUSE mounts): all of them are detached, with one line in the
// log for the lot, and the path is cleared, or the socket bound there: by
// the clearing, or, when the clearing fails first (every name it may move
// the directory to taken, which it finds before the mounts), by the swap.
TEST_F(SocketPathInTmp, EveryFileSystemStackedAtThePathIsDetached) {
  InOwnTmp([] {
    quorv::test::LogCapture log;
    constexpr int kLayers = 6;
    const std::string taken = "/tmp/taken";
    ASSERT_EQ(::mkdir(taken.c_str(), 0755), 0);
    enum class Way { kCleared, kBound, kSwapped };
    for (Way way : {Way::kCleared, Way::kBound, Way::kSwapped}) {
      const std::string path = way == Way::kCleared ? "/tmp/agent.sock"
                               : way == Way::kBound ? "/tmp/service.sock"
                                                    : "/tmp/swapped.sock";
      SCOPED_TRACE(path);
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      for (int layer = 0; layer < kLayers; ++layer) {
        ASSERT_EQ(::mount("stacked", path.c_str(), "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
      }
      ASSERT_EQ(MountsAt(path), kLayers);
      int error = 0;
      if (way == Way::kCleared) {
        EXPECT_TRUE(quorv::ClearSocketPath(path, error)) << strerror(error);
        EXPECT_EQ(LstatOf(path).st_mode, 0u);
      } else {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const auto aside =
            way == Way::kSwapped
                ? std::function<std::string(const std::string&)>([&](const std::string&) { return taken; })
                : quorv::AsideName;
        EXPECT_TRUE(quorv::BindSocketAtPath(fd, path, error, aside)) << strerror(error);
        EXPECT_TRUE(S_ISSOCK(LstatOf(path).st_mode));
        ::close(fd);
      }
      EXPECT_EQ(MountsAt(path), 0);
      EXPECT_EQ(log.Count("[zksocket] " + path + " had " + std::to_string(kLayers) +
                              " file systems mounted on it, one over another: detached",
                          LOG_LEVEL_WARNING),
                1);
      EXPECT_FALSE(log.AnyHolds(path + " had a file system mounted on it"));
    }
  });
}

}  // namespace
