// The real screen agent (quorvad -a) when its X server is not there: ended
// under connections that take frames or type (a logout, a display manager's
// restart), not yet started, or one that drops the agent's connections as
// soon as it is reached (a display proxy in front of the server breaks them
// where the test says). The agent must answer every request as the service
// understands it (or close the connection), never end for it, reach the
// display at most once an interval on each side of a connection, and serve
// the server that comes in its place on the same display.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "input_message.h"
#include "protocol/wire_constants.h"
#include "service/desktop/screen_agent_records.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/net_namespace.h"
#include "support/process_cpu.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/x_display_proxy.h"
#include "support/x_recorder.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

// GET_FRAMEs asked after the server ended: Xlib's buffer for a connection
// whose server is gone gives out after a few hundred requests.
constexpr int kAfterEndRequests = 2000;
// Generous beside the agent's one attempt a second to open the display again.
constexpr int kFrameWaitSeconds = 30;
constexpr int kClientWaitMs = 120000;
// Characters of the long texts: 2 key events each, 36 bytes an event, so far
// more than the few hundred requests after which Xlib gives out on a
// connection whose server is gone.
constexpr int kLongText = 4000;
// A display number of the namespace's own for the display proxy (its /tmp
// is empty, and the tests' servers take the first free numbers).
constexpr int kProxyDisplay = 70;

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

// Waits (bounded) until the pointer of `display` is at (x, y).
void ExpectPointerReaches(const std::string& display, int x, int y) {
  int px = -1, py = -1;
  EXPECT_TRUE(test::wait_until([&] { return test::QueryPointer(display, px, py) && px == x && py == y; },
                               kFrameWaitSeconds * 1000, 50))
      << "pointer at " << px << "," << py;
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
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
          ExpectPointerReaches(display, 100, 75);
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

// The server ended first; then, as the first input after the end, a long
// text whose characters the agent typed while the server ran, so they are
// bound already and no round trip comes before its key events: the agent
// stops typing it, lives, and serves the server that comes next.
TEST(ScreenAgentDisplayLoss, ALongTextAsTheFirstInputAfterTheEndLeavesTheAgentServingTheNextServer) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              auto x = std::make_unique<test::XServer>(std::vector<std::string>{"-screen", "0", "320x240x24"});
              ASSERT_TRUE(x->ok());
              const std::string display = x->display();
              test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, display));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const std::string ended = "/tmp/x-ended";
              const std::string back = "/tmp/x-back";
              const std::string moved = "/tmp/x-pointer-moved";
              auto client = Client({"enum",
                                    "param",
                                    "0",
                                    "select",
                                    "0",
                                    "frames",
                                    "1",
                                    "plain",
                                    "-",
                                    "input",
                                    test::to_hex(test::MouseMessage(1, 16384, 16384)),
                                    "type",
                                    "2",
                                    "ab",
                                    "wait",
                                    ended,
                                    "type",
                                    std::to_string(kLongText),
                                    "ab",
                                    "wait",
                                    back,
                                    "until_frame",
                                    std::to_string(kFrameWaitSeconds),
                                    "inputs_until",
                                    moved,
                                    test::to_hex(test::MouseMessage(1, 8192, 8192))});
              EXPECT_EQ(client->wait_for("FRAMES "), "frames=1 none=0 reselect=0 bad=0");
              EXPECT_EQ(client->read_line(), "INPUT len=0");
              EXPECT_EQ(client->read_line(), "INPUT len=0");  // "ab": bound and typed

              x->stop();
              x.reset();
              ASSERT_TRUE(test::write_file(ended, ""));
              EXPECT_EQ(client->wait_for("GO"), "");
              EXPECT_EQ(client->read_line(kClientWaitMs), "INPUT len=0");
              ASSERT_TRUE(ProcessAlive(agent.pid())) << "the agent ended typing the text";

              test::XServer again({"-screen", "0", "400x300x24"}, "Xvfb", "", display);
              ASSERT_TRUE(again.ok());
              ASSERT_TRUE(test::write_file(back, ""));
              EXPECT_EQ(client->wait_for("GO"), "");
              EXPECT_EQ(FrameSeen(client->read_line(kClientWaitMs)), "width=400 height=300 reselects=1");
              ExpectPointerReaches(display, 100, 75);
              ASSERT_TRUE(test::write_file(moved, ""));
              EXPECT_NE(client->wait_for("INPUTS "), "");
              ExpectEndsCleanly(agent);
            }));
}

// A text whose X connection breaks while it is typed, with no race against a
// server's end: the display proxy closes the injector's connection once 456
// of its key events (228 characters, 16,416 bytes) have passed, with tens of
// thousands still to come, more than the agent's socket to the proxy holds.
// The agent stops the text there (it is not typed again on the connection it
// opens next), lives, and keeps serving.
TEST(ScreenAgentDisplayLoss, ATextWhoseConnectionBreaksWhileItIsTypedStopsThereAndTheAgentLives) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              // No auto-repeat: the proxy may pass a key's press and its release
              // on to the server apart, later than the repeat's delay on a busy
              // machine.
              test::XServer x({"-r", "-screen", "0", "320x240x24"});
              ASSERT_TRUE(x.ok());
              constexpr int kCutCharacters = 228;
              test::XDisplayProxy proxy(kProxyDisplay, x.display(),
                                        {"--cut-key-bytes", std::to_string(kCutCharacters * 2 * 36)});
              ASSERT_TRUE(proxy.ok());
              // What reaches the desktop, read beside the proxy.
              test::XRecorder recorder(x.display());
              ASSERT_TRUE(recorder.WaitReady());
              test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, proxy.display()));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const std::string moved = "/tmp/x-pointer-moved";
              // The connection stays until the keys were read: its end gives the
              // keycodes it bound their empty mapping back.
              const std::string read = "/tmp/x-keys-read";
              auto client = Client({"enum",
                                    "param",
                                    "0",
                                    "select",
                                    "0",
                                    "frames",
                                    "1",
                                    "plain",
                                    "-",
                                    "type",
                                    std::to_string(10 * kLongText),
                                    "ab",
                                    "frames",
                                    "3",
                                    "plain",
                                    "-",
                                    "inputs_until",
                                    moved,
                                    test::to_hex(test::MouseMessage(1, 8192, 8192)),
                                    "type",
                                    "1",
                                    "Z",
                                    "wait",
                                    read});
              EXPECT_EQ(client->wait_for("FRAMES "), "frames=1 none=0 reselect=0 bad=0");
              EXPECT_EQ(client->read_line(kClientWaitMs), "INPUT len=0");
              EXPECT_NE(proxy.NextCut().find(" key_bytes=16416"), std::string::npos);
              ASSERT_TRUE(ProcessAlive(agent.pid())) << "the agent ended typing the text";
              // The capture side's own connection was not touched.
              EXPECT_EQ(client->read_line(kClientWaitMs), "FRAMES frames=3 none=0 reselect=0 bad=0");
              // The input side reaches the display again.
              ExpectPointerReaches(x.display(), 80, 60);
              ASSERT_TRUE(test::write_file(moved, ""));
              EXPECT_NE(client->wait_for("INPUTS "), "");
              EXPECT_EQ(client->read_line(), "INPUT len=0");
              // The keys pressed, by their KeySyms: a key whose binding arrives
              // together with it can find the recorder's copy of the keymap
              // without it, and then types no text.
              auto pressed = [](const std::vector<test::XInputEvent>& events) {
                std::string keys;
                for (const test::XInputEvent& event : events) {
                  if (event.kind == "key press") keys += event.keysym;
                }
                return keys;
              };
              EXPECT_TRUE(recorder.WaitUntil(
                  [&](const std::vector<test::XInputEvent>& events) {
                    const std::string keys = pressed(events);
                    return !keys.empty() && keys.back() == 'Z';
                  },
                  kFrameWaitSeconds * 1000));
              // What passed before the break, then the next text: nothing of the
              // broken text's rest.
              EXPECT_EQ(pressed(recorder.Events()), Repeat("ab", kCutCharacters / 2) + "Z");
              ASSERT_TRUE(test::write_file(read, ""));
              EXPECT_EQ(client->wait_for("GO"), "");
              ExpectEndsCleanly(agent);
            }));
}

// Each side of an agent connection opens its display at most once an
// interval, counted from every attempt, a good open included: behind a
// display proxy that passes each connection's open and then breaks it (a
// crashing greeter, a server restarting in a loop), or that closes each
// connection at once. The proxy counts the agent's connections; the first
// open of the process also opens its one lasting connection.
TEST(ScreenAgentDisplayLoss, EachSideOfAConnectionReachesItsDisplayAtMostOnceAnInterval) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        ASSERT_TRUE(test::MountServiceFolders());
        test::XServer x({"-screen", "0", "64x48x24"});
        ASSERT_TRUE(x.ok());
        constexpr int kRequests = 2000;
        // Above the requests of either side's open (about 15 on the input
        // side, 20 on the capture side with its heads read), below what a
        // few frames or moves add.
        const std::vector<std::string> cut_after_open{"--cut-requests", "40"};
        const std::string move = test::to_hex(test::MouseMessage(1, 16384, 16384));
        // GET_FRAMEs before any selection reach no display: the INPUTs
        // after them are the input side's alone.
        const std::vector<std::string> inputs{"frames", std::to_string(kRequests), "plain", move};
        const std::vector<std::string> frames{
            "enum", "param", "0", "select", "0", "frames", std::to_string(kRequests), "reselect", "-"};
        struct Run {
          const char* what;
          bool server;  // a server behind the proxy
          std::vector<std::string> options;
          std::vector<std::string> steps;
          int first;  // connections of the first open
        };
        const Run runs[] = {
            {"capture, each connection broken after its open", true, cut_after_open, frames, 2},
            {"input, each connection broken after its open", true, cut_after_open, inputs, 2},
            {"input, each connection closed at once", false, {}, inputs, 1},
        };
        int number = kProxyDisplay;
        for (const Run& run : runs) {
          SCOPED_TRACE(run.what);
          test::XDisplayProxy proxy(number++, run.server ? x.display() : "", run.options);
          ASSERT_TRUE(proxy.ok());
          test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, proxy.display()));
          ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
          // The agent reaches for its display only when asked: the
          // connections all fall within the client's run.
          const auto start = std::chrono::steady_clock::now();
          auto client = Client(run.steps);
          const std::string line = client->wait_for("FRAMES ", kClientWaitMs);
          const auto elapsed =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
          int got = -1, none = -1, reselect = -1, bad = -1;
          ASSERT_EQ(std::sscanf(line.c_str(), "frames=%d none=%d reselect=%d bad=%d", &got, &none, &reselect, &bad), 4)
              << line;
          EXPECT_EQ(got + none + reselect, kRequests) << line;
          EXPECT_EQ(bad, 0) << line;
          if (run.server) {
            EXPECT_NE(proxy.NextCut(), "") << "no connection was broken";
          }
          const int connections = proxy.Connections();
          EXPECT_GE(connections, 1);
          EXPECT_LE(connections, run.first + static_cast<int>(elapsed / static_cast<long long>(kDisplayRetryMs)))
              << "in " << elapsed << " ms";
          ExpectEndsCleanly(agent);
          ASSERT_TRUE(test::wait_until([] { return ::access(kIpcScreenAgentPath, F_OK) != 0; }, test::kPeerWaitMs, 20));
        }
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
