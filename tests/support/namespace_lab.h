// NamespaceLab: named network namespaces for tests, linked by veth pairs, with
// nft rules for loss and masquerade. Names carry the test's pid, so parallel
// runs never meet; everything is deleted with the object (deleting a namespace
// deletes its links and rules). Needs root; tests skip without it.
// EnterNamespace moves the calling thread (only it) into one of them.
// Not thread-safe: one test thread sets a lab up.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace quorv::test {

class NamespaceLab {
 public:
  // `tag` (a few letters) goes into every name this lab makes.
  explicit NamespaceLab(const std::string& tag);
  ~NamespaceLab();
  NamespaceLab(const NamespaceLab&) = delete;
  NamespaceLab& operator=(const NamespaceLab&) = delete;

  // True when this process may make namespaces (root and "ip netns").
  static bool Available();

  // Makes a namespace with its loopback up; answers its full name ("" on failure).
  std::string Add(const std::string& name);
  // The full name of a namespace made by Add.
  std::string Name(const std::string& name) const;

  // A veth pair between two namespaces (the same one is allowed), each end
  // up with its address ("a.b.c.d/len"; empty for none). The interface names
  // are written to if1 / if2 when given. False when a step fails.
  bool Link(const std::string& ns1, const std::string& addr1, const std::string& ns2, const std::string& addr2,
            std::string* if1 = nullptr, std::string* if2 = nullptr);
  // Runs a command (argv) inside a namespace; true on exit status 0.
  bool Exec(const std::string& ns, const std::vector<std::string>& argv);
  // A route ("default" or a prefix) via a gateway address.
  bool Route(const std::string& ns, const std::string& prefix, const std::string& via);
  // Lets the namespace forward between its interfaces.
  bool Forwarding(const std::string& ns);
  // Drops `percent` of the packets the namespace sends on any interface but
  // lo (nft "numgen random mod 100 < percent"); 0 removes the rule.
  bool Loss(const std::string& ns, int percent);
  // Source NAT of everything leaving through `out_if` ("masquerade", or
  // "masquerade to :<ports>" when ports are given, e.g. "20000-20999").
  bool Masquerade(const std::string& ns, const std::string& out_if, const std::string& ports = "");
  // Drops what arrives on `in_if` for the namespace itself unless it
  // belongs to a flow started from inside (a home router's firewall). An
  // unsolicited hello then leaves no connection-tracking entry behind,
  // which would otherwise take the NAT's mapping of the punching host.
  bool DropUnsolicited(const std::string& ns, const std::string& in_if);
  // Turns segmentation and receive offloads off, so that rules see every
  // datagram at its size on the wire.
  bool OffloadsOff(const std::string& ns, const std::string& ifname);

 private:
  std::string tag_;
  std::string id_;
  std::vector<std::string> made_;
  std::set<std::string> lossy_;  // namespaces with a loss rule
  int links_ = 0;
};

// The NAT lab: hosts h1 and h2, each on a LAN behind its own NAT (n1, n2),
// and "wan" between the NATs, which routes between them but knows no route
// to either LAN. n1 masquerades (the public port follows the host's port
// when it is free); n2 masquerades to ports 20000-20999, so public ports
// differ from the hosts'. Both NATs keep one mapping per host socket
// whatever the destination, so a hole punched toward one peer also takes
// that peer's datagrams, and drop unsolicited datagrams (a datagram that
// arrives before its hole is punched is lost, as behind a real router). Servers of the test run in "wan" on
// kWanAddress.
class NatLab {
 public:
  static constexpr const char* kWanAddress = "100.64.1.1";  // wan's side toward n1; reached from both LANs
  // Index 1 or 2.
  static const char* HostAddress(int host) { return host == 1 ? "10.1.0.2" : "10.2.0.2"; }
  static const char* PublicAddress(int host) { return host == 1 ? "100.64.1.2" : "100.64.2.2"; }

  explicit NatLab(const std::string& tag) : lab_(tag) {}
  // Makes the five namespaces, their links, routes and NAT rules; false
  // when a step fails.
  bool Build();
  // Full namespace names.
  std::string Host(int host) const { return lab_.Name(host == 1 ? "h1" : "h2"); }
  std::string Nat(int host) const { return lab_.Name(host == 1 ? "n1" : "n2"); }
  std::string Wan() const { return lab_.Name("wan"); }
  // The NAT's interface toward wan (for loss rules and captures).
  const std::string& NatWanInterface(int host) const { return host == 1 ? n1_wan_if_ : n2_wan_if_; }
  NamespaceLab& lab() { return lab_; }

 private:
  NamespaceLab lab_;
  std::string n1_wan_if_, n2_wan_if_;
};

// Moves the calling thread into the named namespace for the object's life.
class EnterNamespace {
 public:
  explicit EnterNamespace(const std::string& name);
  ~EnterNamespace();
  EnterNamespace(const EnterNamespace&) = delete;
  EnterNamespace& operator=(const EnterNamespace&) = delete;
  bool entered() const { return entered_; }

 private:
  int saved_ = -1;
  bool entered_ = false;
};

}  // namespace quorv::test
