// Churn: two members whose router connections are dropped or told to leave
// again and again while pings flow both ways, so that joins, leaves, member
// list changes and link set-ups overlap with frames on every path. Built
// with a sanitizer (ThreadSanitizer in the TSAN=1 build), no report may come
// out and the members must still carry frames and end cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <dirent.h>
#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "support/process_cpu.h"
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

// No rendezvous server, so every frame goes through the router, and pings
// both ways keep each member's send thread writing to its router connection
// while the router closes one member's connection after another every 60 to
// 140 ms. The write that finds a connection closed may be the send
// thread's, racing the reactor's read that finds it too. Each member
// must live through every drop and join again before it can be dropped
// once more, and afterwards both must carry frames and end cleanly with no
// sanitizer report.
TEST(VpnChurn, MembersLiveThroughRouterDropsWhileFramesGoThroughTheRouter) {
  if (!VpnLab::Available()) GTEST_SKIP() << "needs root, network namespaces and tap cards";
  constexpr int kTicks = 200;
  VpnLab lab;
  ASSERT_TRUE(lab.Start({55}, false));
  const std::string log = "log_path=" + lab.dir() + "/sanitizer";
  const std::vector<std::string> env = {"TSAN_OPTIONS=" + log, "ASAN_OPTIONS=" + log};
  ChildProcess& a = lab.Member("a", 4, {"55:0"}, "172.0.0.5", {"--rejoin", "1"}, env);
  ChildProcess& b = lab.Member("b", 9, {"55:0"}, "172.0.0.10", {"--rejoin", "1"}, env);
  ASSERT_EQ(a.wait_for("JOINED 55 "), "4");
  ASSERT_EQ(b.wait_for("JOINED 55 "), "9");
  ASSERT_TRUE(wait_until([&] { return lab.Ping("a", "172.0.0.10") && lab.Ping("b", "172.0.0.5"); }, 30000));

  std::atomic<bool> stop{false};
  auto pinger = [&](const char* from, const char* to) {
    while (!stop) lab.Ping(from, to, 5);
  };
  std::thread ab(pinger, "a", "172.0.0.10"), ba(pinger, "b", "172.0.0.5");
  struct Member {
    ChildProcess& process;
    uint32_t client;
    int drops;
    std::chrono::steady_clock::time_point since;  // of its last drop, or the start
  };
  const auto start = std::chrono::steady_clock::now();
  Member members[] = {{a, 4, 0, start}, {b, 9, 0, start}};
  std::mt19937 lot(79);
  std::uniform_int_distribution<int> pause_ms(60, 140);
  std::string failure;
  for (int tick = 0; tick < kTicks && failure.empty(); ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(lot)));
    for (const Member& m : members) {
      if (!ProcessAlive(m.process.pid()))
        failure = "member " + std::to_string(m.client) + " ended after " + std::to_string(m.drops) + " of its drops";
    }
    // Turn about; a member that has not joined again since its last drop
    // ("0") leaves the tick to the other.
    for (int i = 0; i < 2 && failure.empty(); ++i) {
      Member& m = members[(tick + i) % 2];
      if (lab.router().Command("drop " + std::to_string(m.client)) == " 1") {
        ++m.drops;
        m.since = std::chrono::steady_clock::now();
        break;
      }
      if (std::chrono::steady_clock::now() - m.since > std::chrono::milliseconds(kPeerWaitMs))
        failure = "member " + std::to_string(m.client) + " did not join again after drop " + std::to_string(m.drops);
    }
  }
  stop = true;
  ab.join();
  ba.join();
  std::printf("drops: member 4 %d, member 9 %d\n", members[0].drops, members[1].drops);
  EXPECT_EQ(failure, "");
  // Each was dropped, joined again and was dropped once more.
  EXPECT_GE(members[0].drops, 2);
  EXPECT_GE(members[1].drops, 2);

  // Both members join again and carry frames, through the router alone.
  if (failure.empty()) {
    EXPECT_TRUE(wait_until([&] { return lab.Ping("a", "172.0.0.10") && lab.Ping("b", "172.0.0.5"); }, 30000));
    EXPECT_GT(lab.Relayed(4, 9), 0);
    EXPECT_GT(lab.Relayed(9, 4), 0);
  }
  const int sa = a.stop(10000), sb = b.stop(10000);
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;
  EXPECT_EQ(Reports(lab.dir()), 0) << run_program({"sh", "-c", "cat " + lab.dir() + "/sanitizer.*"});
}

}  // namespace
