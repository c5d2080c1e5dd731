// The local adapter check of the network watch: does the interface that holds
// a given local IPv4 address have its link up? The contract is portable; the
// Linux implementation (adapter_checker_linux.cpp) walks the interface list
// and asks the link state with the ethtool query.
// Diagnostics go to the standard output and error streams, not to the log.
// No shared state: any thread may run a check; one checker object is used by
// one thread at a time.
#pragma once

#include <string>

// 1 when the interface holding `local_address` (dotted IPv4) reports its link
// up, 0 when it reports the link down, -1 when that cannot be told (no such
// interface, the link query is not available, a system call failed).
// "127.0.0.1" is never checked.
int check_adapter_avaliable(const std::string& local_address);

class CBaseAdapterChecker {
 public:
  virtual ~CBaseAdapterChecker() = default;
  // True when the adapter is known to be available (link up).
  virtual bool CheckAdapterAvaliable() = 0;
};

class CAdapterChecker_Linux : public CBaseAdapterChecker {
 public:
  explicit CAdapterChecker_Linux(const std::string& local_address) : m_localAddress(local_address) {}

  // Runs check_adapter_avaliable, keeps its raw answer and answers whether it
  // is 1.
  bool CheckAdapterAvaliable() override;
  // The raw answer of the last check: 1 link up, 0 link down, -1 unknown.
  int LastResult() const { return m_lastResult; }

 private:
  std::string m_localAddress;
  int m_lastResult = -1;
};
