// The tray bridge's exchange cost against the real service:
//   bridge_exchange  getConfig through the bridge (QServiceClient) against
//                    a bare CServiceIpcClient::GetConfig, both on quorvad's
//                    tray socket in the same run
// quorvad runs in namespaces of its own (quorvad_host.h) against the stand-in
// web API and logon server. The two clients take turns, twenty rounds of 300
// exchanges each, and each side's best round counts, so that the machine's
// load weighs on both alike.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_result.h"
#include "namespace_figures.h"
#include "protocol/ipc/service_ipc_client.h"
#include "support/child_process.h"
#include "support/net_namespace.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "tray/bridge/service_client.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kExchanges = FullOrShort(300, 30);
const int kRounds = FullOrShort(20, 2);

struct Figures {
  double bare_s = -1;    // best round, bare client
  double bridge_s = -1;  // best round, bridge
  char why[128] = "";    // what failed, when a side measured nothing
};

template <class F>
double Seconds(F&& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Measure(Figures& figures) {
  auto fail = [&](const char* why) { std::snprintf(figures.why, sizeof figures.why, "%s", why); };
  if (!quorv::test::MountServiceFolders()) return fail("the service folders could not be mounted");
  ::setenv("QUORV_WEBSITE_HOST", "127.0.0.1", 1);
  quorv::test::TempDir dir;
  quorv::test::ServiceServers servers(dir.path());
  if (!servers.ok()) return fail("the stand-in web API or logon server did not start");
  quorv::test::write_file(quorv::test::kServiceConfigPath, servers.Config());
  quorv::test::ChildProcess service(quorv::test::QuorvadCommand(QUORV_BINARY_DIR, {}));
  if (!quorv::test::WaitTrayStatus(1, 60000)) return fail("quorvad did not come on line");

  QServiceClient bridge;
  CServiceIpcClient bare;
  if (!bridge.Connect(quorv::kIpcServicePath) || !bare.connect(quorv::kIpcServicePath)) {
    return fail("the tray socket refused a client");
  }
  char value[260];
  if (!bare.GetConfig("base", "httpsserver", value)) return fail("GetConfig got no answer");
  double bare_best = 1e9, bridge_best = 1e9;
  bool answered = true;
  for (int round = 0; round < kRounds && answered; ++round) {
    bare_best = std::min(bare_best, Seconds([&] {
                           for (int i = 0; i < kExchanges; ++i) answered &= bare.GetConfig("base", "httpsserver", value);
                         }));
    bridge_best = std::min(bridge_best, Seconds([&] {
                             for (int i = 0; i < kExchanges; ++i) {
                               answered &= !bridge.getConfig("base", "httpsserver").isEmpty();
                             }
                           }));
  }
  if (!answered) return fail("an exchange got no answer");
  figures.bare_s = bare_best;
  figures.bridge_s = bridge_best;
}

void Run() {
  const Figures figures = MeasureInNamespace<Figures>(Measure);
  if (figures.why[0] != '\0') throw CouldNotMeasure(figures.why);
  std::printf("getConfig on quorvad: bare %.1f us, bridge %.1f us (best of %d rounds of %d)\n",
              figures.bare_s / kExchanges * 1e6, figures.bridge_s / kExchanges * 1e6, kRounds, kExchanges);
  PrintRatio("bridge_exchange", figures.bare_s / figures.bridge_s);
}

}  // namespace

int main() { return RunBenchmark(Run); }
