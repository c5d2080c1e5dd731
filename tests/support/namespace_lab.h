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
