// The real screen agent (quorvad -a) when its X server is not there: ended
// under connections that take frames (a logout, a display manager's
// restart), or not yet started. The agent must answer every request as the
// service understands it (or close the connection), never end for it, and
// serve the server that comes in its place on the same display.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "input_message.h"
#include "protocol/wire_constants.h"
#include "support/child_process.h"
#include "support/process_cpu.h"
#include "support/hex.h"
#include "support/net_namespace.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

// GET_FRAMEs asked after the server ended: Xlib's buffer for a connection
// whose server is gone gives out after a few hundred requests.
constexpr int kAfterEndRequests = 2000;
// Generous beside the agent's one attempt a second to open the display again.
constexpr int kFrameWaitSeconds = 30;
constexpr int kClientWaitMs = 120000;

std::unique_ptr<test::ChildProcess> Client(const std::vector<std::string>& steps) {
  std::vector<std::string> args{kIpcScreenAgentPath};
  args.insert(args.end(), steps.begin(), steps.end());
  return std::make_unique<test::ChildProcess>(test::python_peer("screen_agent_client.py", args));
}

// "width=W height=H reselects=N" of an until_frame FRAME line (N: the
// selections its 2-byte answers asked for); empty for any other line.
std::string FrameSeen(const std::string& line) {
  if (line.rfind("FRAME len=", 0) != 0) return "";
  const size_t width = line.find("width=");
  const size_t bits = line.find(" bits=");
  const size_t reselects = line.find(" reselects=");
  if (width == std::string::npos || bits == std::string::npos || reselects == std::string::npos) return "";
  return line.substr(width, bits - width) + line.substr(reselects);
}

void ExpectEndsCleanly(test::ChildProcess& agent) {
  ASSERT_TRUE(ProcessAlive(agent.pid())) << "the agent ended by itself";
  ::kill(agent.pid(), SIGTERM);
  const int status = agent.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "agent status " << status;
}

TEST(ScreenAgentDisplayLoss, ServerEndingUnderTakingConnectionsLeavesTheAgentServingTheNextServer) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        ASSERT_TRUE(test::MountServiceFolders());
        auto x = std::make_unique<test::XServer>(std::vector<std::string>{"-screen", "0", "320x240x24"});
        ASSERT_TRUE(x->ok());
        const std::string display = x->display();
        test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, display));
        ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
        const std::string ended = "/tmp/x-ended";
        const std::string back = "/tmp/x-back";
        const std::string moved = "/tmp/x-pointer-moved";
        const std::string mouse = test::to_hex(test::MouseMessage(1, 16384, 16384));
        // A quarter of the way across and down: (100, 75) on the next server,
        // whose pointer starts in the middle.
        const std::string mouse_back = test::to_hex(test::MouseMessage(1, 8192, 8192));
        // One connection selects again after each 2-byte answer, as the
        // service does; the other only asks for frames, and moves the pointer
        // after each, so the agent's input side meets the end too; it moves
        // it again on the next server.
        const std::vector<std::pair<std::string, std::string>> modes{{"reselect", "-"}, {"plain", mouse}};
        std::vector<std::unique_ptr<test::ChildProcess>> clients;
        for (const auto& [mode, input] : modes) {
          std::vector<std::string> steps{"enum",
                                         "param",
                                         "0",
                                         "select",
                                         "0",
                                         "frames",
                                         "5",
                                         mode,
                                         input,
                                         "wait",
                                         ended,
                                         "frames",
                                         std::to_string(kAfterEndRequests),
                                         mode,
                                         input,
                                         "wait",
                                         back,
                                         "until_frame",
                                         std::to_string(kFrameWaitSeconds)};
          if (input != "-") steps.insert(steps.end(), {"inputs_until", moved, mouse_back});
          clients.push_back(Client(steps));
        }
        for (auto& client : clients) {
          EXPECT_EQ(client->wait_for("FRAMES "), "frames=5 none=0 reselect=0 bad=0");
        }

        x->stop();
        x.reset();
        ASSERT_TRUE(test::write_file(ended, ""));
        std::vector<bool> open(clients.size(), true);
        for (size_t i = 0; i < clients.size(); ++i) {
          EXPECT_EQ(clients[i]->wait_for("GO"), "");
          // Every GET_FRAME answered with 1 or 2 bytes, or the connection
          // closed: nothing else.
          const std::string line = clients[i]->read_line(kClientWaitMs);
          if (line == "CLOSED") {
            open[i] = false;
            continue;
          }
          ASSERT_EQ(line.rfind("FRAMES frames=0 ", 0), 0u) << line;
          EXPECT_NE(line.find(" bad=0"), std::string::npos) << line;
          int none = -1, reselect = -1;
          ASSERT_EQ(std::sscanf(line.c_str(), "FRAMES frames=0 none=%d reselect=%d", &none, &reselect), 2);
          EXPECT_EQ(none + reselect, kAfterEndRequests) << line;
        }
        ASSERT_TRUE(ProcessAlive(agent.pid())) << "the agent ended with its X server";

        // A server in the place of the one that ended, of another size.
        test::XServer again({"-screen", "0", "400x300x24"}, "Xvfb", "", display);
        ASSERT_TRUE(again.ok());
        ASSERT_TRUE(test::write_file(back, ""));
        for (size_t i = 0; i < clients.size(); ++i) {
          if (!open[i]) continue;
          EXPECT_EQ(clients[i]->wait_for("GO"), "");
          // One selection, and the next server's size at once.
          EXPECT_EQ(FrameSeen(clients[i]->read_line(kClientWaitMs)), "width=400 height=300 reselects=1")
              << "client " << i;
        }
        if (open[1]) {
          int px = -1, py = -1;
          EXPECT_TRUE(test::wait_until([&] { return test::QueryPointer(display, px, py) && px == 100 && py == 75; },
                                       kFrameWaitSeconds * 1000, 50))
              << "pointer at " << px << "," << py;
          ASSERT_TRUE(test::write_file(moved, ""));
          EXPECT_NE(clients[1]->wait_for("INPUTS "), "");
        }
        // And a connection of its own; a head past the end has no frames
        // and asks for no selection either.
        auto fresh = Client({"enum", "param", "5", "select", "5", "frames", "3", "plain", "-", "param", "0", "select",
                             "0", "until_frame", std::to_string(kFrameWaitSeconds)});
        EXPECT_EQ(fresh->read_line(), "CONNECTED");
        EXPECT_EQ(fresh->read_line(), "ENUM count=1");
        EXPECT_EQ(fresh->read_line(), "PARAM index=5 name=unknown left=0 top=0 right=0 bottom=0 bits=32");
        EXPECT_EQ(fresh->read_line(), "SELECT len=0");
        EXPECT_EQ(fresh->read_line(), "FRAMES frames=0 none=3 reselect=0 bad=0");
        EXPECT_EQ(fresh->read_line(), "PARAM index=0 name=unknown left=0 top=0 right=400 bottom=300 bits=32");
        EXPECT_EQ(fresh->read_line(), "SELECT len=0");
        EXPECT_EQ(FrameSeen(fresh->read_line(kClientWaitMs)), "width=400 height=300 reselects=0");
        ExpectEndsCleanly(agent);
      }));
}

TEST(ScreenAgentDisplayLoss, SelectionMadeBeforeTheServerStartsGetsItsFrames) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              // The namespace's /tmp is empty: no server holds this display yet.
              const std::string display = ":7";
              test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, display));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const std::string up = "/tmp/x-up";
              auto client = Client({"enum", "param", "0", "select", "0", "frames", "20", "plain", "-", "wait", up,
                                    "until_frame", std::to_string(kFrameWaitSeconds)});
              EXPECT_EQ(client->read_line(), "CONNECTED");
              EXPECT_EQ(client->read_line(), "ENUM count=0");
              EXPECT_EQ(client->read_line(), "PARAM index=0 name=unknown left=0 top=0 right=0 bottom=0 bits=32");
              EXPECT_EQ(client->read_line(), "SELECT len=0");
              EXPECT_EQ(client->read_line(kClientWaitMs), "FRAMES frames=0 none=20 reselect=0 bad=0");

              test::XServer x({"-screen", "0", "320x240x24"}, "Xvfb", "", display);
              ASSERT_TRUE(x.ok());
              ASSERT_TRUE(test::write_file(up, ""));
              EXPECT_EQ(client->read_line(), "GO");
              EXPECT_EQ(FrameSeen(client->read_line(kClientWaitMs)), "width=320 height=240 reselects=1");
              ExpectEndsCleanly(agent);
            }));
}

}  // namespace
}  // namespace quorv
