// The real screen agent's (quorvad -a, in namespaces of its own) capture
// memory shared with its X server: a server that cannot attach it (one in an
// IPC namespace of its own) is read by copy, its refusal taken once per
// connection and not met again at each frame; and no segment of the agent's
// outlives the connection that made it, nor the agent itself.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "frame_picture.h"
#include "protocol/wire_constants.h"
#include "support/child_process.h"
#include "support/net_namespace.h"
#include "support/quorvad_host.h"
#include "support/synthetic_screen.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/x_display_proxy.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

// A display number of the namespace's own for the display proxy.
constexpr int kProxyDisplay = 70;
constexpr int kWidth = 320, kHeight = 240;
// Frames taken between the two checked ones: a set-up tried again at each
// frame would show as that many attaches.
constexpr int kFrames = 50;

std::string ScreenArg() { return std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"; }

// The display proxy counts the MIT-SHM requests of each connection.
TEST(ScreenAgentSharedMemory, ServerThatCannotAttachTheSegmentIsReadByCopyWithTheSetUpTriedOnce) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  for (const char* program : {"Xvfb", "ffmpeg", "unshare"}) {
    if (!test::have_program(program)) GTEST_SKIP() << program << " not installed";
  }
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              // Its own IPC namespace: the agent's segment is not there for it.
              test::XServer x({"-screen", "0", ScreenArg()}, "Xvfb", "", "", {"unshare", "--ipc"});
              ASSERT_TRUE(x.ok());
              const std::string first = test::SyntheticScreen(kWidth, kHeight, 3);
              ASSERT_TRUE(test::DrawOnRoot(x.display(), 0, 0, kWidth, kHeight, first));
              test::XDisplayProxy proxy(kProxyDisplay, x.display());
              ASSERT_TRUE(proxy.ok());
              test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, proxy.display()));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const std::string drawn = "/tmp/x-drawn";
              auto client = test::AgentClient({"enum", "param", "0", "select", "0", "frame", "/tmp/first.h264",
                                               "frames", std::to_string(kFrames), "plain", "-", "wait", drawn, "param",
                                               "0", "select", "0", "frame", "/tmp/last.h264"});
              EXPECT_EQ(client->wait_for("FRAMES ", test::kAgentFrameWaitSeconds * 1000),
                        "frames=" + std::to_string(kFrames) + " none=0 reselect=0 bad=0");
              // Another picture, and a new selection's first frame after the run.
              const std::string last = test::SyntheticScreen(kWidth, kHeight, 9);
              ASSERT_TRUE(test::DrawOnRoot(x.display(), 0, 0, kWidth, kHeight, last));
              ASSERT_TRUE(test::write_file(drawn, ""));
              EXPECT_EQ(client->wait_for("GO"), "");
              EXPECT_EQ(client->read_line(), "PARAM index=0 name=unknown left=0 top=0 right=320 bottom=240 bits=32");
              EXPECT_EQ(client->read_line(), "SELECT len=0");
              EXPECT_NE(client->read_line().find(" width=320 height=240 "), std::string::npos);
              EXPECT_GE(test::FirstFramePsnr("/tmp/first.h264", "/tmp/first.yuv", first, kWidth, kHeight), 35.0);
              EXPECT_GE(test::FirstFramePsnr("/tmp/last.h264", "/tmp/last.yuv", last, kWidth, kHeight), 35.0);

              const std::vector<test::XProxyLink> links = proxy.Links();
              ASSERT_FALSE(links.empty());
              int attaches = 0;
              bool asked = false;
              for (const test::XProxyLink& link : links) {
                SCOPED_TRACE("connection " + std::to_string(link.number));
                EXPECT_LE(link.shm_attach, 1) << link.shm << " MIT-SHM requests in " << link.requests;
                attaches += link.shm_attach;
                asked = asked || link.shm_known;
              }
              // It was offered, tried and refused.
              EXPECT_GE(attaches, 1) << (asked ? "MIT-SHM was offered" : "MIT-SHM was never asked for");
              test::ExpectEndsCleanly(agent);
            }));
}

// The segments `ipcs -m -p` lists: "shmid cpid" for each.
std::vector<std::string> Segments() {
  std::vector<std::string> out;
  std::istringstream lines(test::run_program({"ipcs", "-m", "-p"}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string shmid, owner, cpid;
    if (!(fields >> shmid >> owner >> cpid) || shmid.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(shmid + " " + cpid);
  }
  return out;
}

// How many of the segments `pid` made.
int SegmentsOf(const std::vector<std::string>& segments, pid_t pid) {
  int count = 0;
  for (const std::string& segment : segments) {
    if (segment.substr(segment.find(' ') + 1) == std::to_string(pid)) ++count;
  }
  return count;
}

// The segments come back to `before` (the test's own IPC namespace's).
void ExpectSegmentsBackTo(const std::vector<std::string>& before) {
  std::vector<std::string> now;
  EXPECT_TRUE(test::wait_until(
      [&] {
        now = Segments();
        return now == before;
      },
      10000, 50))
      << now.size() << " segments, " << before.size() << " before";
}

// Two connections take frames (each its own capture, its own segment); one
// closes, then the agent ends on SIGTERM with the other open. All in an IPC
// namespace of the test's own, so that other programs' segments do not count.
TEST(ScreenAgentSharedMemory, NoSegmentIsLeftWhenConnectionsCloseOrTheAgentEnds) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  for (const char* program : {"Xvfb", "ipcs"}) {
    if (!test::have_program(program)) GTEST_SKIP() << program << " not installed";
  }
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_EQ(::unshare(CLONE_NEWIPC), 0);
              ASSERT_TRUE(test::MountServiceFolders());
              test::XServer x({"-screen", "0", ScreenArg()});
              ASSERT_TRUE(x.ok());
              const std::vector<std::string> before = Segments();
              test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, x.display()));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const std::string close = "/tmp/x-close";
              const std::string never = "/tmp/x-never";
              std::vector<std::unique_ptr<test::ChildProcess>> clients;
              for (const std::string& until : {close, never}) {
                clients.push_back(test::AgentClient(
                    {"enum", "param", "0", "select", "0", "frames", "5", "plain", "-", "wait", until}));
              }
              for (auto& client : clients) {
                EXPECT_EQ(client->wait_for("FRAMES "), "frames=5 none=0 reselect=0 bad=0");
              }
              // The captures' segments, so that their going is seen.
              const int made = SegmentsOf(Segments(), agent.pid());
              ASSERT_EQ(made, 2) << "segments of the agent's in use";

              ASSERT_TRUE(test::write_file(close, ""));
              EXPECT_EQ(clients[0]->wait_for("DONE"), "");
              clients[0].reset();
              std::vector<std::string> now;
              EXPECT_TRUE(test::wait_until(
                  [&] {
                    now = Segments();
                    return SegmentsOf(now, agent.pid()) < made;
                  },
                  10000, 50))
                  << "after a connection closed: " << SegmentsOf(now, agent.pid()) << " of " << made;

              test::ExpectEndsCleanly(agent);
              EXPECT_TRUE(test::wait_until(
                  [&] {
                    now = Segments();
                    return now == before;
                  },
                  10000, 50))
                  << "after SIGTERM: " << now.size() << " segments, " << before.size() << " before";
            }));
}

// A server that takes the segment's attach and never answers it: the agent
// gives the display up within its bound on an answer instead of waiting for
// good, and once it ends (SIGTERM) and the server goes, no segment is left:
// it was marked for removal before the agent waited.
TEST(ScreenAgentSharedMemory, ServerThatNeverAnswersTheAttachHoldsNothingAndLeavesNoSegment) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  for (const char* program : {"Xvfb", "ipcs"}) {
    if (!test::have_program(program)) GTEST_SKIP() << program << " not installed";
  }
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        ASSERT_EQ(::unshare(CLONE_NEWIPC), 0);
        ASSERT_TRUE(test::MountServiceFolders());
        test::XServer x({"-screen", "0", ScreenArg()});
        ASSERT_TRUE(x.ok());
        const std::vector<std::string> before = Segments();
        test::XDisplayProxy proxy(kProxyDisplay, x.display(), {"--stall-shm-attach", "1"});
        ASSERT_TRUE(proxy.ok());
        test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, proxy.display()));
        ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
        auto client = test::AgentClient({"enum", "param", "0", "select", "0", "frames", "2", "plain", "-"});
        EXPECT_EQ(client->read_line(), "CONNECTED");
        EXPECT_EQ(client->read_line(), "ENUM count=1");
        client->read_line();
        EXPECT_EQ(client->read_line(), "SELECT len=0");
        // Each GET_FRAME answered, with no frame: the attach's answer
        // never came (the display away, or there again for a new
        // selection).
        const std::string line = client->read_line(test::kAgentFrameWaitSeconds * 1000);
        int got = -1, none = -1, reselect = -1, bad = -1;
        ASSERT_EQ(
            std::sscanf(line.c_str(), "FRAMES frames=%d none=%d reselect=%d bad=%d", &got, &none, &reselect, &bad), 4)
            << line;
        EXPECT_EQ(got, 0) << line;
        EXPECT_EQ(none + reselect, 2) << line;
        int attaches = 0;
        for (const test::XProxyLink& link : proxy.Links()) attaches += link.shm_attach;
        EXPECT_GE(attaches, 1);
        test::ExpectEndsCleanly(agent);
        proxy.Stop();
        x.stop();
        ExpectSegmentsBackTo(before);
      }));
}

// An agent on a server of its own IPC namespace (through a display proxy
// given `proxy_args`, or straight), killed (SIGKILL) once `until_kill`
// returns (its client, if it starts one, ends with the helper): no segment is
// left once the server lets go of the agent's.
void ExpectAKilledAgentLeavesNoSegment(
    const std::vector<std::string>& proxy_args,
    const std::function<void(test::ChildProcess& agent, test::XDisplayProxy* proxy,
                             std::unique_ptr<test::ChildProcess>& client)>& until_kill) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  for (const char* program : {"Xvfb", "ipcs"}) {
    if (!test::have_program(program)) GTEST_SKIP() << program << " not installed";
  }
  EXPECT_EQ(
      0, test::run_in_net_namespace([&] {
        ASSERT_EQ(::unshare(CLONE_NEWIPC), 0);
        ASSERT_TRUE(test::MountServiceFolders());
        test::XServer x({"-screen", "0", ScreenArg()});
        ASSERT_TRUE(x.ok());
        const std::vector<std::string> before = Segments();
        std::unique_ptr<test::XDisplayProxy> proxy;
        if (!proxy_args.empty()) {
          proxy = std::make_unique<test::XDisplayProxy>(kProxyDisplay, x.display(), proxy_args);
          ASSERT_TRUE(proxy->ok());
        }
        test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, proxy ? proxy->display() : x.display()));
        ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
        std::unique_ptr<test::ChildProcess> client;
        until_kill(agent, proxy.get(), client);
        ::kill(agent.pid(), SIGKILL);
        agent.wait();
        if (proxy) proxy->Stop();
        x.stop();
        ExpectSegmentsBackTo(before);
      }));
}

// Killed while it waits for the answer to the attach, which the server
// carried out: the segment was marked for removal before the wait, so it
// goes once the server lets go of it. The proxy holds the answer back for
// good, so the agent is surely within its wait when the attach has passed
// the proxy (the kill comes well within its bound).
TEST(ScreenAgentSharedMemory, AnAgentKilledWhileTheAttachIsUnansweredLeavesNoSegment) {
  ExpectAKilledAgentLeavesNoSegment({"--stall-shm-attach", "1"}, [](test::ChildProcess&, test::XDisplayProxy* proxy,
                                                                    std::unique_ptr<test::ChildProcess>& client) {
    client = test::AgentClient({"enum", "param", "0", "select", "0", "frames", "1", "plain", "-"});
    ASSERT_TRUE(test::wait_until(
        [&] {
          int attaches = 0;
          for (const test::XProxyLink& link : proxy->Links()) attaches += link.shm_attach;
          return attaches >= 1;
        },
        test::kPeerWaitMs, 10));
  });
}

// Killed while it captures.
TEST(ScreenAgentSharedMemory, AKilledAgentLeavesNoSegment) {
  ExpectAKilledAgentLeavesNoSegment({}, [](test::ChildProcess& agent, test::XDisplayProxy*,
                                           std::unique_ptr<test::ChildProcess>& client) {
    client =
        test::AgentClient({"enum", "param", "0", "select", "0", "frames", "5", "plain", "-", "wait", "/tmp/x-never"});
    EXPECT_EQ(client->wait_for("FRAMES "), "frames=5 none=0 reselect=0 bad=0");
    ASSERT_EQ(SegmentsOf(Segments(), agent.pid()), 1);
  });
}

// A server without MIT-SHM (asked for it, the server answers that it lacks
// it, and the connection goes on): its heads are read and its frames copied.
TEST(ScreenAgentSharedMemory, ServerWithoutTheExtensionIsReadByCopy) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              test::XServer x({"-extension", "MIT-SHM", "-screen", "0", ScreenArg()});
              ASSERT_TRUE(x.ok());
              test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, x.display()));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              auto client = test::AgentClient({"enum", "param", "0", "select", "0", "until_frame", "30"});
              EXPECT_EQ(client->read_line(), "CONNECTED");
              EXPECT_EQ(client->read_line(), "ENUM count=1");
              EXPECT_EQ(client->read_line(), "PARAM index=0 name=unknown left=0 top=0 right=" + std::to_string(kWidth) +
                                                 " bottom=" + std::to_string(kHeight) + " bits=32");
              EXPECT_EQ(client->read_line(), "SELECT len=0");
              EXPECT_EQ(test::FrameSeen(client->read_line(test::kAgentFrameWaitSeconds * 1000)),
                        "width=" + std::to_string(kWidth) + " height=" + std::to_string(kHeight) + " reselects=0");
              test::ExpectEndsCleanly(agent);
            }));
}

}  // namespace
}  // namespace quorv
