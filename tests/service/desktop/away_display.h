// What the tests of the real screen agent (quorvad -a) check when its
// display is away: each request of the service's answered as for no display
// and within the service's wait, and the agent's threads and descriptors
// back to where they were once the waits ended; and when it is there again:
// its frames. Header-only.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "agent_process.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace quorv::test {

// The service gives up on an answer of the agent's after this long.
constexpr int kServiceReplyMs = 10000;

// Entries of /proc/<pid>/<what> ("task": threads, "fd": descriptors).
inline int ProcEntries(pid_t pid, const char* what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// A process's threads and descriptors.
struct Resources {
  int threads = -1;
  int fds = -1;
  bool operator==(const Resources& other) const { return threads == other.threads && fds == other.fds; }
};

inline Resources ResourcesOf(pid_t pid) { return {ProcEntries(pid, "task"), ProcEntries(pid, "fd")}; }

// The agent's threads and descriptors once it is idle, its threads back to
// `idle_threads` (those it had before its first connection, all started
// before its socket is there): no connection's thread left, nor its input's,
// and the bound's watchdog gone, which leaves 2 s after its last deadline.
// Taken any earlier, a thread on its way out is counted as the agent's own.
// What it has when the wait (bounded) gives up, should it not come back.
inline Resources IdleResources(pid_t agent, int idle_threads) {
  Resources now;
  wait_until(
      [&] {
        now = ResourcesOf(agent);
        return now.threads == idle_threads;
      },
      15000, 50);
  return now;
}

// The agent's threads and descriptors come back to `start`.
inline void ExpectBackTo(pid_t agent, const Resources& start) {
  Resources now;
  EXPECT_TRUE(wait_until(
      [&] {
        now = ResourcesOf(agent);
        return now == start;
      },
      15000, 100))
      << now.threads << " threads (" << start.threads << " at the start), " << now.fds << " descriptors (" << start.fds
      << ")";
}

// The times `words` stand in the service's log.
inline int LogLines(const std::string& words) {
  const std::string log = read_file(kServiceLogPath);
  int count = 0;
  for (size_t at = log.find(words); at != std::string::npos; at = log.find(words, at + 1)) ++count;
  return count;
}

// One connection of the service's asking for the heads and a frame, each
// answered as for a display that is away, and within the service's wait.
inline void ExpectAwayInTime() {
  auto client = AgentClient({"enum", "param", "0", "select", "0", "frames", "1", "plain", "-"});
  EXPECT_EQ(client->read_line(kServiceReplyMs), "CONNECTED");
  EXPECT_EQ(client->read_line(kServiceReplyMs), "ENUM count=0");
  EXPECT_EQ(client->read_line(kServiceReplyMs), "PARAM index=0 name=unknown left=0 top=0 right=0 bottom=0 bits=32");
  EXPECT_EQ(client->read_line(kServiceReplyMs), "SELECT len=0");
  EXPECT_EQ(client->read_line(kServiceReplyMs), "FRAMES frames=0 none=1 reselect=0 bad=0");
  EXPECT_EQ(client->read_line(kServiceReplyMs), "DONE");
}

// A frame of the display's within the service's patience.
inline void ExpectServed(int width, int height) {
  auto client = AgentClient({"enum", "param", "0", "select", "0", "until_frame", "30"});
  EXPECT_EQ(client->read_line(), "CONNECTED");
  EXPECT_EQ(client->read_line(kAgentFrameWaitSeconds * 1000), "ENUM count=1");
  client->read_line();
  EXPECT_EQ(client->read_line(), "SELECT len=0");
  EXPECT_EQ(FrameSeen(client->read_line(kAgentFrameWaitSeconds * 1000)),
            "width=" + std::to_string(width) + " height=" + std::to_string(height) + " reselects=0");
}

}  // namespace quorv::test
