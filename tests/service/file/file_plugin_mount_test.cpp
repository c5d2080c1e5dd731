// The file plugin where file systems end: moves onto a tmpfs (a copy that
// keeps links as links, modes and times, and removes the source only once the
// copy is whole) and uploads into a tmpfs that fills up. The mounts live in a
// mount namespace of the test's own thread, so nothing outside sees them and
// nothing is left behind. Needs root (CAP_SYS_ADMIN); skips without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "file_host.h"
#include "file_test_helpers.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace quorv {
namespace {

using test::LinesWith;
using test::RandomBytes;
using test::read_file;
using test::Sha256Sum;
using test::write_file;

// Runs `body` on a thread of its own in a new, private mount namespace; the
// threads it starts (the host's reactor and parsers) share that namespace.
// False when no namespace could be made.
bool InMountNamespace(const std::function<void()>& body) {
  bool made = false;
  std::thread runner([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    made = true;
    body();
  });
  runner.join();
  return made;
}

class FilePluginMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for tmpfs mounts";
    tree_ = dir_.file("T");
    ASSERT_EQ(0, ::mkdir(tree_.c_str(), 0755));
  }

  std::string T(const std::string& relative) const { return tree_ + "/" + relative; }
  // A tmpfs of `size` ("1m") at T/<relative>; inside the namespace only.
  bool MountTmpfs(const std::string& relative, const std::string& size) {
    return ::mkdir(T(relative).c_str(), 0755) == 0 &&
           ::mount("tmpfs", T(relative).c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }

  std::string Peer(test::FileHost& host, const std::vector<std::string>& commands) {
    std::vector<std::string> args = {"--file", host.GetAddress()};
    args.insert(args.end(), commands.begin(), commands.end());
    test::ChildProcess peer(test::python_peer("controller_peer.py", args));
    const std::string out = peer.read_all(120000);
    EXPECT_EQ(std::string::npos, out.find("BAD-")) << out;
    EXPECT_EQ(std::string::npos, out.find("ERROR")) << out;
    return out;
  }

  test::TempDir dir_;
  std::string tree_;
};

TEST_F(FilePluginMounts, MoveAcrossFileSystemsCopiesWithoutFollowingLinks) {
  const bool made = InMountNamespace([&] {
    ASSERT_TRUE(MountTmpfs("mnt", "16m"));
    ASSERT_TRUE(MountTmpfs("tiny", "64k"));
    // The source tree: a file with its own mode and time, a subdirectory, a
    // link to a directory outside, a dangling link and a FIFO.
    ASSERT_EQ(0, ::mkdir(T("outside").c_str(), 0755));
    ASSERT_TRUE(write_file(T("outside/keep"), "outside"));
    ASSERT_EQ(0, ::mkdir(T("src").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(T("src/sub").c_str(), 0755));
    ASSERT_TRUE(write_file(T("src/a"), "file a"));
    ASSERT_TRUE(write_file(T("src/sub/b"), "file b"));
    ASSERT_EQ(0, ::symlink(T("outside").c_str(), T("src/out").c_str()));
    ASSERT_EQ(0, ::symlink("nowhere", T("src/dangling").c_str()));
    ASSERT_EQ(0, ::mkfifo(T("src/p").c_str(), 0600));
    ASSERT_EQ(0, ::chmod(T("src/a").c_str(), 0640));
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, T("src/a").c_str(), times, 0));
    ASSERT_EQ(0, ::chmod(T("src").c_str(), 0750));
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, T("src").c_str(), times, 0));
    ASSERT_TRUE(write_file(T("f"), "new contents"));
    ASSERT_TRUE(write_file(T("mnt/g"), "old contents"));
    ASSERT_EQ(0, ::symlink(T("outside").c_str(), T("linkdir").c_str()));
    ASSERT_TRUE(write_file(T("large"), RandomBytes(256 << 10, 3)));

    FileParserOptions options;
    options.root = tree_;
    test::FileHost host(options);
    ASSERT_TRUE(host.Listen());
    const std::string out = Peer(host, {"rename", T("src"), T("mnt"), "rename", T("f"), T("mnt/g"), "rename",
                                        T("linkdir"), T("mnt/ld"), "rename", T("large"), T("tiny/large")});
    EXPECT_EQ("RESPOND 0 0\nRESPOND 0 0\nRESPOND 0 0\nRESPOND -1 " + std::to_string(ENOSPC) + "\n",
              LinesWith(out, "RESPOND"));

    // An existing directory received the tree, whole.
    struct stat st {};
    EXPECT_NE(0, ::lstat(T("src").c_str(), &st));
    EXPECT_EQ("file a", read_file(T("mnt/src/a")));
    EXPECT_EQ("file b", read_file(T("mnt/src/sub/b")));
    ASSERT_EQ(0, ::lstat(T("mnt/src/a").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1000000000, st.st_mtime);
    ASSERT_EQ(0, ::lstat(T("mnt/src").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    EXPECT_EQ(1000000000, st.st_mtime);
    char target[256] = {};
    ASSERT_GT(::readlink(T("mnt/src/out").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_EQ(T("outside"), target);
    ASSERT_EQ(0, ::lstat(T("mnt/src/dangling").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, ::lstat(T("mnt/src/p").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ("outside", read_file(T("outside/keep")));  // the link's tree untouched
    // A file replaces a file; a link moves as a link.
    EXPECT_EQ("new contents", read_file(T("mnt/g")));
    EXPECT_NE(0, ::lstat(T("f").c_str(), &st));
    ASSERT_EQ(0, ::lstat(T("mnt/ld").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("outside", read_file(T("outside/keep")));
    // A copy that does not fit leaves the source and no partial file.
    EXPECT_EQ(256u << 10, read_file(T("large")).size());
    EXPECT_EQ("", test::run_program({"ls", "-A", T("tiny")}));
    ::umount2(T("mnt").c_str(), MNT_DETACH);
    ::umount2(T("tiny").c_str(), MNT_DETACH);
  });
  if (!made) GTEST_SKIP() << "no mount namespace";
}

TEST_F(FilePluginMounts, FullDiskKeepsWhatWasStoredAndResumes) {
  const bool made = InMountNamespace([&] {
    ASSERT_TRUE(MountTmpfs("small", "1m"));
    const std::string local = dir_.file("two.bin");
    ASSERT_TRUE(write_file(local, RandomBytes(2u << 20, 9)));
    FileParserOptions options;
    options.root = tree_;
    test::FileHost host(options);
    ASSERT_TRUE(host.Listen());

    std::string out = Peer(host, {"upload", local, T("small/D")});
    const std::string respond = LinesWith(out, "RESPOND");
    EXPECT_TRUE(respond == "RESPOND -1 " + std::to_string(ENOSPC) + "\n" ||
                respond == "RESPOND -1 " + std::to_string(EFBIG) + "\n")
        << out;
    // Nothing acknowledged that is not stored; the stored part stays.
    const std::string acked = LinesWith(out, "ACKED");
    ASSERT_FALSE(acked.empty()) << out;
    struct stat st {};
    ASSERT_EQ(0, ::stat(T("small/D.###").c_str(), &st));
    EXPECT_LE(std::stoull(acked.substr(6)), static_cast<uint64_t>(st.st_size));
    EXPECT_GT(st.st_size, 0);
    const off_t kept = st.st_size;

    // Room again: the upload goes on from what was stored.
    ASSERT_EQ(0, ::mount(nullptr, T("small").c_str(), nullptr, MS_REMOUNT, "size=8m"));
    out = Peer(host, {"upload", local, T("small/D")});
    EXPECT_EQ("ACCEPT 2 " + std::to_string(kept) + "\n", LinesWith(out, "ACCEPT")) << out;
    EXPECT_EQ("UPLOADED " + std::to_string(2u << 20) + "\n", LinesWith(out, "UPLOADED"));
    EXPECT_EQ(Sha256Sum(local), Sha256Sum(T("small/D")));
    EXPECT_NE(0, ::stat(T("small/D.###").c_str(), &st));
    ::umount2(T("small").c_str(), MNT_DETACH);
  });
  if (!made) GTEST_SKIP() << "no mount namespace";
}

// A delete empties its tree down to the file systems mounted inside it: a
// mount point and all it holds stay, and the peer hears EXDEV. A delete of a
// path inside the mounted file system itself still removes it.
TEST_F(FilePluginMounts, DeleteStopsAtAFileSystemMountedInsideTheTree) {
  const bool made = InMountNamespace([&] {
    ASSERT_EQ(0, ::mkdir(T("del").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(T("del/sub").c_str(), 0755));
    ASSERT_TRUE(write_file(T("del/a"), "a"));
    ASSERT_TRUE(write_file(T("del/sub/b"), "b"));
    ASSERT_TRUE(MountTmpfs("del/sub/mnt", "1m"));
    ASSERT_TRUE(write_file(T("del/sub/mnt/data"), "kept"));
    ASSERT_EQ(0, ::mkdir(T("del/sub/mnt/inner").c_str(), 0755));
    ASSERT_TRUE(write_file(T("del/sub/mnt/inner/c"), "c"));

    FileParserOptions options;
    options.root = tree_;
    test::FileHost host(options);
    ASSERT_TRUE(host.Listen());
    const std::string out = Peer(host, {"delete", T("del"), "delete", T("del/sub/mnt/inner")});
    EXPECT_EQ("RESPOND -1 " + std::to_string(EXDEV) + "\nRESPOND 0 0\n", LinesWith(out, "RESPOND")) << out;

    struct stat st {};
    EXPECT_NE(0, ::lstat(T("del/a").c_str(), &st));
    EXPECT_NE(0, ::lstat(T("del/sub/b").c_str(), &st));
    EXPECT_EQ("kept", read_file(T("del/sub/mnt/data")));
    EXPECT_NE(0, ::lstat(T("del/sub/mnt/inner").c_str(), &st));
    ::umount2(T("del/sub/mnt").c_str(), MNT_DETACH);
  });
  if (!made) GTEST_SKIP() << "no mount namespace";
}

}  // namespace
}  // namespace quorv
