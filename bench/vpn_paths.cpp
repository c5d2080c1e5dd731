// The VPN frame path end to end (card -> send thread -> router or link ->
// card) between two namespaces, by iperf3 -t 5 over the cards: through the
// stand-in router, over a direct P2P link, and as peers a socat tap-over-UDP
// tunnel (MTU 1200) and n2n, edge to edge and through its supernode (direct
// UDP between the edges dropped). The ratios that count are CPU seconds per
// GB received: the two members' (utime + stime, the stand-in router left
// out) against the two socat processes' for the same iperf3 run; the
// throughput ratios follow the machine's load and are information. Also
// information, printed before the ratios: socat's tap tunnel over TLS 1.2
// over TCP with the suite the router connection negotiates (checked in a
// member's log and in both socat logs; certificate made at run time in the
// lab's directory), so that the encryption, which the router connection
// needs and socat over UDP does not pay, is on both sides; when it cannot be
// set up the bench says why and goes on. Needs root, namespaces, tap cards,
// iperf3, socat and n2n; says what is missing and exits non-zero otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "support/process_cpu.h"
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

// iperf3 from "a" for five seconds (three in the short run) to a server at `address` in namespace
// "b", with the CPU time of `tunnel` (the processes carrying the frames);
// zeros when the run failed.
Run Iperf(VpnLab& lab, const std::string& address, const std::vector<pid_t>& tunnel) {
  ChildProcess server(Cat(lab.In("b"), {"iperf3", "-s", "-1", "-B", address, "--forceflush"}));
  if (server.wait_for("Server listening").empty() && !server.running()) return {};
  const double cpu_before = CpuOf(tunnel);
  const std::string json = run_program(Cat(lab.In("a"), {"iperf3", "-c", address, "-t", FullOrShort("5", "3"), "-J"}), 60000);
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

// The suite a member's router connection negotiates with the stand-in
// router (an EC P-256 certificate by the test CA, like socat's below; the
// router picks by its own order), as the member's log names it and as
// OpenSSL names it for socat.
constexpr const char* kRouterSuite = "TLSv1.2, TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384";
constexpr const char* kSocatTlsSuite = "ECDHE-ECDSA-AES256-GCM-SHA384";

// The version and suite the member in `ns` logged for its router connection.
std::string RouterSuite(const VpnLab& lab, const std::string& ns) {
  const std::string log = lab.MemberLog(ns);
  const size_t line = log.find("[sslstream] connected to ");
  const size_t with = line == std::string::npos ? line : log.find(" with ", line);
  if (with == std::string::npos) return "";
  const size_t end = log.find('\n', with);
  return log.substr(with + 6, end == std::string::npos ? std::string::npos : end - with - 6);
}

// The line of a socat log (-d -d) that names the suite in use, from the suite on.
std::string SuiteInLog(const std::string& log) {
  const std::string mark = "SSL connection using ";
  const size_t at = log.find(mark);
  if (at == std::string::npos) return "";
  const size_t end = log.find('\n', at);
  return log.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
}

// socat's tap tunnel again, over TLS 1.2 over TCP with the router
// connection's suite: the same work with the encryption ours pays. The
// certificate (IP 10.33.2.2, by the lab's test CA) and the logs go to the
// lab's directory. `why` says what kept it from being measured.
Run SocatOverTls(VpnLab& lab, std::string* why) {
  std::string cert, key;
  if (!make_address_cert(lab.dir(), "socat", {"10.33.2.2"}, &cert, &key)) {
    *why = "openssl could not make its certificate";
    return {};
  }
  const std::string tls =
      std::string(",openssl-min-proto-version=TLS1.2,openssl-max-proto-version=TLS1.2,cipher=") + kSocatTlsSuite;
  const std::string log_a = lab.dir() + "/socat-a.log", log_b = lab.dir() + "/socat-b.log";
  ChildProcess sb(
      Cat(lab.In("b"), {"socat", "-d", "-d", "-lf", log_b, "TUN:10.45.0.2/24,tun-type=tap,tun-name=st0,iff-up",
                        "OPENSSL-LISTEN:5556,bind=10.33.2.2,reuseaddr,verify=0,cert=" + cert + ",key=" + key + tls}));
  ChildProcess sa(
      Cat(lab.In("a"), {"socat", "-d", "-d", "-lf", log_a, "TUN:10.45.0.1/24,tun-type=tap,tun-name=st0,iff-up",
                        "OPENSSL:10.33.2.2:5556,cafile=" + lab.ca_cert() + ",retry=50,interval=0.2" + tls}));
  auto said = [](const std::string& log) { return run_program({"tail", "-n", "3", log}); };
  for (const char* ns : {"a", "b"}) {
    // socat opens its card first; a socat that ended over its options never does.
    const bool card = wait_until(
        [&] {
          return run_program({"ip", "-n", lab.Ns(ns), "-o", "link", "show"}).find(": st0") != std::string::npos;
        },
        10000);
    if (!card || !lab.lab().Exec(lab.Ns(ns), {"ip", "link", "set", "st0", "mtu", "1200"})) {
      *why = std::string("socat made no card in \"") + ns + "\"; it said: " + said(ns[0] == 'a' ? log_a : log_b);
      return {};
    }
  }
  if (!Reaches(lab, "10.45.0.2")) {
    *why = "no tunnel came up; socat said: " + said(log_a);
    return {};
  }
  // Both ends must have settled on the suite asked for, or the figure compares other work.
  for (const std::string& log : {log_a, log_b}) {
    const std::string suite = SuiteInLog(run_program({"cat", log}));
    if (suite != kSocatTlsSuite) {
      *why = "socat negotiated \"" + suite + "\"";
      return {};
    }
  }
  const Run run = Iperf(lab, "10.45.0.2", {sa.pid(), sb.pid()});
  if (run.bytes <= 0) *why = "iperf3 through it failed";
  return run;
}

void Measure() {
  for (const char* program : {"iperf3", "socat", "edge", "supernode", "busybox"}) {
    if (!have_program(program)) throw CouldNotMeasure(std::string(program) + " is not installed");
  }
  if (!VpnLab::Available()) throw CouldNotMeasure("needs root, network namespaces and tap cards");

  Run router, p2p, socat, socat_tls;
  std::string socat_tls_why;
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

    const std::string suite = RouterSuite(lab, "a");
    if (suite == kRouterSuite) {
      socat_tls = SocatOverTls(lab, &socat_tls_why);
    } else {
      socat_tls_why = "the router connection used \"" + suite + "\", not " + kRouterSuite;
    }

    // n2n: a supernode in "n", an edge in each member namespace.
    ChildProcess super(Cat(lab.In("n"), {"supernode", "-l", "7654"}));
    // n2n's edges are a peer we do not control: a run that found no path or
    // whose iperf3 broke off (seen once on two loaded cores) is said on
    // standard error and made again with fresh edges, three times at most.
    auto edges = [&](const char* what, double* rate) {
      for (int attempt = 1; attempt <= 3 && *rate <= 0; ++attempt) {
        ChildProcess ea(Cat(lab.In("a"), {"edge", "-d", "nq0", "-a", "10.55.0.1", "-s", "255.255.255.0", "-c", "vq",
                                          "-k", "benchkey", "-l", "10.33.1.1:7654", "-M", "1200"}));
        ChildProcess eb(Cat(lab.In("b"), {"edge", "-d", "nq0", "-a", "10.55.0.2", "-s", "255.255.255.0", "-c", "vq",
                                          "-k", "benchkey", "-l", "10.33.2.1:7654", "-M", "1200"}));
        if (!Reaches(lab, "10.55.0.2")) {
          std::fprintf(stderr, "bench_vpn_paths: %s, run %d: no ping went through\n", what, attempt);
          continue;
        }
        *rate = Iperf(lab, "10.55.0.2", {}).mbits;
        if (*rate <= 0) std::fprintf(stderr, "bench_vpn_paths: %s, run %d: iperf3 through it failed\n", what, attempt);
      }
    };
    edges("n2n edge to edge", &n2n);
    // Direct UDP between the edges dropped before they start: they never
    // meet, and n2n relays everything through its supernode.
    lab.lab().Exec(lab.Ns("n"), {"nft", "add", "table", "inet", "vqcut"});
    lab.lab().Exec(lab.Ns("n"),
                   {"nft", "add", "chain", "inet", "vqcut", "cut", "{ type filter hook forward priority 0 ; }"});
    lab.lab().Exec(lab.Ns("n"), {"nft", "add", "rule", "inet", "vqcut", "cut", "meta", "l4proto", "udp", "drop"});
    edges("n2n through supernode", &n2n_relay);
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
  if (socat_tls_why.empty()) {
    std::printf("socat tap over tls    %8.1f Mbit/s  %6.2f CPU s/GB (%s)\n", socat_tls.mbits, socat_tls.CpuPerGb(),
                kSocatTlsSuite);
  } else {
    std::printf("socat tap over tls    not measured: %s\n", socat_tls_why.c_str());
  }
  std::printf("n2n edge to edge      %8.1f Mbit/s\n", n2n);
  std::printf("n2n through supernode %8.1f Mbit/s\n", n2n_relay);
  if (socat_tls_why.empty()) {
    std::printf("router CPU vs socat over TLS: %.3f\n", Ratio(socat_tls.CpuPerGb(), router.CpuPerGb()));
  }
  PrintRatio("vpn_p2p_vs_socat", Ratio(p2p.mbits, socat.mbits));
  PrintRatio("vpn_p2p_vs_n2n", Ratio(p2p.mbits, n2n));
  PrintRatio("vpn_router_vs_n2n_relay", Ratio(router.mbits, n2n_relay));
  // socat's CPU per GB over ours: higher is better.
  PrintRatio("vpn_router_cpu_vs_socat", Ratio(socat.CpuPerGb(), router.CpuPerGb()));
  PrintRatio("vpn_p2p_cpu_vs_socat", Ratio(socat.CpuPerGb(), p2p.CpuPerGb()));
}

}  // namespace

int main() { return RunBenchmark(Measure); }
