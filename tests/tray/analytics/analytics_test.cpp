// The analytics client against a Python collector written from the hit
// tables (its own encoder; 200, 204, a split status line and silence), a
// real nginx, and a loopback listener whose backlog is full; the state file
// read back with crudini.
#include "tray/analytics/ga_measurement_protocol.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using quorv::test::ChildProcess;
using quorv::test::TempDir;

namespace {

// The threads of this process, from /proc.
int ThreadCount() {
  const std::string status = quorv::test::read_file("/proc/self/status");
  const size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 8);
}

std::string Crudini(const std::string& file, const std::string& key) {
  return quorv::test::run_program({"crudini", "--get", file, "ga", key});
}

class Analytics : public ::testing::Test {
 protected:
  // A collector in `mode`; answers its "host:port".
  std::string StartCollector(const std::string& mode) {
    collector =
        std::make_unique<ChildProcess>(quorv::test::python_peer("analytics_collector.py", {"serve", "--answer", mode}));
    const std::string port = collector->wait_for("PORT ");
    return port.empty() ? "" : "127.0.0.1:" + port;
  }
  // The body of the next hit the collector received.
  std::string NextHit(int timeout_ms = quorv::test::kPeerWaitMs) { return collector->wait_for("HIT ", timeout_ms); }

  TempDir dir;
  std::unique_ptr<ChildProcess> collector;
};

// Every builder, byte for byte against the collector script's own builder.
TEST_F(Analytics, HitsMatchTheTables) {
  GAMeasurementProtocol mp(3);
  ASSERT_FALSE(mp.LoadUserRoamingConfig(dir.path().c_str()));
  mp.SetTid("UA-1");
  mp.SetUid("u 1");
  mp.SetAppName("Mirrant客户端 (MAC)");
  mp.SetAppId("com.example.q");
  mp.SetAppInstallId("com.example.q");
  mp.SetVersion("V1.2.7626 beta");
  const std::string cid = mp.GetCid();
  ASSERT_EQ(cid.size(), 36u);

  struct Case {
    std::string kind;
    std::vector<std::string> args;
    std::function<void()> build;
  };
  const std::string odd = " -_.";
  const std::vector<Case> cases = {
      {"page", {"host a", "/p?x=1", odd}, [&] { mp.pageTracking("host a", "/p?x=1", " -_."); }},
      {"event", {"分类", "点击", "label", "7"}, [&] { mp.eventTracking("分类", "点击", "label", "7"); }},
      {"transaction",
       {"t1", "aff", "1.5", "0", "0.1", "CNY"},
       [&] { mp.ETTransactionHit("t1", "aff", "1.5", "0", "0.1", "CNY"); }},
      {"item",
       {"t1", "名", "2", "3", "c&d", "cat", "EUR"},
       [&] { mp.ETItemHit("t1", "名", "2", "3", "c&d", "cat", "EUR"); }},
      {"social", {"like", "net", "t=1"}, [&] { mp.SocialInteractions("like", "net", "t=1"); }},
      {"exception", {"boom!", "1"}, [&] { mp.ExceptionTracking("boom!", "1"); }},
      {"timing",
       {"c", "v", "10", "l", "1", "2", "3", "4", "5"},
       [&] { mp.userTimingTracking("c", "v", "10", "l", "1", "2", "3", "4", "5"); }},
      {"screen", {"主窗口"}, [&] { mp.appOrScreenTracking("主窗口"); }},
  };
  for (const Case& c : cases) {
    c.build();
    std::vector<std::string> argv = {
        "hit", c.kind, "UA-1", cid, "u 1", "Mirrant客户端 (MAC)", "com.example.q", "V1.2.7626 beta", "com.example.q"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(mp.LastHit() + "\n", quorv::test::run_program(quorv::test::python_peer("analytics_collector.py", argv)))
        << c.kind;
  }
  EXPECT_EQ(CMeasurementProtocol::Encode(" -_.aZ09"), "%20%2D%5F%2EaZ09");
  EXPECT_EQ(CMeasurementProtocol::Encode("中"), "%E4%B8%AD");
  EXPECT_NE(mp.LastHit().find("&ul=&cd="), std::string::npos);
}

// The state file: a client id made on first start, seven keys per save,
// test_tid kept and in force, an unwritable folder survived.
TEST_F(Analytics, StateFile) {
  const std::string file = dir.file("sub/gaplugin.ini");
  {
    CMeasurementProtocol mp(3);
    EXPECT_FALSE(mp.LoadUserRoamingConfig(dir.file("sub").c_str()));
    EXPECT_EQ(mp.GetCid().size(), 36u);
    mp.SetAppName("名字");
    for (const char* key : {"tid", "cid", "uid", "app_name", "app_id", "app_install_id", "app_version"}) {
      EXPECT_NE(Crudini(file, key).rfind("<exit", 0), 0u) << key;
    }
    EXPECT_EQ(Crudini(file, "cid"), mp.GetCid() + "\n");
    EXPECT_EQ(Crudini(file, "app_name"), "名字\n");
  }
  ASSERT_EQ(quorv::test::run_program({"crudini", "--set", file, "ga", "test_tid", "UA-TEST"}), "");
  {
    CMeasurementProtocol mp(3);
    EXPECT_TRUE(mp.LoadUserRoamingConfig(dir.file("sub").c_str()));
    const std::string cid = mp.GetCid();
    EXPECT_EQ(mp.GetTid(), "UA-TEST");
    mp.SetTid("UA-OTHER");
    EXPECT_EQ(mp.GetTid(), "UA-TEST");
    mp.EventTracking("a", "b", "c", "d");
    EXPECT_EQ(mp.LastHit().rfind("v=1&tid=UA-TEST&cid=" + cid + "&", 0), 0u);
    EXPECT_EQ(Crudini(file, "test_tid"), "UA-TEST\n");
    EXPECT_EQ(Crudini(file, "cid"), cid + "\n");
  }
  {
    // A folder below a regular file can never be made.
    quorv::test::write_file(dir.file("plain"), "x");
    CMeasurementProtocol mp(3);
    EXPECT_FALSE(mp.LoadUserRoamingConfig(dir.file("plain/q").c_str()));
    EXPECT_EQ(mp.GetCid().size(), 36u);
    mp.SetTid("UA-2");
    EXPECT_EQ(mp.GetTid(), "UA-2");
  }
}

// Without a collector nothing is queued and no thread or socket is made.
TEST_F(Analytics, NoCollectorSendsNothing) {
  const int before = ThreadCount();
  CMeasurementProtocol mp(3, "");
  mp.EventTracking("a", "b", "c", "d");
  mp.AppOrScreenTracking("s");
  EXPECT_FALSE(mp.LastHit().empty());
  EXPECT_EQ(ThreadCount(), before);
}

// nginx takes each hit once, in the order queued, with the Host it expects.
TEST_F(Analytics, RealServerTakesEachHitOnceInOrder) {
  quorv::test::NginxOptions options;
  options.dir = dir.path();
  options.locations = "location = /collect { return 200; }";
  quorv::test::NginxServer nginx(options);
  ASSERT_TRUE(nginx.started());
  const std::string host = "127.0.0.1:" + std::to_string(nginx.port());
  CMeasurementProtocol mp(3, host);
  std::vector<size_t> lengths;
  for (const char* value : {"1", "22", "333"}) {
    mp.EventTracking("c", "a", "l", value);
    lengths.push_back(mp.LastHit().size());
  }
  ASSERT_TRUE(quorv::test::wait_until([&] { return nginx.access_log().size() >= 3; }, 30000));
  mp.Stop();
  const std::vector<std::string> log = nginx.access_log();
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(log[i].find("POST /collect 200 " + host + "|-|-|" + std::to_string(lengths[i]) + "|"), std::string::npos)
        << log[i];
  }
}

// A 204 is a failure: four tries one second apart, then the next hit.
TEST_F(Analytics, NoContentIsTriedFourTimes) {
  CMeasurementProtocol mp(3, StartCollector("204"));
  mp.EventTracking("c", "a", "l", "first");
  const std::string first = mp.LastHit();
  mp.EventTracking("c", "a", "l", "second");
  const std::string second = mp.LastHit();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(NextHit(), first) << i;
  EXPECT_EQ(NextHit(), second);
  mp.Stop();
}

// A status line that arrives in two pieces still counts as "200 OK": the
// hit is not sent again.
TEST_F(Analytics, SplitStatusLineIsOneSuccess) {
  const std::string host = StartCollector("split");
  CMeasurementProtocol mp(3, host);
  mp.EventTracking("c", "a", "l", "first");
  const std::string first = mp.LastHit();
  mp.EventTracking("c", "a", "l", "second");
  const std::string second = mp.LastHit();
  EXPECT_EQ(collector->wait_for("HOST "), host);
  EXPECT_EQ(NextHit(), first);
  EXPECT_EQ(NextHit(), second);
  mp.Stop();
}

// stop() with the collector silent: returns at once, drops what waits, and
// a later hit starts the sender again.
TEST_F(Analytics, StopCutsASilentCollectorShort) {
  GAMeasurementProtocol mp(3, StartCollector("silent"));
  mp.eventTracking("c", "a", "l", "first");
  const std::string first = mp.LastHit();
  mp.eventTracking("c", "a", "l", "dropped");
  ASSERT_EQ(NextHit(), first);
  const auto start = std::chrono::steady_clock::now();
  mp.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  mp.eventTracking("c", "a", "l", "after");
  EXPECT_EQ(NextHit(), mp.LastHit());
  mp.stop();
}

// stop() while connect hangs on a listener whose backlog is full.
TEST_F(Analytics, StopAbortsAHangingConnect) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fill the accept queue: connections that complete until one does not.
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  {
    CMeasurementProtocol mp(3, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    mp.EventTracking("c", "a", "l", "v");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the connect start
    const auto start = std::chrono::steady_clock::now();
    mp.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
