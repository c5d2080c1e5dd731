// The VPN frame path end to end (card -> send thread -> router or link ->
// card) between two namespaces, by iperf3 -t 5 over the cards: through the
// stand-in router, over a direct P2P link, and as peers a socat tap-over-UDP
// tunnel (MTU 1200) and n2n, edge to edge and through its supernode (direct
// UDP between the edges dropped). The ratios that count are CPU seconds per
// GB received: the two members' (utime + stime, the stand-in router left
// out) against the two socat processes' for the same iperf3 run; the
// throughput ratios follow the machine's load and are information. Needs root, namespaces, tap cards, iperf3,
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
#include "process_cpu.h"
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

// One iperf3 run: Mbit/s and bytes received, and the CPU seconds the
// tunnel's processes used meanwhile.
struct Run {
  double mbits = 0;
  double bytes = 0;
  double cpu = 0;
  // CPU seconds per GB received; 0 when nothing was measured.
  double CpuPerGb() const { return bytes > 0 && cpu > 0 ? cpu / (bytes / 1e9) : 0; }
};

double CpuOf(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) {
    const double s = ProcessCpuSeconds(pid);
    if (s < 0) return -1;
    sum += s;
  }
  return sum;
}

double JsonNumber(const std::string& json, size_t from, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":", from);
  return at == std::string::npos ? 0 : std::atof(json.c_str() + at + key.size() + 3);
}

// iperf3 from "a" for five seconds to a server at `address` in namespace
// "b", with the CPU time of `tunnel` (the processes carrying the frames);
// zeros when the run failed.
Run Iperf(VpnLab& lab, const std::string& address, const std::vector<pid_t>& tunnel) {
  ChildProcess server(Cat(lab.In("b"), {"iperf3", "-s", "-1", "-B", address, "--forceflush"}));
  if (server.wait_for("Server listening").empty() && !server.running()) return {};
  const double cpu_before = CpuOf(tunnel);
  const std::string json = run_program(Cat(lab.In("a"), {"iperf3", "-c", address, "-t", "5", "-J"}), 60000);
  const double cpu_after = CpuOf(tunnel);
  const size_t sum = json.find("\"sum_received\"");
  if (sum == std::string::npos) return {};
  Run run;
  run.mbits = JsonNumber(json, sum, "bits_per_second") / 1e6;
  run.bytes = JsonNumber(json, sum, "bytes");
  if (cpu_before >= 0 && cpu_after >= 0) run.cpu = cpu_after - cpu_before;
  return run;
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

  Run router, p2p, socat;
  double n2n = 0, n2n_relay = 0;
  {
    // No rendezvous server: no link comes up, every frame goes through the router.
    VpnLab lab;
    if (!lab.Start({55}, false)) throw CouldNotMeasure("the VPN lab did not start");
    ChildProcess& ma = lab.Member("a", 4, {"55:0"}, "172.0.0.5");
    ChildProcess& mb = lab.Member("b", 9, {"55:0"}, "172.0.0.10");
    ma.wait_for("JOINED 55 ");
    mb.wait_for("JOINED 55 ");
    if (Reaches(lab, "172.0.0.10")) router = Iperf(lab, "172.0.0.10", {ma.pid(), mb.pid()});

    // socat: a tap card in each namespace, frames as UDP datagrams.
    ChildProcess sa(Cat(lab.In("a"), {"socat", "TUN:10.44.0.1/24,tun-type=tap,tun-name=sq0,iff-up",
                                      "UDP-DATAGRAM:10.33.2.2:5555,bind=10.33.1.2:5555"}));
    ChildProcess sb(Cat(lab.In("b"), {"socat", "TUN:10.44.0.2/24,tun-type=tap,tun-name=sq0,iff-up",
                                      "UDP-DATAGRAM:10.33.1.2:5555,bind=10.33.2.2:5555"}));
    for (const char* ns : {"a", "b"}) {
      wait_until([&] { return lab.lab().Exec(lab.Ns(ns), {"ip", "link", "set", "sq0", "mtu", "1200"}); }, 10000);
    }
    if (Reaches(lab, "10.44.0.2")) socat = Iperf(lab, "10.44.0.2", {sa.pid(), sb.pid()});

    // n2n: a supernode in "n", an edge in each member namespace.
    ChildProcess super(Cat(lab.In("n"), {"supernode", "-l", "7654"}));
    auto edges = [&](double* rate) {
      ChildProcess ea(Cat(lab.In("a"), {"edge", "-d", "nq0", "-a", "10.55.0.1", "-s", "255.255.255.0", "-c", "vq", "-k",
                                        "benchkey", "-l", "10.33.1.1:7654", "-M", "1200"}));
      ChildProcess eb(Cat(lab.In("b"), {"edge", "-d", "nq0", "-a", "10.55.0.2", "-s", "255.255.255.0", "-c", "vq", "-k",
                                        "benchkey", "-l", "10.33.2.1:7654", "-M", "1200"}));
      if (Reaches(lab, "10.55.0.2")) *rate = Iperf(lab, "10.55.0.2", {}).mbits;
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
      p2p = Iperf(lab, "172.0.0.10", {a.pid(), b.pid()});
    }
  }

  std::printf("vpn router path       %8.1f Mbit/s  %6.2f CPU s/GB (members)\n", router.mbits, router.CpuPerGb());
  std::printf("vpn p2p path          %8.1f Mbit/s  %6.2f CPU s/GB (members)\n", p2p.mbits, p2p.CpuPerGb());
  std::printf("socat tap over udp    %8.1f Mbit/s  %6.2f CPU s/GB\n", socat.mbits, socat.CpuPerGb());
  std::printf("n2n edge to edge      %8.1f Mbit/s\n", n2n);
  std::printf("n2n through supernode %8.1f Mbit/s\n", n2n_relay);
  PrintRatio("vpn_p2p_vs_socat", Ratio(p2p.mbits, socat.mbits));
  PrintRatio("vpn_p2p_vs_n2n", Ratio(p2p.mbits, n2n));
  PrintRatio("vpn_router_vs_n2n_relay", Ratio(router.mbits, n2n_relay));
  // socat's CPU per GB over ours: higher is better.
  PrintRatio("vpn_router_cpu_vs_socat", Ratio(socat.CpuPerGb(), router.CpuPerGb()));
  PrintRatio("vpn_p2p_cpu_vs_socat", Ratio(socat.CpuPerGb(), p2p.CpuPerGb()));
}

}  // namespace

int main() { return RunBenchmark(Measure); }
