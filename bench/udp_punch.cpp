// Hole punching through the NAT lab of the test helpers: two hosts behind
// masquerading NATs learn their public addresses from the P2P server's
// reflect port (tests/peers/p2p_server.py in "wan"), then both punch and
// host 1 connects to host 2's public address. Ten punches, each with fresh
// wrappers (new ports, new NAT mappings); the time from the two
// P2PHolePunch calls until both streams report client_connect. One punch
// round (10 ms + 250 ms) is the yardstick: RATIO udp_punch_time =
// 260 ms / median. Needs root (namespaces).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_result.h"
#include "remote/udp/accepting_wrapper.h"
#include "remote/udp/udp_address.h"
#include "support/child_process.h"
#include "support/namespace_lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorv::test::AcceptingWrapper;
using quorv::test::ChildProcess;
using quorv::test::EnterNamespace;
using quorv::test::NamespaceLab;
using quorv::test::NatLab;
using quorv::test::StreamCollector;

constexpr double kRoundMs = 260.0;
const int kPunches = FullOrShort(10, 2);
constexpr int kWaitMs = 30000;

struct Host {
  std::unique_ptr<AcceptingWrapper> wrapper;
  std::string local_ip, public_ip;
  unsigned local_port = 0, public_port = 0;
  P2P_STUNE_MSG2 hello{};
};

// Opens host i's wrapper inside its namespace and learns its public address.
bool OpenHost(NatLab& lab, ChildProcess& server, unsigned server_port, int i, Host& h) {
  {
    EnterNamespace in(lab.Host(i));
    if (!in.entered()) return false;
    h.wrapper = std::make_unique<AcceptingWrapper>();
    if (!h.wrapper->StartListen("0.0.0.0:0", nullptr, true)) return false;
  }
  h.local_ip = NatLab::HostAddress(i);
  h.local_port = h.wrapper->GetUdpPort();
  std::memcpy(h.hello.tag, quorv::udp::kPunchTag, 4);
  std::memcpy(h.hello.text, quorv::udp::kPunchText, sizeof h.hello.text);
  if (h.wrapper->SendTo(&h.hello, sizeof h.hello, server_port, NatLab::kWanAddress) != 0) return false;
  const std::string line = server.wait_for("HELLO ", kWaitMs);
  const size_t from = line.find("from=");
  if (from == std::string::npos) return false;
  const std::string text = line.substr(from + 5, line.find(' ', from) - from - 5);
  h.public_ip = text.substr(0, text.find(':'));
  h.public_port = unsigned(std::stoul(text.substr(text.find(':') + 1)));
  h.hello.local_ip = h.hello.tcp_ip = address2ip(h.local_ip.c_str());
  h.hello.local_port = h.local_port;
  h.hello.public_ip = address2ip(h.public_ip.c_str());
  h.hello.public_port = h.public_port;
  return true;
}

// Milliseconds from both punches to both streams up; negative on failure.
double OnePunch(NatLab& lab, ChildProcess& server, unsigned server_port) {
  Host h1, h2;
  if (!OpenHost(lab, server, server_port, 1, h1) || !OpenHost(lab, server, server_port, 2, h2)) return -1;
  CRefObj<CUDPLibStream> out(new CUDPLibStream(CUDPLibStream::StreamType()));
  StreamCollector out_c;
  out->Handler(&out_c);
  const std::string target = h2.public_ip + ":" + std::to_string(h2.public_port);
  const auto start = Clock::now();
  h1.wrapper->P2PHolePunch(h2.public_ip.c_str(), h2.public_port, h2.local_ip.c_str(), h2.local_port, h1.hello, 20);
  h2.wrapper->P2PHolePunch(h1.public_ip.c_str(), h1.public_port, h1.local_ip.c_str(), h1.local_port, h2.hello, 20);
  const bool ok = h1.wrapper->Connect(out, target.c_str(), 2, nullptr, 0) && out_c.WaitConnected(kWaitMs) &&
                  h2.wrapper->WaitAccepted(1, kWaitMs);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  h1.wrapper.reset();
  h2.wrapper.reset();
  out->Handler(nullptr);
  return ok ? ms : -1;
}

void Measure() {
  if (!NamespaceLab::Available()) throw CouldNotMeasure("needs root, ip and nft");
  NatLab lab("qvpunch");
  if (!lab.Build()) {
    throw CouldNotMeasure("could not build the NAT lab");
  }
  std::vector<std::string> argv = {"ip", "netns", "exec", lab.Wan()};
  for (const std::string& a : quorv::test::python_peer("p2p_server.py", {"--bind", "0.0.0.0", "--reflect-port", "0"})) {
    argv.push_back(a);
  }
  ChildProcess server(argv);
  unsigned server_port = 0;
  std::istringstream(server.wait_for("REFLECT ")) >> server_port;
  if (!server_port) {
    throw CouldNotMeasure("the P2P server did not start");
  }
  std::vector<double> times;
  for (int i = 0; i < kPunches; ++i) {
    const double ms = OnePunch(lab, server, server_port);
    std::printf("punch %d: %.1f ms\n", i + 1, ms);
    if (ms >= 0) times.push_back(ms);
  }
  double median = 0;
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    median = times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  }
  std::printf("%zu of %d punches connected, median %.1f ms\n", times.size(), kPunches, median);
  if (times.size() != static_cast<size_t>(kPunches)) throw CouldNotMeasure("a punch did not connect");
  PrintRatio("udp_punch_time", kRoundMs / median);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
