// ControlledPeer: a Python stand-in that prints "READY <port> <control port>"
// (after lines First() can still find) and then one line per event, and
// takes text commands as UDP datagrams on its control port (each answered by
// one datagram). Lines a test passes over
// while waiting stay readable; after a failed test they are printed.
// One test thread uses an object.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorv::test {

class ControlledPeer {
 public:
  ControlledPeer(const std::string& script, const std::vector<std::string>& args = {});
  ~ControlledPeer();
  ControlledPeer(const ControlledPeer&) = delete;
  ControlledPeer& operator=(const ControlledPeer&) = delete;

  bool ok() const { return port_ > 0 && control_port_ > 0; }
  int port() const { return port_; }

  // Sends a command and answers the peer's reply (empty on time-out).
  std::string Control(const std::string& command);
  // The next line after the previous match that starts with `prefix` and
  // holds every "key=value" of `fields`; empty when none comes in time.
  std::string Expect(const std::string& prefix, const std::map<std::string, std::string>& fields = {},
                     int timeout_ms = kPeerWaitMs);
  // The first line read so far (from the start, whatever was matched since)
  // that starts with `prefix` and holds `fields`; empty when none.
  std::string First(const std::string& prefix, const std::map<std::string, std::string>& fields = {}) const;
  // Such a line whether it came before or after the previous match: First,
  // else Expect. For events of the peer's threads that come in either order
  // (the last echo can be read before the sender reports its last write).
  std::string Await(const std::string& prefix, const std::map<std::string, std::string>& fields = {},
                    int timeout_ms = kPeerWaitMs);
  // Lines read so far that start with `prefix` (and hold key=value when a key is given).
  int Count(const std::string& prefix, const std::string& key = "", const std::string& value = "") const;
  // Reads what the peer printed until `ms` pass without a line.
  void Drain(int ms);
  const std::vector<std::string>& lines() const { return lines_; }

  // The value of "key=value" in a line, or empty.
  static std::string Field(const std::string& line, const std::string& key);

 private:
  ChildProcess child_;
  int port_ = 0;
  int control_port_ = 0;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
};

}  // namespace quorv::test
