// The real screen agent (quorvad -a, in namespaces of its own) against X
// servers that do not play fair: a link at the display's socket file, a
// server that accepts and never answers or stops answering part way, and
// replies whose counts do not fit their length. None holds the agent past
// its bound on a server's answer, none is followed to another socket, and
// none ends it: the display is away for that connection, the agent's other
// connections are served, and its threads and descriptors come back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "away_display.h"
#include "input_message.h"
#include "platform/peer_credentials.h"
#include "protocol/wire_constants.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/net_namespace.h"
#include "support/programs.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/x_display_proxy.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

constexpr int kDisplayNumber = 5;
constexpr const char* kDisplay = ":5";
const char kSocketFile[] = "/tmp/.X11-unix/X5";
// Bound on 200 short connections of one client, each answered at once.
constexpr int kManyConnectionsMs = 60000;

// The agent on display 5, started where nothing serves that display, and
// what it holds once it answered one connection as for a display that is
// away and is idle again (its log open, that connection's threads gone).
class AwayAgent {
 public:
  AwayAgent() : process_(test::ScreenAgentCommand(QUORV_BINARY_DIR, kDisplay)) {
    if (!test::WaitForFile(kIpcScreenAgentPath)) return;
    const int idle_threads = test::ProcEntries(process_.pid(), "task");
    test::ExpectAwayInTime();
    start_ = test::IdleResources(process_.pid(), idle_threads);
    EXPECT_EQ(start_.threads, idle_threads) << "the agent's threads once its first connection ended";
    ok_ = start_.threads == idle_threads;
  }

  bool ok() const { return ok_; }
  test::ChildProcess& process() { return process_; }
  // Its threads and descriptors come back to where they were then.
  void ExpectBack() { test::ExpectBackTo(process_.pid(), start_); }

 private:
  test::ChildProcess process_;
  test::Resources start_;
  bool ok_ = false;
};

// The pid of the server listening at the socket file `path`, as the kernel
// recorded it; -1 when there is none.
pid_t ServerPid(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  platform::PeerCredentials peer;
  const bool known = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                     platform::query_peer_credentials(fd, peer);
  if (fd >= 0) ::close(fd);
  return known ? peer.pid : -1;
}

bool LinkSocketFileTo(const std::string& target) {
  ::unlink(kSocketFile);
  return ::symlink(target.c_str(), kSocketFile) == 0;
}

// X5 a link to a socket of root's that accepts and never answers, to root's
// Xvfb of another display, to the agent's own socket: none is connected.
// Then, with the silent one linked, 200 of the service's connections, each
// answered in time (from one client program: 200 programs started take
// longer than the test may on a busy machine); then root's Xvfb on :5
// itself is served.
TEST(ScreenAgentHostileServer, LinksAtTheDisplaysSocketAreNotFollowedAndHoldNothing) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              test::XDisplayProxy silent(60, "silent");
              ASSERT_TRUE(silent.ok());
              test::XServer six({"-screen", "0", "320x240x24"}, "Xvfb", "", ":6");
              ASSERT_TRUE(six.ok());
              test::XDisplayProxy before_six(61, ":6");  // counts what reaches display 6
              ASSERT_TRUE(before_six.ok());
              AwayAgent agent;
              ASSERT_TRUE(agent.ok());

              for (const std::string& target : {std::string("/tmp/.X11-unix/X61"), std::string(kIpcScreenAgentPath),
                                                std::string("/tmp/.X11-unix/X60")}) {
                SCOPED_TRACE("a link to " + target);
                ASSERT_TRUE(LinkSocketFileTo(target));
                test::ExpectAwayInTime();
              }
              EXPECT_EQ(before_six.Connections(), 0);
              EXPECT_EQ(silent.Connections(), 0);

              {
                auto client = test::AgentClient({"enums", "200"});
                // The client itself gives each connection the service's wait
                // and stops at the first not answered in time.
                EXPECT_EQ(client->read_line(kManyConnectionsMs), "ENUMS 200 heads=0");
              }
              agent.ExpectBack();

              ASSERT_EQ(::unlink(kSocketFile), 0);
              test::XServer five({"-screen", "0", "320x240x24"}, "Xvfb", "", kDisplay);
              ASSERT_TRUE(five.ok());
              test::ExpectServed(320, 240);
              test::ExpectEndsCleanly(agent.process());
            }));
}

// A root listener on the display's abstract name that accepts and never
// answers; root's Xvfb behind the display proxy, which holds back its answer
// to Xinerama's QueryScreens and all after it; then root's Xvfb, stopped
// (SIGSTOP) for 20 s while a controller asks for frames: every request
// answered in time, the display served again once the server goes on, and no
// thread or descriptor left.
TEST(ScreenAgentHostileServer, ServersThatDoNotAnswerAreAwayWithinTheServicesWait) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              AwayAgent agent;
              ASSERT_TRUE(agent.ok());
              {
                SCOPED_TRACE("a listener that never answers");
                test::XDisplayProxy silent(kDisplayNumber, "silent", {"--abstract", "1"});
                ASSERT_TRUE(silent.ok());
                for (int i = 0; i < 3; ++i) test::ExpectAwayInTime();
                EXPECT_GE(silent.Connections(), 1);
                silent.Stop();
              }
              agent.ExpectBack();
              {
                SCOPED_TRACE("a server that stops answering at QueryScreens");
                test::XServer six({"-screen", "0", "320x240x24"}, "Xvfb", "", ":6");
                ASSERT_TRUE(six.ok());
                test::XDisplayProxy stalling(kDisplayNumber, ":6", {"--stall-reply", "xinerama-screens"});
                ASSERT_TRUE(stalling.ok());
                test::ExpectAwayInTime();
                EXPECT_NE(stalling.NextStall(), "") << "no reply held back";
                stalling.Stop();
              }
              agent.ExpectBack();

              SCOPED_TRACE("a server stopped for 20 s");
              test::XServer x({"-screen", "0", "320x240x24"}, "Xvfb", "", kDisplay);
              ASSERT_TRUE(x.ok());
              const pid_t server = ServerPid(kSocketFile);
              ASSERT_GT(server, 0);
              test::ExpectServed(320, 240);
              const std::string resumed = "/tmp/x-resumed";
              auto client = test::AgentClient({"enum", "param", "0", "select", "0", "frames", "2", "plain", "-",
                                               "frames_until", resumed, "40", "reselect", "-", "until_frame", "30"});
              EXPECT_EQ(client->read_line(), "CONNECTED");
              EXPECT_EQ(client->read_line(), "ENUM count=1");
              client->read_line();
              EXPECT_EQ(client->read_line(), "SELECT len=0");
              EXPECT_EQ(client->wait_for("FRAMES "), "frames=2 none=0 reselect=0 bad=0");
              ASSERT_EQ(::kill(server, SIGSTOP), 0);
              // Each GET_FRAME while it is stopped, answered within the
              // service's wait, or the frames_until loop stops short.
              std::this_thread::sleep_for(std::chrono::seconds(20));
              ASSERT_EQ(::kill(server, SIGCONT), 0);
              ASSERT_TRUE(test::write_file(resumed, ""));
              const std::string frames = client->wait_for("FRAMES ", 30000);
              EXPECT_NE(frames.find("timed_out=0"), std::string::npos) << frames;
              EXPECT_EQ(test::FrameSeen(client->read_line(test::kAgentFrameWaitSeconds * 1000)).substr(0, 21),
                        "width=320 height=240 ");
              EXPECT_EQ(client->read_line(), "DONE");
              client.reset();
              test::ExpectServed(320, 240);
              agent.ExpectBack();
              test::ExpectEndsCleanly(agent.process());
            }));
}

// A listener at the display's names (socket file and abstract name) that
// never accepts: its backlog fills, and no connect nor set-up holds the agent.
TEST(ScreenAgentHostileServer, AListenerThatNeverAcceptsHoldsNothing) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              AwayAgent agent;
              ASSERT_TRUE(agent.ok());
              test::XDisplayProxy deaf(kDisplayNumber, "deaf", {"--abstract", "1"});
              ASSERT_TRUE(deaf.ok());
              for (int i = 0; i < 5; ++i) test::ExpectAwayInTime();
              deaf.Stop();
              agent.ExpectBack();
              test::ExpectEndsCleanly(agent.process());
            }));
}

// Keycode 250 made a modifier (mod3) of `display`'s; false when it is not.
bool ModifierOnKeycode250(const std::string& display) {
  test::run_program({"xmodmap", "-display", display, "-e", "keycode 250 = F35", "-e", "add mod3 = F35"});
  return test::run_program({"xmodmap", "-display", display, "-pm"}).find("F35 (0xfa)") != std::string::npos;
}

// The display proxy changes one kind of the server's answers (`rewrite`);
// the agent reads none past its length and none with an undefined shift (the
// sanitizers would end it), gives the display up as away where the change
// does not fit (`served` false), and serves its other connections all along.
// With `high_modifier`, keycode 250 is a modifier: its bit is in the last of
// QueryKeymap's 32 key bytes, which a reply cut short may not hold.
void ExpectAgentServesThrough(const char* rewrite, bool served, bool high_modifier = false) {
  SCOPED_TRACE(rewrite);
  EXPECT_EQ(0, test::run_in_net_namespace([&] {
              ASSERT_TRUE(test::MountServiceFolders());
              test::XServer x({"-screen", "0", "320x240x24"}, "Xvfb", "", ":6");
              ASSERT_TRUE(x.ok());
              if (high_modifier) {
                ASSERT_TRUE(ModifierOnKeycode250(":6"));
              }
              test::XDisplayProxy proxy(kDisplayNumber, ":6", {"--rewrite", rewrite});
              ASSERT_TRUE(proxy.ok());
              test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, kDisplay));
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              // A text typed and a move, for the replies only input reads.
              const std::string move = test::to_hex(test::MouseMessage(1, 8192, 8192));
              // Open until the change was made: input ends with its connection.
              const std::string close = "/tmp/x-close";
              auto client =
                  test::AgentClient({"enum", "param", "0",  "select", "0", "frames", "3", "plain", "-",  "type", "3",
                                     "abc",  "input", move, "frames", "3", "plain",  "-", "wait",  close});
              EXPECT_EQ(client->read_line(test::kServiceReplyMs), "CONNECTED");
              EXPECT_EQ(client->read_line(test::kServiceReplyMs), served ? "ENUM count=1" : "ENUM count=0");
              for (int i = 0; i < 2; ++i) EXPECT_NE(client->read_line(test::kServiceReplyMs), "");
              const std::string frames =
                  served ? "FRAMES frames=3 none=0 reselect=0 bad=0" : "FRAMES frames=0 none=3 reselect=0 bad=0";
              EXPECT_EQ(client->read_line(test::kServiceReplyMs), frames);
              EXPECT_EQ(client->read_line(test::kServiceReplyMs), "INPUT len=0");
              EXPECT_EQ(client->read_line(test::kServiceReplyMs), "INPUT len=0");
              EXPECT_EQ(client->read_line(test::kServiceReplyMs), frames);
              EXPECT_NE(proxy.NextRewrite(), "") << "no answer changed";
              ASSERT_TRUE(test::write_file(close, ""));
              EXPECT_EQ(client->read_line(test::kServiceReplyMs), "GO");
              EXPECT_EQ(client->read_line(test::kServiceReplyMs), "DONE");
              auto other = test::AgentClient({"enum"});
              EXPECT_EQ(other->read_line(test::kServiceReplyMs), "CONNECTED");
              EXPECT_EQ(other->read_line(test::kServiceReplyMs), served ? "ENUM count=1" : "ENUM count=0");
              if (!served) {
                // Said once by each connection that met it, as a display
                // that cannot be opened, however often it was tried again.
                int lines = 0;
                EXPECT_TRUE(test::wait_until(
                    [&] { return (lines = test::LogLines("[AgentServer] no screen capture: ")) >= 2; }, 10000, 50));
                EXPECT_EQ(lines, 2) << test::read_file(test::kServiceLogPath);
                EXPECT_EQ(test::LogLines("[AgentServer] the display went away"), 0);
              }
              test::ExpectEndsCleanly(agent);
            }));
}

// The set-up's and the heads' replies: counts past their length, by far or by
// one, are a display that is away; a 32-bit colour mask is read and frames
// come.
TEST(ScreenAgentHostileServer, MalformedCaptureRepliesLeaveTheDisplayAwayAndTheAgentServing) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  for (const char* rewrite :
       {"xinerama-count", "xinerama-one-more", "randr-monitors", "vendor-length", "depth-count"}) {
    ExpectAgentServesThrough(rewrite, false);
  }
  ExpectAgentServesThrough("color-mask", true);
}

// The keyboard's replies that typing reads, with a modifier on keycode 250:
// the modifier map's keycodes per modifier past its length, a QueryKeymap
// shorter than its 32 key bytes, by all of them or by one unit.
TEST(ScreenAgentHostileServer, MalformedKeyboardRepliesLeaveTheAgentServing) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  if (!test::have_program("xmodmap")) GTEST_SKIP() << "xmodmap not installed";
  for (const char* rewrite : {"modmap-per", "short-keymap", "keymap-one-unit"}) {
    ExpectAgentServesThrough(rewrite, true, true);
  }
}

}  // namespace
}  // namespace quorv
