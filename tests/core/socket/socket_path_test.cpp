// Clearing a socket's path: a directory found there is moved aside whole, and
// the move never replaces what already has the name it is given (the names
// come from the test here, so that one of them is taken). Binding there
// succeeds however fast another thread keeps putting things at the path.
#include "core/socket/socket_path.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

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

}  // namespace
