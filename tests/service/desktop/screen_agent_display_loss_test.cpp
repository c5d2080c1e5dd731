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
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_process.h"
#include "away_display.h"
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

// GET_FRAMEs asked after the server ended: far more requests than a
// connection's buffers hold (an X library may give out after a few hundred
// on a connection whose server is gone).
constexpr int kAfterEndRequests = 2000;
constexpr int kFrameWaitSeconds = test::kAgentFrameWaitSeconds;
constexpr int kClientWaitMs = 120000;
// How long the clients of the servers' churn ask (within the file's time-out).
constexpr int kChurnWaitMs = 330000;
// Characters of the long texts: 2 key events each, 36 bytes an event, so far
// more requests than a connection's buffers hold (an X library may give out
// after a few hundred on a connection whose server is gone).
constexpr int kLongText = 4000;
// A display number of the namespace's own for the display proxy (its /tmp
// is empty, and the tests' servers take the first free numbers).
constexpr int kProxyDisplay = 70;

using test::ExpectEndsCleanly;
using test::ExpectPointerReaches;
using test::FrameSeen;
constexpr auto& Client = test::AgentClient;

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ScreenAgentDisplayLoss, ServerEndingUnderTakingConnectionsLeavesTheAgentServingTheNextServer) {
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
              auto fresh = Client({"enum", "param", "5", "select", "5", "frames", "3", "plain", "-", "param", "0",
                                   "select", "0", "until_frame", std::to_string(kFrameWaitSeconds)});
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

// An input of many X requests as the first input after the server's end.
struct FirstInputAfterTheEnd {
  const char* what;
  std::vector<std::string> env;    // the agent's, besides DISPLAY
  std::vector<std::string> input;  // the client's steps
  std::string answer;              // their line
};

// The server ended first; then, as the first input after the end, `input`,
// whose keys the agent typed while the server ran (so they are bound already
// and no round trip comes before its key events): the agent stops sending
// it, lives, and serves the server that comes next.
void ExpectTheAgentOutlivesTheFirstInputAfterTheEnd(const FirstInputAfterTheEnd& run) {
  SCOPED_TRACE(run.what);
  auto x = std::make_unique<test::XServer>(std::vector<std::string>{"-screen", "0", "320x240x24"});
  ASSERT_TRUE(x->ok());
  const std::string display = x->display();
  test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, display, run.env));
  ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
  const std::string ended = "/tmp/x-ended";
  const std::string back = "/tmp/x-back";
  const std::string moved = "/tmp/x-pointer-moved";
  std::vector<std::string> steps{"enum",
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
                                 ended};
  steps.insert(steps.end(), run.input.begin(), run.input.end());
  steps.insert(steps.end(), {"wait", back, "until_frame", std::to_string(kFrameWaitSeconds), "inputs_until", moved,
                             test::to_hex(test::MouseMessage(1, 8192, 8192))});
  auto client = Client(steps);
  EXPECT_EQ(client->wait_for("FRAMES "), "frames=1 none=0 reselect=0 bad=0");
  EXPECT_EQ(client->read_line(), "INPUT len=0");
  EXPECT_EQ(client->read_line(), "INPUT len=0");  // "ab": bound and typed

  x->stop();
  x.reset();
  ASSERT_TRUE(test::write_file(ended, ""));
  EXPECT_EQ(client->wait_for("GO"), "");
  EXPECT_EQ(client->read_line(kClientWaitMs), run.answer);
  ASSERT_TRUE(ProcessAlive(agent.pid())) << "the agent ended sending the input";

  test::XServer again({"-screen", "0", "400x300x24"}, "Xvfb", "", display);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(test::write_file(back, ""));
  EXPECT_EQ(client->wait_for("GO"), "");
  EXPECT_EQ(FrameSeen(client->read_line(kClientWaitMs)), "width=400 height=300 reselects=1");
  ExpectPointerReaches(display, 100, 75);
  ASSERT_TRUE(test::write_file(moved, ""));
  EXPECT_NE(client->wait_for("INPUTS "), "");
  ExpectEndsCleanly(agent);
  ASSERT_TRUE(test::wait_until([] { return ::access(kIpcScreenAgentPath, F_OK) != 0; }, test::kPeerWaitMs, 20));
  for (const std::string& file : {ended, back, moved}) ::unlink(file.c_str());
}

TEST(ScreenAgentDisplayLoss, ALongTextAsTheFirstInputAfterTheEndLeavesTheAgentServingTheNextServer) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              ExpectTheAgentOutlivesTheFirstInputAfterTheEnd(
                  {"a long text", {}, {"type", std::to_string(kLongText), "ab"}, "INPUT len=0"});
            }));
}

// The same with Xlib's request buffer at its smallest (XLIBBUFFERSIZE, in
// KiB, read by a client that uses Xlib): whatever the agent's X layer, a
// long text or a run of wheel turns of the most clicks each as the first
// input after the end must not write past what the connection holds.
TEST(ScreenAgentDisplayLoss, WithXlibsSmallestBufferAManyRequestInputAfterTheEndLeavesTheAgentServing) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              const std::vector<std::string> small{"XLIBBUFFERSIZE=2"};
              const FirstInputAfterTheEnd runs[] = {
                  {"a long text", small, {"type", std::to_string(kLongText), "ab"}, "INPUT len=0"},
                  {"50 wheel turns of 127 clicks",
                   small,
                   {"inputs", "50", test::to_hex(test::MouseMessage(11, 16384, 16384, 127))},
                   "INPUTS 50"},
              };
              for (const FirstInputAfterTheEnd& run : runs) {
                ExpectTheAgentOutlivesTheFirstInputAfterTheEnd(run);
                if (::testing::Test::HasFatalFailure()) return;
              }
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
              // without it, and then types no text. The modifier keys a
              // character's level needs (Shift for the Z) are not characters.
              auto pressed = [](const std::vector<test::XInputEvent>& events) {
                std::string keys;
                for (const test::XInputEvent& event : events) {
                  if (event.kind == "key press" && !event.modifier) keys += event.keysym;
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
// connection at once. The proxy counts the agent's connections: each side
// holds one, and the process none of its own besides.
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
        };
        const Run runs[] = {
            {"capture, each connection broken after its open", true, cut_after_open, frames},
            {"input, each connection broken after its open", true, cut_after_open, inputs},
            {"input, each connection closed at once", false, {}, inputs},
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
          EXPECT_LE(connections, 1 + static_cast<int>(elapsed / static_cast<long long>(kDisplayRetryMs)))
              << "in " << elapsed << " ms";
          ExpectEndsCleanly(agent);
          ASSERT_TRUE(test::wait_until([] { return ::access(kIpcScreenAgentPath, F_OK) != 0; }, test::kPeerWaitMs, 20));
        }
      }));
}

// The client's next line that starts with `prefix`, passing over others; or
// "CLOSED" when the agent closed the connection, empty when nothing came.
std::string LineOf(test::ChildProcess& client, const std::string& prefix) {
  for (;;) {
    const std::string line = client.read_line(kClientWaitMs);
    if (line.empty() || line == "CLOSED" || line.rfind(prefix, 0) == 0) return line;
  }
}

// "runs", or "ended, status S" for an agent that ended by itself.
std::string AgentState(test::ChildProcess& agent) {
  return ProcessAlive(agent.pid()) ? "runs" : "ended, status " + std::to_string(agent.wait());
}

// Waits (bounded) until the connections the proxy accepted since `before`
// reach `count`, or the agent ended.
bool WaitConnections(test::XDisplayProxy& proxy, int before, int count, test::ChildProcess& agent) {
  return test::wait_until([&] { return proxy.Connections() - before >= count || !ProcessAlive(agent.pid()); },
                          kFrameWaitSeconds * 1000, 50) &&
         ProcessAlive(agent.pid());
}

// One side of an agent connection whose X connections the proxy breaks at a
// request of their own: the client's steps up to its requests in a loop
// (which runs until the file the test writes), and the lines they print
// before the loop's.
struct CutSide {
  const char* what;
  std::vector<std::string> steps;
  std::vector<std::string> lines;  // a line ending in '*': that prefix
};

// Behind a display proxy that closes each connection instead of passing on
// its request `cut` + 1 after the set-up: a client that opens the capture
// side (ENUM_SCREEN, SELECT_SCREEN, GET_FRAMEs), then one that opens the
// input side (a first INPUT, then moves), each until that side has reached
// the display twice (the second open after the first connection broke).
// Every request is answered as for a display that is away, no more often
// than a connection an interval; then the same display with a proxy that
// passes connections whole is served: frames and a move.
void ExpectTheAgentLivesThroughACutAt(const std::string& server, int cut) {
  SCOPED_TRACE("connections closed instead of passing on request " + std::to_string(cut + 1));
  auto proxy = std::make_unique<test::XDisplayProxy>(kProxyDisplay, server,
                                                     std::vector<std::string>{"--cut-requests", std::to_string(cut)});
  ASSERT_TRUE(proxy->ok());
  ::unlink(kIpcScreenAgentPath);  // a socket an agent that died left behind
  test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, proxy->display()));
  ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
  const std::string move = test::to_hex(test::MouseMessage(1, 16384, 16384));
  const std::string enough = "/tmp/x-two-opens";
  const std::vector<CutSide> sides{
      {"the capture side's open",
       {"enum", "param", "0", "select", "0", "frames_until", enough, "60", "reselect", "-"},
       {"CONNECTED", "ENUM count=*", "PARAM index=0 name=unknown left=0 top=0 *", "SELECT len=0"}},
      {"the input side's open",
       {"input", move, "frames_until", enough, "60", "plain", move},
       {"CONNECTED", "INPUT len=0"}},
  };
  for (const CutSide& side : sides) {
    SCOPED_TRACE(side.what);
    ::unlink(enough.c_str());
    const int before = proxy->Connections();
    const auto start = std::chrono::steady_clock::now();
    auto client = Client(side.steps);
    for (const std::string& expected : side.lines) {
      const std::string line = client->read_line(kClientWaitMs);
      const bool matches =
          expected.back() == '*' ? line.rfind(expected.substr(0, expected.size() - 1), 0) == 0 : line == expected;
      ASSERT_TRUE(matches) << "\"" << line << "\" for \"" << expected << "\"; the agent " << AgentState(agent);
    }
    ASSERT_TRUE(WaitConnections(*proxy, before, 2, agent))
        << proxy->Connections() - before << " connections; the agent " << AgentState(agent);
    ASSERT_TRUE(test::write_file(enough, ""));
    const std::string line = client->read_line(kClientWaitMs);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Every GET_FRAME answered: a frame while a connection lasted, else 1
    // or 2 bytes; the INPUTs too, each before the next GET_FRAME.
    EXPECT_EQ(line.rfind("FRAMES ", 0), 0u) << line;
    EXPECT_NE(line.find(" bad=0 timed_out=0"), std::string::npos) << line;
    ASSERT_TRUE(ProcessAlive(agent.pid())) << "the agent " << AgentState(agent);
    ASSERT_EQ(::access(kIpcScreenAgentPath, F_OK), 0) << "the agent's socket is gone";
    const int connections = proxy->Connections() - before;
    EXPECT_LE(connections, 1 + static_cast<int>(elapsed / static_cast<long long>(kDisplayRetryMs)))
        << "in " << elapsed << " ms";
    std::printf("cut %d, %s: %d connections in %lld ms\n", cut, side.what, connections,
                static_cast<long long>(elapsed));
  }

  // The display's connections passed whole, on the same number.
  proxy.reset();
  test::XDisplayProxy whole(kProxyDisplay, server);
  ASSERT_TRUE(whole.ok());
  const std::string moved = "/tmp/x-pointer-moved";
  ::unlink(moved.c_str());
  auto client = Client({"enum", "param", "0", "select", "0", "until_frame", std::to_string(kFrameWaitSeconds),
                        "inputs_until", moved, test::to_hex(test::MouseMessage(1, 8192, 8192))});
  EXPECT_EQ(client->wait_for("ENUM "), "count=1");
  EXPECT_EQ(client->wait_for("PARAM "), "index=0 name=unknown left=0 top=0 right=64 bottom=48 bits=32");
  EXPECT_EQ(client->read_line(), "SELECT len=0");
  EXPECT_EQ(FrameSeen(client->read_line(kClientWaitMs)), "width=64 height=48 reselects=0");
  ExpectPointerReaches(server, 16, 12);
  ASSERT_TRUE(test::write_file(moved, ""));
  EXPECT_NE(client->wait_for("INPUTS "), "");
  ExpectEndsCleanly(agent);
  ASSERT_TRUE(test::wait_until([] { return ::access(kIpcScreenAgentPath, F_OK) != 0; }, test::kPeerWaitMs, 20));
}

// A server's end at every step of either side's display open, its heads and
// first extension queries (a server that ends as it is reached, a greeter
// that crashes at once): for every cut from before the first request to past
// the end of both opens, in a run of its own, on a proxy in front of a
// server that stays. A few cuts a test, so that each runs for seconds.
struct CutRange {
  int first, last;
};

void PrintTo(const CutRange& range, std::ostream* out) { *out << range.first << " to " << range.last; }

class ScreenAgentOpenCuts : public ::testing::TestWithParam<CutRange> {};

TEST_P(ScreenAgentOpenCuts, EachSideLivesThroughAServerEndingAtEveryStepOfItsOpen) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  const CutRange range = GetParam();
  EXPECT_EQ(0, test::run_in_net_namespace([range] {
              ASSERT_TRUE(test::MountServiceFolders());
              test::XServer x({"-screen", "0", "64x48x24"});
              ASSERT_TRUE(x.ok());
              for (int cut = range.first; cut <= range.last && !::testing::Test::HasFailure(); ++cut) {
                ExpectTheAgentLivesThroughACutAt(x.display(), cut);
              }
            }));
}

INSTANTIATE_TEST_SUITE_P(ScreenAgentDisplayLoss, ScreenAgentOpenCuts,
                         ::testing::Values(CutRange{0, 6}, CutRange{7, 12}, CutRange{13, 19}, CutRange{20, 25}),
                         [](const ::testing::TestParamInfo<CutRange>& info) {
                           return "CutsAt" + std::to_string(info.param.first) + "To" + std::to_string(info.param.last);
                         });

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

// X servers that come and go on the agent's display, each ended soon after
// it first answers (a display manager restarting in a loop), under two
// connections taking frames and one moving the pointer throughout: the
// agent's opens, requests and closes meet servers' ends at every stage, on
// several threads at once. The agent lives, its connections stay, and it
// serves the server that stays at last.
TEST(ScreenAgentDisplayLoss, ServersComingAndGoingUnderThreeConnectionsLeaveTheAgentServing) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              constexpr int kServers = 200;
              // The namespace's /tmp is empty: no server holds this display yet.
              const std::string display = ":7";
              test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, display));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const std::string stayed = "/tmp/x-stayed";
              const std::string moved = "/tmp/x-pointer-moved";
              // The clients ask until the last server stays: 200 servers take
              // 40-60 s alone and several times that on a machine the rest of
              // the suite keeps busy.
              const std::string loop = std::to_string(kChurnWaitMs / 1000);
              std::vector<std::unique_ptr<test::ChildProcess>> clients;
              for (int i = 0; i < 2; ++i) {
                clients.push_back(Client({"enum", "param", "0", "select", "0", "frames_until", stayed, loop, "reselect",
                                          "-", "until_frame", std::to_string(kFrameWaitSeconds)}));
              }
              // GET_FRAMEs before any selection reach no display; the moves do
              // (to the corner: no head was selected). A selection on the last
              // server gives the moves its size.
              clients.push_back(Client({"frames_until", stayed, loop, "plain",
                                        test::to_hex(test::MouseMessage(1, 16384, 16384)), "param", "0", "select", "0",
                                        "inputs_until", moved, test::to_hex(test::MouseMessage(1, 8192, 8192))}));
              for (auto& client : clients) ASSERT_EQ(client->read_line(), "CONNECTED");

              for (int i = 0; i < kServers; ++i) {
                SCOPED_TRACE("server " + std::to_string(i + 1));
                test::XServer x({"-screen", "0", "320x240x24"}, "Xvfb", "", display);
                ASSERT_TRUE(x.ok());
                // Ended from at once to 40 ms after it answers, over the run.
                std::this_thread::sleep_for(std::chrono::milliseconds(i * 7 % 41));
                x.stop();
                ASSERT_TRUE(ProcessAlive(agent.pid())) << "the agent " << AgentState(agent);
              }

              test::XServer last({"-screen", "0", "400x300x24"}, "Xvfb", "", display);
              ASSERT_TRUE(last.ok());
              ASSERT_TRUE(test::write_file(stayed, ""));
              // Every request answered on connections that stayed.
              for (auto& client : clients) {
                const std::string line = LineOf(*client, "FRAMES ");
                EXPECT_EQ(line.rfind("FRAMES ", 0), 0u) << line;
                EXPECT_NE(line.find(" bad=0 timed_out=0"), std::string::npos) << line;
                std::printf("%s\n", line.c_str());
              }
              for (size_t i = 0; i < 2; ++i) {
                EXPECT_EQ(FrameSeen(clients[i]->read_line(kClientWaitMs)).rfind("width=400 height=300 ", 0), 0u)
                    << "client " << i;
              }
              // The moves reach the last server: a quarter of the way across and
              // down.
              ExpectPointerReaches(display, 100, 75);
              ASSERT_TRUE(test::write_file(moved, ""));
              EXPECT_NE(clients[2]->wait_for("INPUTS "), "");
              ExpectEndsCleanly(agent);
            }));
}

// The input side learns of its server's end before it sends: a connection
// types a text; the server ends and another comes (its frames seen); the
// same connection's next text is its first input since the end, and every
// character of it reaches the new server.
TEST(ScreenAgentDisplayLoss, TheFirstInputAfterARestartReachesTheNewServer) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              auto x = std::make_unique<test::XServer>(std::vector<std::string>{"-screen", "0", "320x240x24"});
              ASSERT_TRUE(x->ok());
              const std::string display = x->display();
              test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, display));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const std::string back = "/tmp/x-back";
              // The connection stays until the text is read: a text ends with
              // its sender.
              const std::string read = "/tmp/x-read";
              // Fewer distinct characters than spare keycodes: typed by any rule.
              const std::string text = "first input after the restart";
              auto first = std::make_unique<test::XRecorder>(display);
              ASSERT_TRUE(first->WaitReady());
              auto client = Client({"enum", "param", "0", "select", "0", "frames", "1", "plain", "-", "type", "2", "ab",
                                    "wait", back, "until_frame", std::to_string(kFrameWaitSeconds), "type",
                                    std::to_string(text.size()), text, "wait", read});
              EXPECT_EQ(client->wait_for("FRAMES "), "frames=1 none=0 reselect=0 bad=0");
              EXPECT_EQ(client->read_line(), "INPUT len=0");
              // The agent answers an INPUT once it has taken it; once "ab"
              // is read, the input side has opened its display: its next open
              // may come an interval after this one.
              ASSERT_TRUE(first->WaitUntil([](const std::vector<test::XInputEvent>& events) {
                return test::XRecorder::TypedOf(events) == "ab";
              }));
              const auto opened = std::chrono::steady_clock::now();
              first.reset();

              x->stop();
              x.reset();
              test::XServer again({"-screen", "0", "400x300x24"}, "Xvfb", "", display);
              ASSERT_TRUE(again.ok());
              test::XRecorder recorder(display);
              ASSERT_TRUE(recorder.WaitReady());
              std::this_thread::sleep_until(opened + std::chrono::milliseconds(kDisplayRetryMs));
              ASSERT_TRUE(test::write_file(back, ""));
              EXPECT_EQ(client->wait_for("GO"), "");
              EXPECT_EQ(FrameSeen(client->read_line(kClientWaitMs)), "width=400 height=300 reselects=1");
              EXPECT_EQ(client->read_line(kClientWaitMs), "INPUT len=0");
              EXPECT_TRUE(recorder.WaitUntil(
                  [&](const std::vector<test::XInputEvent>& events) {
                    return test::XRecorder::TypedOf(events).size() >= text.size();
                  },
                  kFrameWaitSeconds * 1000));
              EXPECT_EQ(recorder.Typed(), text);
              ASSERT_TRUE(test::write_file(read, ""));
              EXPECT_EQ(client->wait_for("DONE"), "");
              ExpectEndsCleanly(agent);
            }));
}

// Each outage of the display is said once in the log: once while no server
// runs, and once more after a server came and went.
TEST(ScreenAgentDisplayLoss, EachOutageIsLoggedOnceAndAgainAfterTheDisplayCameBack) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              const std::string display = ":5";
              test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, display));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const std::string back = "/tmp/x-back", gone = "/tmp/x-gone";
              auto client = test::AgentClient({"enum",
                                               "param",
                                               "0",
                                               "select",
                                               "0",
                                               "frames",
                                               "3",
                                               "plain",
                                               "-",
                                               "wait",
                                               back,
                                               "until_frame",
                                               "30",
                                               "wait",
                                               gone,
                                               "frames_until",
                                               "/tmp/x-never",
                                               "3",
                                               "plain",
                                               "-"});
              EXPECT_EQ(client->wait_for("FRAMES "), "frames=0 none=3 reselect=0 bad=0");
              auto said = [] { return test::LogLines("[AgentServer] no screen capture: "); };
              int lines = 0;
              EXPECT_TRUE(test::wait_until([&] { return (lines = said()) >= 1; }, 10000, 50));
              {
                test::XServer x({"-screen", "0", "320x240x24"}, "Xvfb", "", display);
                ASSERT_TRUE(x.ok());
                ASSERT_TRUE(test::write_file(back, ""));
                EXPECT_EQ(client->read_line(), "GO");
                EXPECT_NE(test::FrameSeen(client->read_line(test::kAgentFrameWaitSeconds * 1000)), "");
              }
              ASSERT_TRUE(test::write_file(gone, ""));
              EXPECT_EQ(client->read_line(), "GO");
              EXPECT_NE(client->wait_for("FRAMES ", 10000), "");
              EXPECT_EQ(client->read_line(), "DONE");
              EXPECT_TRUE(test::wait_until([&] { return (lines = said()) >= 2; }, 10000, 50));
              EXPECT_EQ(lines, 2) << test::read_file(test::kServiceLogPath);
              test::ExpectEndsCleanly(agent);
            }));
}

}  // namespace
}  // namespace quorv
