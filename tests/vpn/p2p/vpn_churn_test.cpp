// Churn: two members whose router connections are dropped or told to leave
// again and again while pings flow both ways, so that joins, leaves, member
// list changes and link set-ups overlap with frames on every path. Built
// with a sanitizer (ThreadSanitizer in the TSAN=1 build), no report may come
// out and the members must still carry frames and end cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <dirent.h>
#include <atomic>
#include <string>
#include <thread>

#include "vpn_lab.h"

namespace {

using namespace quorv::test;

int Reports(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) n += std::string(e->d_name).rfind("sanitizer.", 0) == 0;
    ::closedir(d);
  }
  return n;
}

TEST(VpnChurn, JoinsLeavesAndLinkSetUpsWhileFramesFlowBothWays) {
  if (!VpnLab::Available()) GTEST_SKIP() << "needs root, network namespaces and tap cards";
  VpnLab lab;
  ASSERT_TRUE(lab.Start({55}));
  const std::string log = "log_path=" + lab.dir() + "/sanitizer";
  const std::vector<std::string> env = {"TSAN_OPTIONS=" + log, "ASAN_OPTIONS=" + log};
  ChildProcess& a = lab.Member("a", 4, {"55:0"}, "172.0.0.5", {"--rejoin", "1", "--liveness-ms", "3000"}, env);
  ChildProcess& b = lab.Member("b", 9, {"55:0"}, "172.0.0.10", {"--rejoin", "1", "--liveness-ms", "3000"}, env);
  ASSERT_EQ(a.wait_for("JOINED 55 "), "4");
  ASSERT_EQ(b.wait_for("JOINED 55 "), "9");
  ASSERT_TRUE(wait_until([&] { return lab.Ping("a", "172.0.0.10"); }, 30000));

  std::atomic<bool> stop{false};
  auto pinger = [&](const char* from, const char* to) {
    while (!stop) lab.Ping(from, to, 5);
  };
  std::thread ab(pinger, "a", "172.0.0.10"), ba(pinger, "b", "172.0.0.5");
  for (int round = 0; round < 50; ++round) {
    const uint32_t who = round % 2 ? 9 : 4;
    lab.router().Command((round % 4 < 2 ? "drop " : "leave ") + std::to_string(who));
    // The member joins again at once; wait for its logon.
    ASSERT_FALSE(lab.router().out().wait_for("LOGIN ").empty()) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5 * 100));
  }
  stop = true;
  ab.join();
  ba.join();

  // Both still carry frames after the churn, through one path or the other.
  EXPECT_TRUE(wait_until([&] { return lab.Ping("a", "172.0.0.10") && lab.Ping("b", "172.0.0.5"); }, 30000));
  const int sa = a.stop(10000), sb = b.stop(10000);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;
  EXPECT_EQ(Reports(lab.dir()), 0) << run_program({"sh", "-c", "cat " + lab.dir() + "/sanitizer.*"});
}

}  // namespace
