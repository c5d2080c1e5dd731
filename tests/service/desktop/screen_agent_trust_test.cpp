// Which X server the real screen agent (quorvad -a, in namespaces of its own)
// serves on its display. /tmp/.X11-unix is everyone's to write, and a
// display's abstract socket name is free to anyone while no server holds it:
// another local user can stand up a server, or a mere listener, where the
// agent looks for its display. Only a server that root, the agent's own user
// or the account of root's agent's X authority file (a file in folders only
// that account and root may write) runs is served; any other is a display
// that is away: no frame of it, no input to it, and not a byte of
// the agent's (its authority cookie least of all) sent to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "input_message.h"
#include "protocol/wire_constants.h"
#include "session_display.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/x_display_proxy.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

constexpr int kDisplayNumber = test::kSessionDisplayNumber;
constexpr const char* kDisplay = test::kSessionDisplay;
using test::ControllerSteps;
using test::ExpectAnsweredAsAway;
using test::KeyReader;
using test::MakeSocketFolder;
using test::WriteAuthority;

// The words of the agent's line about a server it does not serve, after its
// side's tag ("[AgentServer]" or "[controlsvr]").
std::string NotServedWords() {
  return std::string("the X server of display ") + kDisplay + " runs as uid " + std::to_string(test::kOtherUid) +
         ", not as root or this process's user: not served (to serve it, start root's agent with that user's X "
         "authority file, in a folder of that user's, as XAUTHORITY)";
}

// The lines of the agent's log that say a server is not served.
int NotServedLines() {
  const std::string log = test::read_file(test::kServiceLogPath);
  const std::string words = NotServedWords();
  int lines = 0;
  for (size_t at = log.find(words); at != std::string::npos; at = log.find(words, at + 1)) {
    const size_t start = log.rfind('\n', at) + 1;
    const std::string head = log.substr(start, at - start);
    EXPECT_TRUE(head.size() >= 14 && (head.compare(head.size() - 14, 14, "[AgentServer] ") == 0 ||
                                      (head.size() >= 13 && head.compare(head.size() - 13, 13, "[controlsvr] ") == 0)))
        << log.substr(start, log.find('\n', at) - start);
    ++lines;
  }
  return lines;
}

// With no server on the agent's display, the other user's Xvfb there with
// an X client of theirs reading the keys; then a listener of theirs that
// records what it is sent (on the socket path, then on the abstract name
// too), the agent holding root's authority file with a cookie for the
// display; then root's Xvfb in their place.
TEST(ScreenAgentTrust, AnotherUsersServerIsAwayUntilRootsServerTakesItsPlace) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable();
  for (const char* program : {"Xvfb", "xev", "xdotool", "xauth", "stdbuf"}) {
    if (!test::have_program(program)) GTEST_SKIP() << program << " not installed";
  }
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        ASSERT_TRUE(test::MountServiceFolders());
        ASSERT_TRUE(MakeSocketFolder());
        test::OtherUser nobody;
        ASSERT_TRUE(nobody.ok());
        // Root's own, where only root may write: the agent takes it as root's.
        const std::string authority = test::AccountFolder(0) + "/xauth";
        ASSERT_TRUE(WriteAuthority(authority, 0));
        const auto start = std::chrono::steady_clock::now();
        test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, kDisplay, {"XAUTHORITY=" + authority}));
        ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));

        {
          SCOPED_TRACE("the other user's Xvfb");
          test::XServer theirs({"-screen", "0", "320x240x24"}, "Xvfb", "", kDisplay, test::OtherUser::Command({}));
          ASSERT_TRUE(theirs.ok());
          KeyReader keys;
          ASSERT_TRUE(keys.WaitReady());
          auto client = test::AgentClient(ControllerSteps());
          ExpectAnsweredAsAway(*client);
          EXPECT_EQ(client->read_line(), "DONE");
          EXPECT_EQ(keys.PressesBefore("F3"), "");
          test::ExpectPointerWhereItStarted();
        }

        const std::string back = "/tmp/x-back";
        const std::string moved = "/tmp/x-pointer-moved";
        const std::string move = test::to_hex(test::MouseMessage(1, 8192, 8192));
        std::unique_ptr<test::ChildProcess> last;
        for (const bool abstract : {false, true}) {
          SCOPED_TRACE(abstract ? "a listener on the abstract name and the path" : "a listener on the path");
          std::vector<std::string> options;
          if (abstract) options = {"--abstract", "1"};
          test::XDisplayProxy listener(kDisplayNumber, "record", options, &nobody);
          ASSERT_TRUE(listener.ok());
          std::vector<std::string> steps = ControllerSteps();
          // The last connection stays, for root's server.
          if (abstract) steps.insert(steps.end(), {"wait", back, "until_frame", "30", "inputs_until", moved, move});
          auto client = test::AgentClient(steps);
          ExpectAnsweredAsAway(*client);
          // The agent reached the listener, and told it nothing.
          std::vector<test::XProxyLink> links;
          EXPECT_TRUE(test::wait_until(
              [&] {
                links = listener.Links();
                return !links.empty();
              },
              10000, 50));
          for (const test::XProxyLink& link : links) {
            EXPECT_EQ(link.received, 0) << "connection " << link.number;
          }
          listener.Stop();
          if (abstract) last = std::move(client);
        }

        test::XServer ours({"-screen", "0", "320x240x24"}, "Xvfb", "", kDisplay);
        ASSERT_TRUE(ours.ok());
        ASSERT_TRUE(test::write_file(back, ""));
        ASSERT_TRUE(last);
        EXPECT_EQ(last->read_line(), "GO");
        EXPECT_EQ(test::FrameSeen(last->read_line(test::kAgentFrameWaitSeconds * 1000)),
                  "width=320 height=240 reselects=1");
        test::ExpectPointerReaches(kDisplay, 80, 60);
        ASSERT_TRUE(test::write_file(moved, ""));
        EXPECT_NE(last->wait_for("INPUTS "), "");

        // Said, once a minute at most, for the whole process.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start).count();
        const int said = NotServedLines();
        EXPECT_GE(said, 1);
        EXPECT_LE(said, 1 + elapsed) << test::read_file(test::kServiceLogPath);
        test::ExpectEndsCleanly(agent);
      }));
}

// A server of the user who owns the agent's X authority file is served:
// that is how the agent is started to serve another account's desktop.
TEST(ScreenAgentTrust, ServerOfTheOwnerOfTheAgentsAuthorityFileIsServed) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable();
  for (const char* program : {"Xvfb", "xauth"}) {
    if (!test::have_program(program)) GTEST_SKIP() << program << " not installed";
  }
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        ASSERT_TRUE(test::MountServiceFolders());
        ASSERT_TRUE(MakeSocketFolder());
        // In a folder of theirs: a file where other users may write is not
        // taken as anyone's.
        const std::string folder = test::AccountFolder(test::kOtherUid);
        ASSERT_NE(folder, "");
        const std::string authority = folder + "/xauth";
        ASSERT_TRUE(WriteAuthority(authority, test::kOtherUid));
        test::XServer theirs({"-screen", "0", "320x240x24"}, "Xvfb", "", kDisplay, test::OtherUser::Command({}));
        ASSERT_TRUE(theirs.ok());
        test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, kDisplay, {"XAUTHORITY=" + authority}));
        ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
        // Until the process doing that account's X work is ready, the agent
        // answers a connection as for a display that is away and then closes
        // it for the service to come again; this client does not come again.
        const std::string ready =
            "[AgentServer] the X work runs as uid " + std::to_string(test::kOtherUid) + " in process ";
        ASSERT_TRUE(
            test::wait_until([&] { return test::read_file(test::kServiceLogPath).find(ready) != std::string::npos; },
                             test::kPeerWaitMs, 20));
        // Open until the move is seen: input ends with its connection.
        const std::string close = "/tmp/x-close";
        auto client = test::AgentClient({"enum", "param", "0", "select", "0", "until_frame", "30", "input",
                                         test::to_hex(test::MouseMessage(1, 8192, 8192)), "wait", close});
        test::ExpectHeadSelectedAndFramed(*client);
        EXPECT_EQ(client->read_line(), "INPUT len=0");
        test::ExpectPointerReaches(kDisplay, 80, 60);
        ASSERT_TRUE(test::write_file(close, ""));
        client->wait();
        EXPECT_EQ(NotServedLines(), 0);
        test::ExpectEndsCleanly(agent);
      }));
}

}  // namespace
}  // namespace quorv
