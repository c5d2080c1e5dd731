// Isolated network namespaces for tests that need known interfaces, addresses, host
// names and name-service files. Needs root (tests skip without it). Everything made
// inside disappears with the processes: no named namespace or file is left behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace quorv::test {

// True when this process may create network namespaces.
bool can_create_net_namespace();

// Runs `body` in a forked child that sits in new network, mount and UTS namespaces
// (with only a loopback interface, brought up). GoogleTest assertions inside count:
// answers 0 when `body` finished without a failure, non-zero otherwise.
int run_in_net_namespace(const std::function<void()>& body);

// Inside run_in_net_namespace: replaces the file at `path` (e.g. /etc/hosts) with
// `content` for this namespace only. True on success.
bool override_file(const std::string& path, const std::string& content);

// Runs a shell command; true when it exits with 0.
bool shell(const std::string& command);

// The link state ethtool reports for an interface: 1 "Link detected: yes",
// 0 "no", -1 when it reports none (no such interface, no link query).
int ethtool_link(const std::string& interface_name);
// Waits (at most 5 s) until ethtool_link answers `state`; true when it did.
bool wait_ethtool_link(const std::string& interface_name, int state);

// A process in a network namespace of its own that listens on TCP `port` of all its
// addresses (connections complete in the kernel backlog; nothing is read). Move an
// interface into it with "ip link set <if> netns <pid>" and configure it with
// "nsenter -t <pid> -n ...". Killed with the object.
class ListenerNamespace {
 public:
  explicit ListenerNamespace(int port);
  ~ListenerNamespace();
  ListenerNamespace(const ListenerNamespace&) = delete;
  ListenerNamespace& operator=(const ListenerNamespace&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Runs a shell command inside the namespace; true on exit status 0.
  bool shell(const std::string& command) const;

 private:
  pid_t pid_ = -1;
};

}  // namespace quorv::test
