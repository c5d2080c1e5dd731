// The real screen agent (quorvad -a) on an Xvfb of its own, in namespaces of
// its own, driven by the stand-in of the service's client through rounds of
// checks, each on connections that close after it, one or two at a time: the
// agent must serve every round and end on SIGTERM as it should; and the
// keyboard mapping it leaves when its connections close or it ends. Without
// sanitizers the agent runs under glibc's checking allocator (a heap written
// after it was freed ends it); with them their own checks stand in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "input_message.h"
#include "protocol/wire_constants.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/net_namespace.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

// Each round opens about thirty connections; a connection's display
// connections close as its thread ends, beside the next one's opening. That
// meeting is what the rounds are for, so the head is small: a frame of a
// large one costs more than the connections of a round (1280 x 800 took
// three quarters of a sanitizer build's time).
constexpr int kWidth = 320, kHeight = 240;
#ifdef QUORV_GLIBC_HEAP_CHECK
// The checking allocator sees a heap written after it was freed only in the
// rounds where the two meet at the wrong moment: many rounds.
constexpr int kRounds = 50;
#else
// The sanitizers check every round's requests; their builds are several
// times slower, and a race between threads of libraries they do not
// instrument is theirs to miss: fewer rounds.
constexpr int kRounds = 12;
#endif
constexpr int kRoundsWaitMs = 240000;

std::vector<std::string> AgentCommand(const std::string& display) {
#ifdef QUORV_GLIBC_HEAP_CHECK
  return test::ScreenAgentCommand(
      QUORV_BINARY_DIR, display,
      {"LD_PRELOAD=libc_malloc_debug.so.0", "GLIBC_TUNABLES=glibc.malloc.check=3", "MALLOC_PERTURB_=165"});
#else
  return test::ScreenAgentCommand(QUORV_BINARY_DIR, display);
#endif
}

TEST(ScreenAgentProcess, ServesRoundsOfConnectionsThatComeAndGo) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              test::XServer x({"-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"});
              ASSERT_TRUE(x.ok());
              test::ChildProcess agent(AgentCommand(x.display()));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const std::string out = test::run_program(
                  test::python_peer("screen_agent_client.py", {kIpcScreenAgentPath, "rounds", std::to_string(kRounds),
                                                               std::to_string(kWidth), std::to_string(kHeight)}),
                  kRoundsWaitMs);
              // The last line counts the rounds passed; a failed round names its check.
              EXPECT_NE(out.find("\nROUNDS " + std::to_string(kRounds) + "\n"), std::string::npos) << out;
              ::kill(agent.pid(), SIGTERM);
              const int status = agent.wait();
              EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "agent status " << status;
            }));
}

// A connection types characters the keyboard's layout lacks, so spare
// keycodes are bound; once that connection closes, and once the agent ends on
// SIGTERM while it is open, the keyboard mapping is the one before the text.
TEST(ScreenAgentProcess, LeavesTheKeyboardMappingAsItWasWhenItsConnectionsCloseOrItEnds) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              test::XServer x({"-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"});
              ASSERT_TRUE(x.ok());
              std::u16string text;
              for (char16_t c = 0x5000; c < 0x5000 + 30; ++c) text.push_back(c);
              const std::string input = test::to_hex(test::TextMessage(text, static_cast<uint32_t>(text.size())));
              for (const bool sigterm : {false, true}) {
                SCOPED_TRACE(sigterm ? "SIGTERM with the connection open" : "the connection closes");
                test::ChildProcess agent(AgentCommand(x.display()));
                ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
                const std::vector<std::string> before = test::KeyboardMapping(x.display());
                ASSERT_FALSE(before.empty());
                const std::string close = sigterm ? "/tmp/x-close-after-sigterm" : "/tmp/x-close";
                test::ChildProcess client(
                    test::python_peer("screen_agent_client.py", {kIpcScreenAgentPath, "input", input, "wait", close}));
                EXPECT_EQ(client.wait_for("INPUT "), "len=0");
                std::vector<std::string> now;
                ASSERT_TRUE(test::wait_until(
                    [&] {
                      now = test::KeyboardMapping(x.display());
                      return now != before;
                    },
                    10000, 50))
                    << "the text bound no keycode";
                // The agent ends before the connection does.
                auto end_agent = [&] {
                  ::kill(agent.pid(), SIGTERM);
                  const int status = agent.wait();
                  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "agent status " << status;
                };
                if (sigterm) end_agent();
                ASSERT_TRUE(test::write_file(close, ""));
                EXPECT_EQ(client.wait_for("DONE"), "");
                EXPECT_TRUE(test::wait_until(
                    [&] {
                      now = test::KeyboardMapping(x.display());
                      return now == before;
                    },
                    10000, 50))
                    << test::MappingChanges(before, now);
                if (!sigterm) end_agent();
              }
            }));
}

}  // namespace
}  // namespace quorv
