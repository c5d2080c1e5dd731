// How long the connection manager's first reactor stalls while the host
// event listener takes the on-line report and the VPN client's RPC service
// (the stand-in, tests/peers/rpc_server_peer.py) holds the VPN Login for 3 s.
// The owner passes every state change to the listener, as the remote client
// does. A 10 ms timer on the first reactor records its worst lateness from
// the on-line report until the held Login has been answered. The first reactor
// also carries the logon connection and the remote-control listener, so its
// lateness is what every peer of the host waits. (The logon before the
// report is the connection manager's own and not counted here.)
// Prints the figure, then "RATIO listener_state_stall <100 ms / worst lateness>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "bench_result.h"
#include "core/base/task_bind.h"
#include "service/listener/mac_client_event_listener.h"
#include "service/listener/vpn_rpc_logon.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "support/child_process.h"
#include "support/logon_server_peer.h"
#include "support/programs.h"
#include "support/reporting_connect_owner.h"
#include "support/temp_dir.h"
#include "support/web_api_peer.h"
#include "timer_lateness.h"

namespace {

constexpr unsigned long kTickMs = 10;
const int kHoldMs = FullOrShort(3000, 500);
constexpr double kBudgetMs = 100.0;

// Runs the logon and the held VPN Login; false with the reason on stderr.
// Everything it starts has ended when it returns.
bool Measure(double* worst_ms, double* seconds) {
  quorv::test::TempDir dir;
  quorv::test::WebApiPeer web(dir.path());
  if (!web.running()) {
    std::fprintf(stderr, "stand-in web API did not start\n");
    return false;
  }
  web.Script(R"({"/remote/get-fastcode": {"code": "0", "datas": [["fastcode", "1234567890"], ["password", "pw"]]}})");
  // The logon server hands out the host's remote id, which the VPN Login needs.
  quorv::test::LogonServerPeer logon(dir.file("server.crt"), dir.file("server.key"), {"--host_id", "7701"});
  quorv::test::ChildProcess rpc(
      quorv::test::python_peer("rpc_server_peer.py", {"--hold-login-ms", std::to_string(kHoldMs)}));
  std::istringstream ports(rpc.wait_for("PORTS ", 60000));
  VpnRpcAddress address;
  ports >> address.request_port >> address.event_port;
  if (!logon.ok() || address.event_port == 0) {
    std::fprintf(stderr, "stand-in logon server or VPN RPC service did not start\n");
    return false;
  }
  SetBuiltinHost(BuiltinHost::kWebSite, "127.0.0.1");
  const std::string config = dir.file("quorv.conf");
  CRefObj<ConfigManagerRaw2> store = ConfigManagerRaw2::create(config);
  store->set_value("", "user", "bench");
  store->set_value("", "pass", "bench");
  store->set_value("", "dvapi", web.server().c_str());
  store->set_value("", "httpsserver", ("localhost:" + std::to_string(logon.port())).c_str());

  CRefObj<CMacClientEventListener> listener(new CMacClientEventListener("", config.c_str()));
  auto vpn = std::make_unique<VpnRpcLogon>(address, listener->VPNView());
  vpn->SetLoginDelayMs(0);
  listener->SetVpnLogon(std::move(vpn));
  listener->SetPubSubHost("127.0.0.1");

  LatenessProbe probe;
  quorv::test::ReportingConnectOwner owner(listener.get());
  owner.before_report = [&probe](int state) {
    if (state == RC_STATUS_LOGED) probe.armed = true;
  };
  if (!owner.Start()) return false;
  owner.SetConfigStore(WeakRefObj<IConfigManagerRaw>(store.get()));

  CRefObj<ITask> tick(ITaskBind(LatenessTick{&probe, kTickMs}));
  owner.FirstReactor().SetTimer(tick.get(), kTickMs, false);

  const auto start = std::chrono::steady_clock::now();
  owner.Logon();
  const bool online = owner.WaitFor({RC_STATUS_LOGING, RC_STATUS_LOGED, 0}, 1, 30000);
  const bool held = online && !rpc.wait_for("LOGIN-HELD ", 30000).empty() && listener->WaitVpnIdle(30000);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  probe.armed = false;
  owner.FirstReactor().KillTimer(tick.get());
  owner.Stop();
  *worst_ms = static_cast<double>(probe.worst.load());
  if (!held) std::fprintf(stderr, online ? "the VPN Login was not answered\n" : "the host did not come on line\n");
  return held;
}

void Run() {
  double worst = 0, seconds = 0;
  if (!Measure(&worst, &seconds)) throw CouldNotMeasure("the logon with a held VPN Login did not complete");
  std::printf("logon, then a VPN Login held %d ms: %.2f s\n", kHoldMs, seconds);
  std::printf("worst lateness of a %lu ms timer on the first reactor: %.0f ms\n", kTickMs, worst);
  PrintRatio("listener_state_stall", kBudgetMs / std::max(worst, 1.0), 2);
}

}  // namespace

int main() { return RunBenchmark(Run); }
