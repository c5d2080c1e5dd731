// How the real screen agent (quorvad -a, in namespaces of its own) reads its
// display's name: every name libxcb reaches through the local socket
// (":5", "unix:5", "unix/HOST:5", ":05") has its server checked before a
// byte is sent; a name libxcb reaches over TCP is refused by root's agent at
// its start, since whoever holds that port on the host answers there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "away_display.h"
#include "protocol/wire_constants.h"
#include "support/child_process.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/x_display_proxy.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

// The other user's Xvfb on :6, with a proxy of theirs in front of it as
// display 5 (its socket file and abstract name) that counts every byte a
// client sends: for each local form of display 5's name the agent reaches
// the proxy, finds it is not root's nor its own user's, and sends it
// nothing, the authority cookie least of all. Then 20 connections refused
// leave no descriptor behind.
TEST(ScreenAgentDisplayNames, EveryLocalFormOfTheNameIsCheckedBeforeAByteIsSent) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable();
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        ASSERT_TRUE(test::MountServiceFolders());
        ASSERT_TRUE((::mkdir("/tmp/.X11-unix", 0) == 0 || errno == EEXIST) && ::chmod("/tmp/.X11-unix", 01777) == 0);
        test::OtherUser nobody;
        ASSERT_TRUE(nobody.ok());
        test::XServer theirs({"-screen", "0", "320x240x24"}, "Xvfb", "", ":6", test::OtherUser::Command({}));
        ASSERT_TRUE(theirs.ok());
        test::XDisplayProxy proxy(5, ":6", {"--abstract", "1"}, &nobody);
        ASSERT_TRUE(proxy.ok());
        for (const char* name : {":5", "unix:5", "unix/localhost:5", "unix/anyhost:5", ":05", ":5.0"}) {
          SCOPED_TRACE(name);
          const int reached = proxy.Connections();
          test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, name));
          ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
          test::ExpectAwayInTime();
          EXPECT_GT(proxy.Connections(), reached);  // it was there to be reached
          for (const test::XProxyLink& link : proxy.Links()) {
            EXPECT_EQ(link.received, 0) << "connection " << link.number;
          }
          if (std::string(name) == ":5") {
            // Its threads and descriptors, with one connection served, before
            // and after 20 connections each refused the display.
            test::ExpectAwayInTime();
            const test::Resources start = test::ResourcesOf(agent.pid());
            for (int i = 0; i < 20; ++i) {
              auto client = test::AgentClient({"enum"});
              EXPECT_EQ(client->read_line(test::kServiceReplyMs), "CONNECTED");
              EXPECT_EQ(client->read_line(test::kServiceReplyMs), "ENUM count=0");
            }
            test::ExpectBackTo(agent.pid(), start);
          }
          test::ExpectEndsCleanly(agent);
        }
      }));
}

// Root's agent on a TCP display says so on its terminal and ends with 255,
// having made no socket of its own; nothing reaches the port.
TEST(ScreenAgentDisplayNames, RootsAgentRefusesATcpDisplayAtItsStart) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              for (const char* name : {"127.0.0.1:5", "localhost:5", "tcp/localhost:5.0"}) {
                SCOPED_TRACE(name);
                std::vector<std::string> argv = test::ScreenAgentCommand(QUORV_BINARY_DIR, name);
                argv[2] = "exec \"$@\" 2>&1 >/dev/null";  // its terminal's lines, not its output
                test::ChildProcess agent(argv);
                EXPECT_EQ(agent.read_line(),
                          std::string("quorvad: the display ") + name +
                              " is reached over TCP, which the screen agent does not use as root; not started");
                const int status = agent.wait();
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << "status " << status;
                struct stat info {};
                EXPECT_NE(::lstat(kIpcScreenAgentPath, &info), 0);
              }
            }));
}

// An admin's agent (the other user, an admin through the configuration)
// serves root's server on a local display, and a TCP display as configured.
TEST(ScreenAgentDisplayNames, AnAdminsAgentServesRootsServerAndATcpDisplay) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable();
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  for (const std::string display : {":5", "127.0.0.1:5"}) {
    SCOPED_TRACE(display);
    EXPECT_EQ(0, test::run_in_net_namespace([&] {
                ASSERT_TRUE(test::MountServiceFolders());
                // The other user an admin: the group is its own primary group.
                ASSERT_TRUE(test::write_file(test::kServiceConfigPath, "[base]\nadmin_group=nogroup\n"));
                // The program, where that user may run it (the build may lie
                // in a private folder).
                test::TempDir dir;
                const std::string program = dir.file("quorvad");
                ASSERT_TRUE(test::write_file(program, test::read_file(test::QuorvadCommand(QUORV_BINARY_DIR, {})[0])));
                ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
                ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
                test::XServer x({"-listen", "tcp", "-screen", "0", "320x240x24"}, "Xvfb", "", ":5");
                ASSERT_TRUE(x.ok());
                test::ChildProcess agent(
                    test::OtherUser::Command({"sh", "-c", "exec \"$@\" >/dev/null 2>&1", "sh", "env",
                                              "DISPLAY=" + display, program, "-a", "-c", test::kServiceConfigPath}));
                ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
                test::ExpectServed(320, 240);
                test::ExpectEndsCleanly(agent);
              }));
  }
}

}  // namespace
}  // namespace quorv
