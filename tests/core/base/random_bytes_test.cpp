// The kernel-backed random bytes: every length is filled, and values differ
// between calls and between processes started at the same second (the fault
// of a time-seeded rand()).
#include "core/base/random_bytes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

TEST(RandomBytes, FillsEveryLengthWithFreshBytes) {
  for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{256}, size_t{1} << 20}) {
    std::vector<unsigned char> a(length, 0), b(length, 0);
    ASSERT_TRUE(random_bytes(a.data(), a.size())) << length;
    ASSERT_TRUE(random_bytes(b.data(), b.size())) << length;
    if (length >= 7) {
      EXPECT_NE(a, b) << length;  // equal with a chance of 2^-56 at most
    }
  }
  // A mebibyte from the kernel uses every byte value.
  std::vector<unsigned char> big(size_t{1} << 20);
  ASSERT_TRUE(random_bytes(big.data(), big.size()));
  EXPECT_EQ(256u, std::set<unsigned char>(big.begin(), big.end()).size());
}

TEST(RandomBytes, NumbersAreNonNegativeAndDifferAcrossProcesses) {
  std::set<int32_t> seen;
  for (int i = 0; i < 64; ++i) {
    int32_t n = random_nonnegative_int();
    EXPECT_GE(n, 0);
    seen.insert(n);
  }
  EXPECT_GT(seen.size(), 60u);
  // Children forked in the same second draw different numbers.
  std::set<int32_t> children;
  for (int i = 0; i < 4; ++i) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int32_t n = random_nonnegative_int();
      ssize_t w = ::write(fds[1], &n, sizeof n);
      ::_exit(w == sizeof n ? 0 : 1);
    }
    ::close(fds[1]);
    int32_t n = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof n), ::read(fds[0], &n, sizeof n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    children.insert(n);
  }
  EXPECT_EQ(4u, children.size());
}

}  // namespace
