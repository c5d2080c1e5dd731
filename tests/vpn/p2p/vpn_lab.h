// The namespace lab of the VPN path tests: namespaces "a" and "b" (the
// members) and "n" (the router and the rendezvous server) over veth, with
// forwarding in "n"; the stand-in router and rendezvous server in "n"; and
// each member as a vpn_member process in its namespace. Member N has
// 172.0.0.1 + N; a is client 4 (172.0.0.5), b client 9 (172.0.0.10).
// Needs root (tests skip without it). One test thread uses a lab.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/namespace_lab.h"
#include "support/programs.h"
#include "support/tap_interfaces.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/wait_until.h"
#include "vpn/router/router_peer.h"

namespace quorv::test {

constexpr int kRouterPort = 4433;
constexpr int kRendezvousPort = 4118;

class VpnLab {
 public:
  VpnLab() : lab_("vq") {}

  static bool Available() { return NamespaceLab::Available() && can_use_tap_cards(); }

  // Namespaces, links, certificates, router and (unless `rendezvous` is
  // false) the rendezvous server.
  bool Start(const std::vector<int>& groups, bool rendezvous = true) {
    if (lab_.Add("a").empty() || lab_.Add("b").empty() || lab_.Add("n").empty()) return false;
    if (!lab_.Link(Ns("a"), "10.33.1.2/24", Ns("n"), "10.33.1.1/24") ||
        !lab_.Link(Ns("b"), "10.33.2.2/24", Ns("n"), "10.33.2.1/24"))
      return false;
    if (!lab_.Route(Ns("a"), "default", "10.33.1.1") || !lab_.Route(Ns("b"), "default", "10.33.2.1") ||
        !lab_.Forwarding(Ns("n")))
      return false;
    if (!make_test_certs(dir_.path(), &certs_)) return false;
    TestCerts router_certs = certs_;
    if (!make_address_cert(dir_.path(), "router", {"10.33.1.1", "10.33.2.1"}, &router_certs.server_cert,
                           &router_certs.server_key))
      return false;
    router_ = std::make_unique<RouterPeer>(dir_.path(), router_certs, "0.0.0.0:" + std::to_string(kRouterPort),
                                           std::vector<uint32_t>{4, 9}, groups, In("n"));
    if (router_->port() != kRouterPort) return false;
    if (rendezvous) {
      std::vector<std::string> argv = In("n");
      for (const std::string& a :
           python_peer("p2p_server.py", {"--bind", "0.0.0.0", "--port", std::to_string(kRendezvousPort)}))
        argv.push_back(a);
      rendezvous_ = std::make_unique<ChildProcess>(argv);
      if (rendezvous_->wait_for("READY ").empty()) return false;
    }
    return true;
  }

  // Starts member `client` in namespace `ns` ("a" dials 10.33.1.1, "b"
  // 10.33.2.1) in the given groups ("id:type"); `ip` empty: the shared card
  // gets no address. Extra arguments go to vpn_member, `env` ("KEY=value")
  // to its environment.
  ChildProcess& Member(const std::string& ns, uint32_t client, const std::vector<std::string>& groups,
                       const std::string& ip, const std::vector<std::string>& extra = {},
                       const std::vector<std::string>& env = {}) {
    const std::string server = ns == "a" ? "10.33.1.1" : "10.33.2.1";
    std::vector<std::string> argv = In(ns);
    if (!env.empty()) {
      argv.push_back("env");
      for (const std::string& e : env) argv.push_back(e);
    }
    argv.push_back(std::string(QUORV_BINARY_DIR) + "/tests/vpn/vpn_member");
    for (const std::string& s :
         {std::string("--router"), server + ":" + std::to_string(kRouterPort), std::string("--client"),
          std::to_string(client), std::string("--ca"), certs_.ca_cert, std::string("--log"), dir_.file(ns)}) {
      argv.push_back(s);
    }
    argv.push_back("--rendezvous");
    argv.push_back(server + ":" + std::to_string(kRendezvousPort));
    for (const std::string& g : groups) {
      argv.push_back("--group");
      argv.push_back(g);
    }
    if (!ip.empty()) {
      argv.push_back("--ip");
      argv.push_back(ip);
    }
    for (const std::string& e : extra) argv.push_back(e);
    members_.push_back(std::make_unique<ChildProcess>(argv));
    return *members_.back();
  }

  std::string Ns(const std::string& name) const { return lab_.Name(name); }
  std::vector<std::string> In(const std::string& name) const { return {"ip", "netns", "exec", Ns(name)}; }
  NamespaceLab& lab() { return lab_; }
  RouterPeer& router() { return *router_; }
  ChildProcess* rendezvous() { return rendezvous_.get(); }
  const std::string& dir() const { return dir_.path(); }
  // The test CA's certificate (PEM), which the members trust.
  const std::string& ca_cert() const { return certs_.ca_cert; }
  // What a member logged so far.
  std::string MemberLog(const std::string& ns) const { return run_program({"cat", dir_.file(ns) + "/vpn_member.log"}); }

  // Frames relayed from client `from` to client `to`, from the router's counters.
  long Relayed(uint32_t from, uint32_t to) {
    const std::string all = " " + router_->Command("counters") + " ";
    const std::string key = " " + std::to_string(from) + ">" + std::to_string(to) + "=";
    const size_t at = all.find(key);
    return at == std::string::npos ? 0 : std::atol(all.c_str() + at + key.size());
  }

  // Frames the kernel received on `card` of namespace `ns` (written by the member).
  long RxPackets(const std::string& ns, const std::string& card) {
    std::string text = run_program({"ip", "-n", Ns(ns), "-s", "-j", "link", "show", card});
    const size_t rx = text.find("\"rx\":");
    if (rx == std::string::npos) return -1;
    const size_t packets = text.find("\"packets\":", rx);
    return packets == std::string::npos ? -1 : std::atol(text.c_str() + packets + 10);
  }

  // iperf3 for `seconds` from "a" to an iperf3 server in "b" at `address`;
  // false when the run failed.
  bool Iperf(const std::string& address, int seconds) {
    std::vector<std::string> server = In("b");
    for (const char* a : {"iperf3", "-s", "-1", "--forceflush", "-B"}) server.push_back(a);
    server.push_back(address);
    ChildProcess s(server);
    if (s.wait_for("Server listening").empty()) return false;
    std::vector<std::string> client = In("a");
    for (const std::string& a :
         {std::string("iperf3"), std::string("-c"), address, std::string("-t"), std::to_string(seconds)}) {
      client.push_back(a);
    }
    return run_program(client, 60000).rfind("<", 0) != 0;
  }

  bool Ping(const std::string& ns, const std::string& to, int count = 1, const std::string& device = "") {
    std::vector<std::string> argv = {"busybox", "ping", "-q", "-A", "-c", std::to_string(count), "-W", "2", "-w", "10"};
    if (!device.empty()) {
      argv.push_back("-I");
      argv.push_back(device);
    }
    argv.push_back(to);
    return lab_.Exec(Ns(ns), argv);
  }

  ~VpnLab() {
    for (auto& m : members_) m->stop();
    members_.clear();
  }

 private:
  NamespaceLab lab_;
  TempDir dir_;
  TestCerts certs_;
  std::unique_ptr<RouterPeer> router_;
  std::unique_ptr<ChildProcess> rendezvous_;
  std::vector<std::unique_ptr<ChildProcess>> members_;
};

}  // namespace quorv::test
