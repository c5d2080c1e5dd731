/*
 * Builds test networks by running the ip, nft, sysctl and ethtool programs through run_program,
 * and reports each step as a bool. NamespaceLab records every namespace it adds in made_ and
 * deletes them on destruction, which also removes their veth links and nft tables. lossy_
 * remembers which namespaces carry the loss table, so that Loss can replace it. NatLab calls Add,
 * Link, Route, Forwarding, Masquerade and DropUnsolicited in a fixed order to make two NATed LANs
 * joined by wan. EnterNamespace switches only the calling thread's network namespace and restores
 * it when destroyed.
 */
#include "support/namespace_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "support/child_process.h"

namespace quorv::test {

namespace {

// Output that begins with "<" counts as failure; any other output, empty output included, counts
// as success.
bool RunOk(const std::vector<std::string>& argv) { return run_program(argv).rfind("<", 0) != 0; }

}  // namespace

// The pid suffix in id_ keeps names from different test processes apart, and tag_ plus id_ go into
// every name and interface this lab makes.
NamespaceLab::NamespaceLab(const std::string& tag) : tag_(tag), id_(std::to_string(::getpid())) {}

NamespaceLab::~NamespaceLab() {
  // Deletion results are ignored, and the newest namespace goes first.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) RunOk({"ip", "netns", "del", *it});
}

bool NamespaceLab::Available() { return ::geteuid() == 0 && have_program("ip") && have_program("nft"); }

std::string NamespaceLab::Name(const std::string& name) const { return tag_ + "-" + name + "-" + id_; }

std::string NamespaceLab::Add(const std::string& name) {
  const std::string full = Name(name);
  if (!RunOk({"ip", "netns", "add", full})) return {};
  // The name is recorded as soon as the namespace exists, so the destructor still deletes it when
  // bringing lo up fails.
  made_.push_back(full);
  if (!RunOk({"ip", "-n", full, "link", "set", "lo", "up"})) return {};
  return full;
}

bool NamespaceLab::Link(const std::string& ns1, const std::string& addr1, const std::string& ns2,
                        const std::string& addr2, std::string* if1, std::string* if2) {
  // Interface names are at most 15 characters: a short tag, the link number, the pid.
  const std::string n = std::to_string(links_++);
  // Example: tag "natlab", link number 2 and pid 4321 give "nat2a4321" and "nat2b4321"; the length
  // grows with the link count and the digits of the pid.
  const std::string a = tag_.substr(0, 3) + n + "a" + id_, b = tag_.substr(0, 3) + n + "b" + id_;
  // One command creates both ends directly inside their namespaces. A failure in a later step
  // leaves the pair in place until its namespace is deleted.
  if (!RunOk({"ip", "link", "add", a, "netns", ns1, "type", "veth", "peer", "name", b, "netns", ns2})) return false;
  if (!addr1.empty() && !RunOk({"ip", "-n", ns1, "addr", "add", addr1, "dev", a})) return false;
  if (!addr2.empty() && !RunOk({"ip", "-n", ns2, "addr", "add", addr2, "dev", b})) return false;
  if (!RunOk({"ip", "-n", ns1, "link", "set", a, "up"}) || !RunOk({"ip", "-n", ns2, "link", "set", b, "up"})) {
    return false;
  }
  // The out-parameters are written only after every step has succeeded.
  if (if1) *if1 = a;
  if (if2) *if2 = b;
  return true;
}

bool NamespaceLab::Exec(const std::string& ns, const std::vector<std::string>& argv) {
  // Prefixing with ip netns exec runs argv inside the namespace, and success follows RunOk's rule.
  std::vector<std::string> all = {"ip", "netns", "exec", ns};
  all.insert(all.end(), argv.begin(), argv.end());
  return RunOk(all);
}

bool NamespaceLab::Route(const std::string& ns, const std::string& prefix, const std::string& via) {
  return RunOk({"ip", "-n", ns, "route", "add", prefix, "via", via});
}

bool NamespaceLab::Forwarding(const std::string& ns) {
  return Exec(ns, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
}

bool NamespaceLab::Loss(const std::string& ns, int percent) {
  // An earlier loss table is deleted first, so a repeated call replaces the rate instead of
  // stacking rules. erase answers 1 only for a namespace that had one.
  if (lossy_.erase(ns)) Exec(ns, {"nft", "delete", "table", "inet", "qvloss"});
  // Zero or a negative percent stops after the removal.
  if (percent <= 0) return true;
  // The namespace is recorded before the nft steps, so a partly built table is still deleted by
  // the next call.
  lossy_.insert(ns);
  // Example: percent 30 adds "numgen random mod 100 < 30 drop", which drops about 30 of every 100
  // packets sent out of a non-loopback interface.
  return Exec(ns, {"nft", "add", "table", "inet", "qvloss"}) &&
         Exec(ns, {"nft", "add", "chain", "inet", "qvloss", "out", "{ type filter hook output priority 0 ; }"}) &&
         Exec(ns, {"nft", "add", "rule", "inet", "qvloss", "out", "oifname", "!=", "lo", "numgen", "random", "mod",
                   "100", "<", std::to_string(percent), "drop"});
}

bool NamespaceLab::Masquerade(const std::string& ns, const std::string& out_if, const std::string& ports) {
  // Forwarding comes first because this namespace passes LAN traffic on toward out_if.
  if (!Forwarding(ns) || !Exec(ns, {"nft", "add", "table", "ip", "qvnat"}) ||
      !Exec(ns, {"nft", "add", "chain", "ip", "qvnat", "post", "{ type nat hook postrouting priority 100 ; }"})) {
    return false;
  }
  // A port range applies to a transport protocol: one rule for each, then
  // the plain rule for everything else.
  if (!ports.empty()) {
    // The per-protocol rules are added before the plain rule, so UDP and TCP match them first and
    // take ports from the range. Other protocols fall through to the plain rule.
    for (const char* proto : {"udp", "tcp"}) {
      if (!Exec(ns, {"nft", "add", "rule", "ip", "qvnat", "post", "oifname", out_if, "meta", "l4proto", proto,
                     "masquerade", "to", ":" + ports})) {
        return false;
      }
    }
  }
  return Exec(ns, {"nft", "add", "rule", "ip", "qvnat", "post", "oifname", out_if, "masquerade"});
}

bool NamespaceLab::DropUnsolicited(const std::string& ns, const std::string& in_if) {
  // Only the "new" connection-tracking state is dropped, so replies to flows begun from inside
  // still pass. The chain hooks input, which covers traffic addressed to the namespace itself.
  return Exec(ns, {"nft", "add", "table", "ip", "qvfw"}) &&
         Exec(ns, {"nft", "add", "chain", "ip", "qvfw", "in", "{ type filter hook input priority 0 ; }"}) &&
         Exec(ns, {"nft", "add", "rule", "ip", "qvfw", "in", "iifname", in_if, "ct", "state", "new", "drop"});
}

bool NamespaceLab::OffloadsOff(const std::string& ns, const std::string& ifname) {
  return Exec(ns, {"ethtool", "-K", ifname, "tso", "off", "gso", "off", "gro", "off"});
}

bool NatLab::Build() {
  // Every name goes through Add, so all namespaces made so far are deleted with lab_ even when
  // Build fails midway.
  for (const char* n : {"h1", "h2", "n1", "n2", "wan"}) {
    if (lab_.Add(n).empty()) return false;
  }
  const std::string wan = Wan();
  return lab_.Link(Host(1), "10.1.0.2/24", Nat(1), "10.1.0.1/24") &&
         lab_.Link(Host(2), "10.2.0.2/24", Nat(2), "10.2.0.1/24") &&
         lab_.Link(Nat(1), "100.64.1.2/24", wan, "100.64.1.1/24", &n1_wan_if_) &&
         lab_.Link(Nat(2), "100.64.2.2/24", wan, "100.64.2.1/24", &n2_wan_if_) &&
         lab_.Route(Host(1), "default", "10.1.0.1") && lab_.Route(Host(2), "default", "10.2.0.1") &&
         lab_.Route(Nat(1), "default", "100.64.1.1") && lab_.Route(Nat(2), "default", "100.64.2.1") &&
         lab_.Forwarding(wan) && lab_.Masquerade(Nat(1), n1_wan_if_) &&
         lab_.Masquerade(Nat(2), n2_wan_if_, "20000-20999") && lab_.DropUnsolicited(Nat(1), n1_wan_if_) &&
         lab_.DropUnsolicited(Nat(2), n2_wan_if_);
}

EnterNamespace::EnterNamespace(const std::string& name) {
  // The thread's current namespace is opened before the switch so that the destructor can return
  // to it; thread-self confines this to the calling thread.
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // ip netns add leaves a handle for each named namespace under /var/run/netns.
  int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  // entered_ stays false when either open or setns fails, and the thread has then not moved.
  entered_ = saved_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

EnterNamespace::~EnterNamespace() {
  // The thread switches back only when the constructor moved it; the saved descriptor is closed
  // either way.
  if (entered_) ::setns(saved_, CLONE_NEWNET);
  if (saved_ >= 0) ::close(saved_);
}

}  // namespace quorv::test
