// The real screen agent (quorvad -a) as the tests that run it in namespaces
// of their own drive it: the stand-in of the service's client on the agent's
// socket, and what they check of its answers and of its end. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/wire_constants.h"
#include "support/child_process.h"
#include "support/process_cpu.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace quorv::test {

// Generous beside the agent's one attempt a second to open the display again.
constexpr int kAgentFrameWaitSeconds = 30;

// The stand-in client on the agent's socket, taking `steps`.
inline std::unique_ptr<ChildProcess> AgentClient(const std::vector<std::string>& steps) {
  std::vector<std::string> args{kIpcScreenAgentPath};
  args.insert(args.end(), steps.begin(), steps.end());
  return std::make_unique<ChildProcess>(python_peer("screen_agent_client.py", args));
}

// The stand-in client taking `steps` on `count` connections, `at_once` of
// them open together, from one process (starting a client per connection
// would cost far more than the agent's part): "MANY <n> <lines>" for each
// kind of answer, then "DONE" (screen_agent_client.py's "many").
inline std::unique_ptr<ChildProcess> AgentClients(int count, int at_once, const std::vector<std::string>& steps) {
  std::vector<std::string> args{kIpcScreenAgentPath, "many", std::to_string(count), std::to_string(at_once)};
  args.insert(args.end(), steps.begin(), steps.end());
  return std::make_unique<ChildProcess>(python_peer("screen_agent_client.py", args));
}

// Generous for AgentClients' hundreds of connections on a busy machine.
constexpr int kAgentManyWaitMs = 120000;

// "width=W height=H reselects=N" of an until_frame FRAME line (N: the
// selections its 2-byte answers asked for); empty for any other line.
inline std::string FrameSeen(const std::string& line) {
  if (line.rfind("FRAME len=", 0) != 0) return "";
  const size_t width = line.find("width=");
  const size_t bits = line.find(" bits=");
  const size_t reselects = line.find(" reselects=");
  if (width == std::string::npos || bits == std::string::npos || reselects == std::string::npos) return "";
  return line.substr(width, bits - width) + line.substr(reselects);
}

// Waits (bounded) until the pointer of `display` is at (x, y).
inline void ExpectPointerReaches(const std::string& display, int x, int y) {
  int px = -1, py = -1;
  EXPECT_TRUE(wait_until([&] { return QueryPointer(display, px, py) && px == x && py == y; },
                         kAgentFrameWaitSeconds * 1000, 50))
      << "pointer at " << px << "," << py;
}

// The agent is still there, and SIGTERM ends it with status 0 within
// `wait_ms` (killed after that, which shows in the status).
inline void ExpectEndsCleanly(ChildProcess& agent, int wait_ms = kPeerWaitMs) {
  ASSERT_TRUE(ProcessAlive(agent.pid())) << "the agent ended by itself";
  ::kill(agent.pid(), SIGTERM);
  const int status = agent.wait(wait_ms);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "agent status " << status;
}

}  // namespace quorv::test
