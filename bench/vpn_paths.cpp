// The VPN frame path end to end (card -> send thread -> router or link ->
// card) between two namespaces, by iperf3 -t 5 over the cards: through the
// stand-in router, over a direct P2P link, and as peers a socat tap-over-UDP
// tunnel (MTU 1200) and n2n, edge to edge and through its supernode (direct
// UDP between the edges dropped). Needs root, namespaces, tap cards, iperf3,
// socat and n2n; says what is missing and exits non-zero otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "support/child_process.h"
#include "support/programs.h"
#include "support/wait_until.h"
#include "vpn/p2p/vpn_lab.h"

namespace {

using namespace quorv::test;

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Mbit/s received by an iperf3 server at `address` in namespace "b", sent
// from "a" for five seconds; 0 when the run failed.
double Iperf(VpnLab& lab, const std::string& address) {
  ChildProcess server(Cat(lab.In("b"), {"iperf3", "-s", "-1", "-B", address, "--forceflush"}));
  if (server.wait_for("Server listening").empty() && !server.running()) return 0;
  const std::string json = run_program(Cat(lab.In("a"), {"iperf3", "-c", address, "-t", "5", "-J"}), 60000);
  const size_t sum = json.find("\"sum_received\"");
  if (sum == std::string::npos) return 0;
  const size_t bps = json.find("\"bits_per_second\":", sum);
  if (bps == std::string::npos) return 0;
  return std::atof(json.c_str() + bps + 18) / 1e6;
}

bool Reaches(VpnLab& lab, const std::string& to) {
  return wait_until([&] { return lab.Ping("a", to); }, 30000);
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

void Measure() {
  for (const char* program : {"iperf3", "socat", "edge", "supernode", "busybox"}) {
    if (!have_program(program)) throw CouldNotMeasure(std::string(program) + " is not installed");
  }
  if (!VpnLab::Available()) throw CouldNotMeasure("needs root, network namespaces and tap cards");

  double router = 0, p2p = 0, socat = 0, n2n = 0, n2n_relay = 0;
  {
    // No rendezvous server: no link comes up, every frame goes through the router.
    VpnLab lab;
    if (!lab.Start({55}, false)) throw CouldNotMeasure("the VPN lab did not start");
    lab.Member("a", 4, {"55:0"}, "172.0.0.5").wait_for("JOINED 55 ");
    lab.Member("b", 9, {"55:0"}, "172.0.0.10").wait_for("JOINED 55 ");
    if (Reaches(lab, "172.0.0.10")) router = Iperf(lab, "172.0.0.10");

    // socat: a tap card in each namespace, frames as UDP datagrams.
    ChildProcess sa(Cat(lab.In("a"), {"socat", "TUN:10.44.0.1/24,tun-type=tap,tun-name=sq0,iff-up",
                                      "UDP-DATAGRAM:10.33.2.2:5555,bind=10.33.1.2:5555"}));
    ChildProcess sb(Cat(lab.In("b"), {"socat", "TUN:10.44.0.2/24,tun-type=tap,tun-name=sq0,iff-up",
                                      "UDP-DATAGRAM:10.33.1.2:5555,bind=10.33.2.2:5555"}));
    for (const char* ns : {"a", "b"}) {
      wait_until([&] { return lab.lab().Exec(lab.Ns(ns), {"ip", "link", "set", "sq0", "mtu", "1200"}); }, 10000);
    }
    if (Reaches(lab, "10.44.0.2")) socat = Iperf(lab, "10.44.0.2");

    // n2n: a supernode in "n", an edge in each member namespace.
    ChildProcess super(Cat(lab.In("n"), {"supernode", "-l", "7654"}));
    auto edges = [&](double* rate) {
      ChildProcess ea(Cat(lab.In("a"), {"edge", "-d", "nq0", "-a", "10.55.0.1", "-s", "255.255.255.0", "-c", "vq", "-k",
                                        "benchkey", "-l", "10.33.1.1:7654", "-M", "1200"}));
      ChildProcess eb(Cat(lab.In("b"), {"edge", "-d", "nq0", "-a", "10.55.0.2", "-s", "255.255.255.0", "-c", "vq", "-k",
                                        "benchkey", "-l", "10.33.2.1:7654", "-M", "1200"}));
      if (Reaches(lab, "10.55.0.2")) *rate = Iperf(lab, "10.55.0.2");
    };
    edges(&n2n);
    // Direct UDP between the edges dropped before they start: they never
    // meet, and n2n relays everything through its supernode.
    lab.lab().Exec(lab.Ns("n"), {"nft", "add", "table", "inet", "vqcut"});
    lab.lab().Exec(lab.Ns("n"),
                   {"nft", "add", "chain", "inet", "vqcut", "cut", "{ type filter hook forward priority 0 ; }"});
    lab.lab().Exec(lab.Ns("n"), {"nft", "add", "rule", "inet", "vqcut", "cut", "meta", "l4proto", "udp", "drop"});
    edges(&n2n_relay);
  }
  {
    VpnLab lab;
    if (!lab.Start({55}, true)) throw CouldNotMeasure("the VPN lab did not start");
    ChildProcess& a = lab.Member("a", 4, {"55:0"}, "172.0.0.5");
    ChildProcess& b = lab.Member("b", 9, {"55:0"}, "172.0.0.10");
    a.wait_for("JOINED 55 ");
    b.wait_for("JOINED 55 ");
    if (Reaches(lab, "172.0.0.10") && a.wait_for("LINKS 55 ") == "1" && b.wait_for("LINKS 55 ") == "1") {
      p2p = Iperf(lab, "172.0.0.10");
    }
  }

  std::printf("vpn router path       %8.1f Mbit/s\n", router);
  std::printf("vpn p2p path          %8.1f Mbit/s\n", p2p);
  std::printf("socat tap over udp    %8.1f Mbit/s\n", socat);
  std::printf("n2n edge to edge      %8.1f Mbit/s\n", n2n);
  std::printf("n2n through supernode %8.1f Mbit/s\n", n2n_relay);
  PrintRatio("vpn_router_vs_socat", Ratio(router, socat));
  PrintRatio("vpn_p2p_vs_socat", Ratio(p2p, socat));
  PrintRatio("vpn_p2p_vs_n2n", Ratio(p2p, n2n));
  PrintRatio("vpn_router_vs_n2n_relay", Ratio(router, n2n_relay));
}

}  // namespace

int main() { return RunBenchmark(Measure); }
