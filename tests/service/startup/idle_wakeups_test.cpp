// The real quorvad on line and idle sleeps: with its VPN client logged on (its
// pub/sub subscriber running) and also joined to a VPN group with no
// traffic, its threads wake only for their timers, not every millisecond.
// Wake-ups are counted as the kernel counts them: voluntary context switches
// of every thread of the process (/proc/PID/task/*/status).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/net_namespace.h"
#include "support/process_cpu.h"
#include "support/quorvad_host.h"
#include "support/tap_interfaces.h"
#include "support/temp_dir.h"
#include "support/thread_wakeups.h"
#include "vpn/client/vpn_client_lab.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::ControlledPeer;
using quorv::test::kServiceConfigPath;
using quorv::test::kServiceLogPath;
using quorv::test::read_file;
using quorv::test::RouterPeer;
using quorv::test::ServiceServers;
using quorv::test::TempDir;
using quorv::test::write_file;

// How long the service is watched while idle.
int IdleWindowSeconds() {
  const char* text = std::getenv("QUORV_IDLE_WINDOW_S");  // longer runs measure the CPU figure
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 10;
}

// The bound on the wake-ups of a process of `threads` threads in `seconds`
// of idleness, from the waits and timers that may wake them while nothing
// happens:
//  - no thread waits longer than it must: a reactor with nothing due wakes
//    once in kReactorIdleWaitMs (1000 ms; its sweep of sockets waiting without
//    a time-out too), the tap card's reader polls for 1000 ms; the other
//    threads block without a time-out. At most one a second per thread;
//  - the timers that fire meanwhile: the local network check every 5000 ms,
//    the stand-in logon server's keep-alive every 45 s and the host's answer,
//    the pub/sub and VPN keep-alives every 60 s: fewer than 2 a second;
//  - a sanitizer's own thread: ThreadSanitizer's wakes every 100 ms, 10 a
//    second;
//  - a wake-up that does work may take a few switches (a lock handed over, a
//    log line written): a factor of 3 over the sum.
// A thread polling with a 1-ms time-out alone wakes up to 1000 times a second.
long WakeupBound(size_t threads, int seconds) { return (static_cast<long>(threads) + 2 + 10) * 3L * seconds; }

struct IdleFigures {
  size_t threads = 0;  // when the window opened
  long wakeups = 0;
  double cpu_seconds = 0;
  std::string by_thread;  // "tid:switches" of the threads that woke, for a failure's message
};

// Watches `pid` for `seconds`: the wake-ups of its threads (those born in the
// window count whole) and its CPU time.
IdleFigures WatchIdle(pid_t pid, int seconds) {
  const std::map<int, long> before = quorv::test::ThreadSwitches(pid);
  const double cpu = ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  IdleFigures figures;
  figures.threads = before.size();
  figures.cpu_seconds = ProcessCpuSeconds(pid) - cpu;
  figures.wakeups = quorv::test::WakeupsSince(before, pid, &figures.by_thread);
  return figures;
}

// Runs `body` in namespaces of its own, the service's folders empty.
void InServiceHost(const std::function<void()>& body) {
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([&] {
              ASSERT_TRUE(quorv::test::MountServiceFolders());
              ::setenv("QUORV_WEBSITE_HOST", "127.0.0.1", 1);
              body();
            }));
}

// The service on line against the stand-ins, given the host id of member 7
// of the stand-in router, so that its VPN client logs on (identity from the
// web API, then its pub/sub topic subscribed) and joins `groups`.
void IdleOnLine(const std::vector<int>& groups) {
  InServiceHost([&] {
    TempDir dir;
    ServiceServers servers(dir.path());
    ASSERT_TRUE(servers.ok());
    quorv::test::TestCerts certs;
    certs.server_cert = dir.file("server.crt");
    certs.server_key = dir.file("server.key");
    RouterPeer router(dir.path(), certs, "127.0.0.1:0", {7}, {1, 2}, {}, {quorv::test::LabSessionKeyHex()});
    ControlledPeer pubsub("pubsub_server.py");
    ASSERT_TRUE(router.port() > 0 && pubsub.ok());
    std::vector<std::string> group_items;
    for (int g : groups) group_items.push_back(quorv::test::LabGroup(g));
    const std::string group_list = quorv::test::LabGroupList(group_items);
    servers.web().Script(R"({"/remote/get-fastcode": {"code": "0", "datas": [["fastcode", "k123456789"],
                   ["password", "fcp"], ["lastmodifytime", "1700000000"]]},
                   "/dorvanel/remote-info.update": {"code": "0", "datas": [["time", "111"]]},
                   "/vpn/remote": )" +
                         quorv::test::LabIdentity(router.port()) + R"(, "/vpn/grouplist": )" + group_list + "}");
    ASSERT_TRUE(servers.logon().Set("host_id", quorv::test::kLabRemote));
    ::setenv("QUORV_WEBAPI_HOST", servers.web().server().c_str(), 1);
    ::setenv("QUORV_PUBSUB_SERVER", ("127.0.0.1:" + std::to_string(pubsub.port())).c_str(), 1);
    ::setenv("QUORV_RENDEZVOUS_SERVER", "127.0.0.1:4118", 1);
    ASSERT_TRUE(write_file(kServiceConfigPath, servers.Config()));

    ChildProcess service(quorv::test::QuorvadCommand(QUORV_BINARY_DIR, {}));
    ASSERT_TRUE(quorv::test::WaitTrayStatus(1)) << read_file(kServiceLogPath);
    ASSERT_FALSE(pubsub.Expect("RECV", {{"type", "3"}}).empty()) << read_file(kServiceLogPath);
    for (size_t i = 0; i < groups.size(); ++i) {
      const std::string login = router.out().wait_for("LOGIN ");
      ASSERT_NE(login.find("result=0"), std::string::npos) << login << read_file(kServiceLogPath);
    }
    // What logging on set going (uploads, the group's member list) ends first.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const int seconds = IdleWindowSeconds();
    const IdleFigures idle = WatchIdle(service.pid(), seconds);
    std::printf("IDLE seconds=%d threads=%zu wakeups=%ld cpu=%.2fs (thread id:wake-ups%s)\n", seconds,
                idle.threads, idle.wakeups, idle.cpu_seconds, idle.by_thread.c_str());
    ASSERT_GT(idle.threads, 0u);
    EXPECT_LE(idle.wakeups, WakeupBound(idle.threads, seconds)) << "thread id:wake-ups" << idle.by_thread;
    // Still on line and still subscribed: the idleness was not a stall.
    EXPECT_EQ(1, quorv::test::TrayStatus());
  });
}

class QuorvadIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  }
};

TEST_F(QuorvadIdle, OnLineWithTheVpnClientLoggedOnItsThreadsSleep) { IdleOnLine({}); }

TEST_F(QuorvadIdle, InAVpnGroupWithNoTrafficItsThreadsSleep) {
  if (!quorv::test::can_use_tap_cards()) GTEST_SKIP() << "needs tap cards";
  IdleOnLine({1});
}

}  // namespace
