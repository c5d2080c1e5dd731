// RoadController: the controlling peer (tests/peers/controller_peer.py in its
// --control mode) as a test drives it to a host: it takes a road (tcp, udp,
// relay or punch), logs a desktop plugin session on over it and has plugin
// data echoed. Started in a network namespace when one is named: its control
// socket is then on that namespace's loopback, so every command is sent from
// inside it; its event lines come through a pipe.
// Header-only. One test thread uses an object.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/controlled_peer.h"
#include "support/namespace_lab.h"

namespace quorv::test {

class RoadController {
 public:
  // The plugin URL of the logons: the host's desktop plugin.
  static constexpr const char* kPluginHost = "ZKSRC_HTTPS://127.0.0.1:443/1/desktop";

  // `ns` empty: this process's namespace.
  explicit RoadController(std::string ns = "") : ns_(std::move(ns)) {
    std::unique_ptr<EnterNamespace> in = Enter();
    if (!in || in->entered()) {
      peer_ = std::make_unique<ControlledPeer>("controller_peer.py", std::vector<std::string>{"--control"});
    }
  }
  bool ok() const { return peer_ && peer_->ok(); }
  ControlledPeer& peer() { return *peer_; }

  std::string Control(const std::string& command) {
    std::unique_ptr<EnterNamespace> in = Enter();
    return peer_->Control(command);
  }
  // The next event line of connection `name` that starts with `prefix`.
  std::string Event(const std::string& prefix, const std::string& name) {
    return peer_->Expect(prefix, {{"conn", name}});
  }

  // Takes a road and logs a desktop session on over it: the RESULT line, or
  // what went wrong before it.
  std::string LogOn(const std::string& name, const std::string& road, const std::string& address,
                    const std::string& session) {
    if (Control("road " + name + " " + road + " " + address) != "OK") return "no road command";
    const std::string line = Event("ROAD ", name);
    if (line.empty() || !ControlledPeer::Field(line, "error").empty()) return "road: " + line;
    if (Control("logon " + name + " host=" + kPluginHost + " session=" + session) != "OK") return "no logon command";
    return Event("RESULT ", name);
  }
  // Plugin data out and back in 16 KiB messages: the ECHOED (or ECHO-FAILED)
  // line.
  std::string Echo(const std::string& name, int bytes, int seed) {
    if (Control("echo " + name + " " + std::to_string(bytes) + " " + std::to_string(seed) + " 16384") != "OK") {
      return "no echo command";
    }
    return Event("ECHO", name);
  }

 private:
  std::unique_ptr<EnterNamespace> Enter() const {
    return ns_.empty() ? nullptr : std::make_unique<EnterNamespace>(ns_);
  }

  std::string ns_;
  std::unique_ptr<ControlledPeer> peer_;
};

}  // namespace quorv::test
