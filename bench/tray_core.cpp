// The tray application's hot paths, each against a peer in the same run:
//   tray_gui_stall   the worst GUI-thread getConfig (one every 50 ms) while
//                    the service holds an account login for 10 s, against
//                    100 ms
//   analytics_stop   stop() of the analytics sender while the collector is
//                    silent, against one second
// Peers: the Python stand-ins of the service (tray_ipc_peer.py) and of the
// collector (analytics_collector.py). The bridge's exchange cost is measured
// against the real service by tray_bridge.cpp.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "tray/analytics/measurement_protocol.h"
#include "tray/bridge/service_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// A stand-in started with python3, its output read line by line.
class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    in_ = ::fdopen(out[0], "r");
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (in_ != nullptr) ::fclose(in_);
  }
  // Reads and drops the rest of the output, so the peer never blocks on a
  // full pipe.
  void drain() {
    drain_ = std::thread([this] {
      char line[8192];
      while (std::fgets(line, sizeof line, in_) != nullptr) {
      }
    });
  }
  // The rest of the next line that starts with `prefix`.
  std::string wait_for(const std::string& prefix) {
    char line[8192];
    while (in_ != nullptr && std::fgets(line, sizeof line, in_) != nullptr) {
      std::string text = line;
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.rfind(prefix, 0) == 0) return text.substr(prefix.size());
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  std::thread drain_;
};

std::string PeerScript(const char* name) { return std::string(QUORV_PEERS_DIR) + "/" + name; }

void Measure() {
  char dir_template[] = "/tmp/quorv-bench-XXXXXX";
  if (!::mkdtemp(dir_template)) throw CouldNotMeasure("no temporary folder");
  const std::string dir = dir_template;
  const std::string path = dir + "/service.sock";
  Peer service({"python3", PeerScript("tray_ipc_peer.py"), "serve", path, "--follow-login", "--set", "base.hostname=h1",
                "--set", "peer.login_delay=10000"});
  service.wait_for("READY");
  service.drain();

  QServiceClient bridge(nullptr, QServiceClient::kDefaultReplyTimeoutMs, dir.c_str());
  if (!bridge.Connect(path.c_str())) throw CouldNotMeasure("cannot reach the stand-in");

  // GUI stall while the service holds a login for 10 s.
  bridge.Run();
  bridge.login(1, "", "user1", "s3cret");
  double worst_ms = 0;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    bridge.getConfig("base", "hostname");
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bridge.stop();
  std::printf("worst GUI getConfig during a held login: %.2f ms\n", worst_ms);

  // Stopping the analytics sender with a silent collector.
  Peer collector({"python3", PeerScript("analytics_collector.py"), "serve", "--answer", "silent"});
  const std::string port = collector.wait_for("PORT ");
  double stop_ms = 0;
  {
    CMeasurementProtocol mp(3, "127.0.0.1:" + port);
    mp.EventTracking("bench", "stop", "", "1");
    collector.wait_for("HIT ");
    const auto start = Clock::now();
    mp.Stop();
    stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  std::printf("analytics stop with a silent collector: %.2f ms\n", stop_ms);

  std::string cleanup = "rm -rf " + dir;
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  PrintRatio("tray_gui_stall", 100.0 / std::max(worst_ms, 0.001));
  PrintRatio("analytics_stop", 1000.0 / std::max(stop_ms, 0.001));
}

}  // namespace

int main() { return RunBenchmark(Measure); }
