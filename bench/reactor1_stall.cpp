// How long the connection manager's first reactor stalls during a logon whose
// fast-code request the stand-in web API answers only after 3 s. A 10 ms
// timer on the first reactor records its worst lateness from the Logon call
// until the host is on line. The first reactor also carries the logon
// connection and the remote-control transport, so its lateness is what every
// peer of the host waits.
// Prints the figure, then "RATIO reactor1_stall <100 ms / worst lateness>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_result.h"
#include "core/base/task_bind.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "session/logon/connect_manager.h"
#include "support/connect_owner.h"
#include "support/logon_server_peer.h"
#include "support/temp_dir.h"
#include "support/web_api_peer.h"
#include "timer_lateness.h"

namespace {

constexpr unsigned long kTickMs = 10;
const int kWebDelayMs = FullOrShort(3000, 500);
constexpr double kBudgetMs = 100.0;

void Measure() {
  quorv::test::TempDir dir;
  quorv::test::WebApiPeer web(dir.path());
  if (!web.running()) {
    throw CouldNotMeasure("stand-in web API did not start");
  }
  web.Script(R"({"/remote/get-fastcode": {"code": "0", "delay_ms": )" + std::to_string(kWebDelayMs) +
             R"(, "datas": [["fastcode", "1234567890"], ["password", "pw"]]}})");
  quorv::test::LogonServerPeer logon(dir.file("server.crt"), dir.file("server.key"));
  if (!logon.ok()) {
    throw CouldNotMeasure("stand-in logon server did not start");
  }
  SetBuiltinHost(BuiltinHost::kWebSite, "127.0.0.1");
  CRefObj<ConfigManagerRaw2> store = ConfigManagerRaw2::create(dir.file("quorv.conf"));
  store->set_value("", "user", "bench");
  store->set_value("", "pass", "bench");
  store->set_value("", "dvapi", web.server().c_str());
  store->set_value("", "httpsserver", ("localhost:" + std::to_string(logon.port())).c_str());

  quorv::test::TestConnectOwner owner;
  if (!owner.Start()) throw CouldNotMeasure("the connection manager did not start");
  owner.SetConfigStore(WeakRefObj<IConfigManagerRaw>(store.get()));

  LatenessProbe probe;
  CRefObj<ITask> tick(ITaskBind(LatenessTick{&probe, kTickMs}));
  owner.FirstReactor().SetTimer(tick.get(), kTickMs, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  probe.armed = true;

  auto start = std::chrono::steady_clock::now();
  owner.Logon();
  bool online = owner.WaitFor({RC_STATUS_LOGING, RC_STATUS_LOGED, 0}, 1, 30000);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  probe.armed = false;
  owner.FirstReactor().KillTimer(tick.get());
  owner.Stop();
  if (!online) {
    throw CouldNotMeasure("the host did not come on line");
  }

  double worst = static_cast<double>(probe.worst.load());
  std::printf("logon with a %d ms fast-code answer took %.2f s\n", kWebDelayMs, seconds);
  std::printf("worst lateness of a %lu ms timer on the first reactor: %.0f ms\n", kTickMs, worst);
  PrintRatio("reactor1_stall", kBudgetMs / std::max(worst, 1.0), 2);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
