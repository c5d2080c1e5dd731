// A screen agent served in-process on a temporary socket, from a thread of
// its own, for the agent and desktop plugin tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "protocol/wire_constants.h"
#include "service/desktop/screen_agent_server.h"

namespace quorv::test {

class InProcessAgent {
 public:
  // `max_payload`: the connections' payload limit (CScreenAgentServer's).
  InProcessAgent(const std::string &display, const std::string &path, uint32_t max_payload = kIpcAgentMaxPayload)
      : server_(display, ::geteuid(), max_payload) {
    bound_ = server_.Bind(path.c_str());
    if (bound_) thread_ = std::thread([this] { server_.Loop(); });
  }
  ~InProcessAgent() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  InProcessAgent(const InProcessAgent &) = delete;
  InProcessAgent &operator=(const InProcessAgent &) = delete;

  bool bound() const { return bound_; }
  CScreenAgentServer &server() { return server_; }

 private:
  CScreenAgentServer server_;
  bool bound_ = false;
  std::thread thread_;
};

}  // namespace quorv::test
