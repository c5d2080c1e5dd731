// Time from a controller's address query to its 200 answer when the host
// logs on to a P2P server over reliable UDP, on loopback: the query arrives
// over TCP at the classification, the endpoint connects its UDP listener to
// the P2P server stand-in (tests/peers/p2p_server.py), logs on, and writes
// the access-address text. Median of 20 queries, each a new logon. A probe
// that blocked the logon (a test connection to an outside host) would take
// seconds. The limit, 300 ms, is printed with the median of 20 queries that
// are refused at once in the same run (the query's own road without a
// logon), then "RATIO address_query_udp <300 ms / median>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_result.h"
#include "core/reactor/reactor.h"
#include "median.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/udp/udp_lib_wrapper.h"
#include "session/logon/connect_manager.h"
#include "support/controlled_peer.h"
#include "support/decider_acceptor.h"
#include "support/tcp_client.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kRounds = FullOrShort(20, 3);
constexpr double kLimitMs = 300.0;

// One query of `mode`; the milliseconds until the answer ends with `tail`,
// or a negative value when it did not.
double Query(unsigned short port, int mode, const std::string& tail) {
  // Each query from a network of its own: a network runs only a few P2P
  // logons at once.
  static int queries = 0;
  const std::string source = "127.40." + std::to_string(++queries % 250) + ".1";
  const auto start = Clock::now();
  quorv::test::TcpClient client(port, source.c_str());
  if (!client.Send("GET query_remote_address?p2pmode=" + std::to_string(mode) + " HTTP/1.1\r\nHost: h\r\n\r\n")) {
    return -1;
  }
  const std::string answer = client.ReceiveUntil(tail, 10000);
  if (answer.size() < tail.size() || answer.compare(answer.size() - tail.size(), tail.size(), tail) != 0) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Measure() {
  quorv::test::ControlledPeer server("p2p_server.py");
  if (!server.ok()) throw CouldNotMeasure("the P2P server stand-in did not start");
  CConnectManager manager;
  CReactor reactor;
  if (!reactor.Run(1)) throw CouldNotMeasure("the reactor did not start");
  std::vector<double> logons, refused;
  {
    CRemtCtrlClient endpoint(&manager);
    quorv::test::DeciderAcceptor acceptor(&endpoint);
    CUDPLibWrapper udp;
    if (!udp.StartListen("127.0.0.1:0", nullptr, false) || !acceptor.StartListen("127.0.0.1", 0, &reactor)) {
      throw CouldNotMeasure("the UDP or TCP listener did not start");
    }
    endpoint.SetReactor(&reactor);
    endpoint.SetAcceptDeadline(&reactor, 20000);
    endpoint.SetUdpListener(&udp);
    endpoint.SetTcpListener(&acceptor);
    quorv::P2PLogonSettings settings;
    // Every logon lasts while the server keeps it; a part is kept for known
    // addresses, which the bench's are not.
    settings.max_logons = 4 * kRounds;
    endpoint.SetP2PLogonSettings(settings);
    manager.set_p2p_server_address("127.0.0.1:" + std::to_string(server.port()));

    // Refused at once: no session id.
    for (int i = 0; i < kRounds; ++i) {
      const double ms = Query(acceptor.Port(), 1, "Content-Length: 0\r\n\r\n");
      if (ms >= 0) refused.push_back(ms);
    }
    manager.set_p2p_sid("bench-sid");
    for (int i = 0; i < kRounds; ++i) {
      const double ms = Query(acceptor.Port(), 1, "UsingMultiChannel://;");
      if (ms >= 0) logons.push_back(ms);
    }
    acceptor.Stop();
  }
  reactor.Stop();
  const double median = Median(logons);
  std::printf("refused query (no logon): median %.2f ms of %zu\n", Median(refused), refused.size());
  std::printf("query to 200 over a UDP logon: median %.2f ms of %zu; limit %.0f ms\n", median, logons.size(), kLimitMs);
  if (logons.size() != static_cast<size_t>(kRounds)) {
    throw CouldNotMeasure(std::to_string(kRounds - logons.size()) + " queries over a UDP logon were not answered");
  }
  PrintRatio("address_query_udp", kLimitMs / median);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
