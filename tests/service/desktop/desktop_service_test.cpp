// The desktop through the real service: quorvad in network and mount
// namespaces of its own, on line against the stand-in servers, and a
// controlling peer (tests/peers/controller_peer.py --control) that logs in on
// the host's pages and watches the desktop on a plugin stream: with the
// screen agent not there at all, and with the real agent (quorvad -a) on an
// X server of its own that ends and comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/input_injector.h"
#include "protocol/wire_constants.h"
#include "service/desktop/screen_agent_records.h"
#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/hex.h"
#include "support/net_namespace.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/x_recorder.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

using test::ControlledPeer;

// The request head of a plugin stream on the controllers' TCP port.
const char kPluginHead[] = "POST /p ZKREMT_HTTPS/1.0\r\nHost: h\r\n\r\n";
const char kPassword[] = "visit1";

// Counts the IPC client sockets a process binds in the client folder
// ("velkremote_ipc_<pid>_<n>"): one per connection it tries, each removed
// again when the try fails, so only the kernel's notices see them all.
class ClientSocketCount {
 public:
  explicit ClientSocketCount(int pid)
      : prefix_("velkremote_ipc_" + std::to_string(pid) + "_"), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, kIpcClientSocketDir, IN_CREATE);
  }
  ~ClientSocketCount() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClientSocketCount(const ClientSocketCount&) = delete;
  ClientSocketCount& operator=(const ClientSocketCount&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sockets bound since the count began.
  int Count() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name).rfind(prefix_, 0) == 0) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  const std::string prefix_;
  const int fd_;
  int count_ = 0;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// quorvad on line in the caller's namespaces (run_in_net_namespace, its
// folders mounted empty), and a controller logged in on its pages.
class DesktopHost {
 public:
  explicit DesktopHost(const std::string& dir) : servers_(dir) {}
  ~DesktopHost() {
    if (controller_) controller_->Control("quit");
    if (service_) {
      ::kill(service_->pid(), SIGTERM);
      service_->wait(20000);
    }
  }

  // Starts the service with the default log mask and logs the controller in.
  void Start() {
    ASSERT_TRUE(servers_.ok());
    ::setenv("QUORV_WEBSITE_HOST", "127.0.0.1", 1);
    ASSERT_TRUE(test::write_file(test::kServiceConfigPath, servers_.Config() + "[base]\npassword=" + kPassword + "\n"));
    service_ = std::make_unique<test::ChildProcess>(test::QuorvadCommand(QUORV_BINARY_DIR, {}));
    ASSERT_TRUE(test::WaitTrayStatus(1)) << test::read_file(test::kServiceLogPath);
    address_ = test::ControllerAddress();
    ASSERT_FALSE(address_.empty()) << test::read_file(test::kServiceLogPath);
    controller_ = std::make_unique<ControlledPeer>("controller_peer.py", std::vector<std::string>{"--control"});
    ASSERT_TRUE(controller_->ok());
    const std::string login = controller_->Control(
        "http " + address_ + " POST /cgi-bin/login.cgi act=login&password=" + kPassword + " 1.1 10000");
    session_ = ControlledPeer::Field(login, "cookie");
    ASSERT_EQ(32u, session_.size()) << login;
  }

  // A desktop plugin stream NAME; answers the logon result's code.
  std::string OpenDesktop(const std::string& name) {
    if (controller_->Control("connect " + name + " " + address_).find("OK") != 0) return "no connection";
    controller_->Control("raw " + name + " " + test::to_hex(kPluginHead));
    controller_->Control("logon " + name + " host=ZKSRC://abc/desktop session=" + session_);
    const std::string code = ControlledPeer::Field(controller_->Expect("RESULT", {{"conn", name}}), "code");
    controller_->Control("ack " + name + " auto 262144");
    return code;
  }

  ControlledPeer& controller() { return *controller_; }
  int pid() const { return service_->pid(); }

 private:
  test::ServiceServers servers_;
  std::unique_ptr<test::ChildProcess> service_;
  std::unique_ptr<ControlledPeer> controller_;
  std::string address_;
  std::string session_;
};

// With no agent listening, a desktop session's sender tries the agent's
// socket once an interval for as long as capture runs; the service's log
// gets each kind of line of a failed try once, not a few lines a try.
TEST(DesktopThroughService, AnAgentNobodyServesCostsTheLogAFewLines) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        ASSERT_TRUE(test::MountServiceFolders());
        test::TempDir dir;
        DesktopHost host(dir.path());
        ASSERT_NO_FATAL_FAILURE(host.Start());
        ASSERT_EQ("1", host.OpenDesktop("a"));
        ControlledPeer& controller = host.controller();
        const size_t lines_before = Lines(test::read_file(test::kServiceLogPath)).size();
        ClientSocketCount tries(host.pid());
        ASSERT_TRUE(tries.ok());

        ASSERT_EQ("OK", controller.Control("desktop a enum"));
        EXPECT_EQ("00000000", ControlledPeer::Field(controller.Expect("DESKTOP", {{"kind", "F2/15"}}), "body"));
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ("OK", controller.Control("desktop a start"));
        constexpr int kTries = 30;
        EXPECT_TRUE(test::wait_until([&] { return tries.Count() >= kTries; }, 60000)) << tries.Count();
        const int tried = tries.Count();
        const long intervals =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
                100 +
            1;
        const std::vector<std::string> lines = Lines(test::read_file(test::kServiceLogPath));
        std::string written;
        for (size_t i = lines_before; i < lines.size(); ++i) written += lines[i] + "\n";
        std::printf("%d tries of the agent's socket, %zu lines in the log\n", tried, lines.size() - lines_before);
        // The enumeration's and the capture start's lines, and one of
        // each kind a failed try writes.
        EXPECT_LE(lines.size() - lines_before, 12u) << tried << " tries:\n" << written;
        // One try a cycle: the enumeration's few, then one an interval.
        EXPECT_LE(tried, 4 + intervals) << "over " << intervals << " intervals";
        // The session goes on.
        ASSERT_EQ("OK", controller.Control("desktop a query"));
        EXPECT_FALSE(controller.Expect("DESKTOP", {{"kind", "01/33"}}).empty());
        EXPECT_TRUE(controller.First("CLOSED", {{"conn", "a"}}).empty());
      }));
}

// "W,H" of the screen format a desktop message line carries (its body from
// message offset 16: i16 width, i16 height).
std::string FormatSize(const std::string& line) {
  const std::string body = test::from_hex(ControlledPeer::Field(line, "body"));
  if (body.size() < 4) return "";
  const int width = static_cast<uint8_t>(body[0]) | static_cast<uint8_t>(body[1]) << 8;
  const int height = static_cast<uint8_t>(body[2]) | static_cast<uint8_t>(body[3]) << 8;
  return std::to_string(width) + "," + std::to_string(height);
}

// Waits (bounded) until the session's frames stop while the session goes on:
// no frame between three answered queries in a row.
bool WaitFramesStop(ControlledPeer& controller) {
  int quiet = 0;
  return test::wait_until(
      [&] {
        const int before = controller.Count("FRAME");
        controller.Control("desktop a query");
        controller.Expect("DESKTOP", {{"kind", "01/33"}});
        quiet = controller.Count("FRAME") == before ? quiet + 1 : 0;
        return quiet >= 3;
      },
      60000, 100);
}

// The next screen format of `size` ("W,H"), passing over others; empty when
// none comes in time.
std::string NextFormat(ControlledPeer& controller, const std::string& size) {
  std::string format;
  do {
    format = controller.Expect("DESKTOP", {{"kind", "01/0C"}}, 60000);
  } while (!format.empty() && FormatSize(format) != size);
  return format;
}

// The next frame of connection "a" whose rectangle is `rect` ("L,T,R,B"),
// passing over others; empty when none comes in time.
std::string NextFrame(ControlledPeer& controller, const std::string& rect) {
  std::string frame;
  do {
    frame = controller.Expect("FRAME", {{"conn", "a"}}, 60000);
  } while (!frame.empty() && ControlledPeer::Field(frame, "rect") != rect);
  return frame;
}

// Inside run_in_net_namespace: a 320x240 Xvfb with the real agent on it, the
// service on line, and a controller's desktop session "a" showing that
// screen (its format and first frame seen).
struct AgentDesktop {
  void Start() {
    ASSERT_TRUE(test::MountServiceFolders());
    x = std::make_unique<test::XServer>(std::vector<std::string>{"-screen", "0", "320x240x24"});
    ASSERT_TRUE(x->ok());
    display = x->display();
    agent = std::make_unique<test::ChildProcess>(test::ScreenAgentCommand(QUORV_BINARY_DIR, display));
    ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
    dir = std::make_unique<test::TempDir>();  // under the namespace's own /tmp
    host = std::make_unique<DesktopHost>(dir->path());
    ASSERT_NO_FATAL_FAILURE(host->Start());
    ASSERT_EQ("1", host->OpenDesktop("a"));
    ControlledPeer& controller = host->controller();
    ASSERT_EQ("OK", controller.Control("desktop a enum"));
    EXPECT_EQ("01000000", ControlledPeer::Field(controller.Expect("DESKTOP", {{"kind", "F2/15"}}), "body"));
    ASSERT_EQ("OK", controller.Control("desktop a start"));
    EXPECT_EQ("320,240", FormatSize(controller.Expect("DESKTOP", {{"kind", "01/0C"}})));
    EXPECT_EQ("0,0,320,240", ControlledPeer::Field(controller.Expect("FRAME", {{"conn", "a"}}), "rect"));
  }

  std::unique_ptr<test::XServer> x;
  std::string display;
  std::unique_ptr<test::ChildProcess> agent;
  std::unique_ptr<test::TempDir> dir;
  std::unique_ptr<DesktopHost> host;
};

// The agent still runs, and SIGTERM ends it with status 0.
void ExpectAgentEndsCleanly(test::ChildProcess& agent) {
  ASSERT_EQ(0, ::waitpid(agent.pid(), nullptr, WNOHANG)) << "the agent ended";
  ::kill(agent.pid(), SIGTERM);
  const int status = agent.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "agent status " << status;
}

// The X server under a desktop session ends (a logout, a display manager's
// restart) while frames flow: the agent and the session outlive it, and once
// a server of another size is up on the same display the session shows that
// server's frames, announced by its format.
TEST(DesktopThroughService, TheSessionOutlivesItsXServerAndShowsTheNextOne) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              AgentDesktop desktop;
              ASSERT_NO_FATAL_FAILURE(desktop.Start());
              ControlledPeer& controller = desktop.host->controller();
              for (int i = 0; i < 2; ++i) {
                EXPECT_EQ("0,0,320,240", ControlledPeer::Field(controller.Expect("FRAME", {{"conn", "a"}}), "rect"));
              }

              desktop.x->stop();
              desktop.x.reset();
              // The end is met: the frames stop while the session goes on.
              ASSERT_TRUE(WaitFramesStop(controller));
              const int formats_at_end = controller.Count("DESKTOP", "kind", "01/0C");

              test::XServer again({"-screen", "0", "400x300x24"}, "Xvfb", "", desktop.display);
              ASSERT_TRUE(again.ok());
              // The new server's format, then its frames.
              EXPECT_EQ("400,300", FormatSize(NextFormat(controller, "400,300")));
              const std::string frame = NextFrame(controller, "0,0,400,300");
              EXPECT_EQ("0,0,400,300", ControlledPeer::Field(frame, "rect"));
              EXPECT_EQ("1", ControlledPeer::Field(frame, "ok"));
              EXPECT_TRUE(controller.First("CLOSED", {{"conn", "a"}}).empty());
              // A few formats on the way back, not one per round trip.
              EXPECT_LE(controller.Count("DESKTOP", "kind", "01/0C") - formats_at_end, 10);
              ExpectAgentEndsCleanly(*desktop.agent);
            }));
}

// Returns once the input the controller sent on connection a is in the
// agent's hands. The sender passes queued input on to the agent after each
// frame it writes: the query's answer comes once the parser has queued the
// input, the first frame after it was written before that pass at the
// latest, the second after it.
void ExpectInputDelivered(ControlledPeer& controller) {
  ASSERT_EQ("OK", controller.Control("desktop a query"));
  ASSERT_NE("", controller.Expect("DESKTOP", {{"kind", "01/33"}}, 60000));
  for (int i = 0; i < 2; ++i) ASSERT_NE("", controller.Expect("FRAME", {{"conn", "a"}}, 60000));
}

// A controller's long text (4,000 characters) as the first input after the X
// server ended, its characters typed once while the server ran (so no round
// trip comes before its key events): the agent lives, and the session shows
// the next server.
TEST(DesktopThroughService, ALongTextTypedAfterTheServerEndedLeavesTheSessionShowingTheNextOne) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              AgentDesktop desktop;
              ASSERT_NO_FATAL_FAILURE(desktop.Start());
              ControlledPeer& controller = desktop.host->controller();
              ASSERT_EQ("OK", controller.Control("desktop a text 2 ab"));
              ASSERT_NO_FATAL_FAILURE(ExpectInputDelivered(controller));

              desktop.x->stop();
              desktop.x.reset();
              // The end is met by the capture side; the input side has not
              // reached it yet.
              ASSERT_TRUE(WaitFramesStop(controller));
              ASSERT_EQ("OK", controller.Control("desktop a text 4000 ab"));
              ASSERT_EQ("OK", controller.Control("desktop a query"));
              ASSERT_NE("", controller.Expect("DESKTOP", {{"kind", "01/33"}}, 60000));

              test::XServer again({"-screen", "0", "400x300x24"}, "Xvfb", "", desktop.display);
              ASSERT_TRUE(again.ok());
              EXPECT_EQ("400,300", FormatSize(NextFormat(controller, "400,300")));
              // Two frames of the new server: the text was in the agent's
              // hands before the second at the latest.
              for (int i = 0; i < 2; ++i) {
                EXPECT_EQ("0,0,400,300", ControlledPeer::Field(NextFrame(controller, "0,0,400,300"), "rect"));
              }
              EXPECT_TRUE(controller.First("CLOSED", {{"conn", "a"}}).empty());
              ExpectAgentEndsCleanly(*desktop.agent);
            }));
}

// The first text a controller types after the host's X server restarted (a
// logout and a login) reaches the new server whole: the agent's input side
// learns of the end before it sends, not from the text it would drop.
TEST(DesktopThroughService, TheFirstTextAfterTheServerRestartedReachesTheNewOne) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        AgentDesktop desktop;
        ASSERT_NO_FATAL_FAILURE(desktop.Start());
        ControlledPeer& controller = desktop.host->controller();
        auto first = std::make_unique<test::XRecorder>(desktop.display);
        ASSERT_TRUE(first->WaitReady());
        ASSERT_EQ("OK", controller.Control("desktop a text 2 ab"));
        // The agent answers an input once it has taken it; once "ab" is
        // read, its input side has opened its display: its next open may
        // come an interval after this one.
        ASSERT_TRUE(first->WaitUntil(
            [](const std::vector<test::XInputEvent>& events) { return test::XRecorder::TypedOf(events) == "ab"; }));
        const auto opened = std::chrono::steady_clock::now();
        first.reset();

        desktop.x->stop();
        desktop.x.reset();
        ASSERT_TRUE(WaitFramesStop(controller));
        test::XServer again({"-screen", "0", "400x300x24"}, "Xvfb", "", desktop.display);
        ASSERT_TRUE(again.ok());
        test::XRecorder recorder(desktop.display);
        ASSERT_TRUE(recorder.WaitReady());
        EXPECT_EQ("400,300", FormatSize(NextFormat(controller, "400,300")));
        EXPECT_EQ("0,0,400,300", ControlledPeer::Field(NextFrame(controller, "0,0,400,300"), "rect"));
        std::this_thread::sleep_until(opened + std::chrono::milliseconds(kDisplayRetryMs));

        ASSERT_EQ("OK", controller.Control("desktop a text 5 hello"));
        ASSERT_NO_FATAL_FAILURE(ExpectInputDelivered(controller));
        EXPECT_TRUE(recorder.WaitUntil(
            [](const std::vector<test::XInputEvent>& events) { return test::XRecorder::TypedOf(events).size() >= 5; },
            30000));
        EXPECT_EQ("hello", recorder.Typed());
        EXPECT_TRUE(controller.First("CLOSED", {{"conn", "a"}}).empty());
        ExpectAgentEndsCleanly(*desktop.agent);
      }));
}

// `n` characters the layout lacks from `first` on, each in UTF-8.
std::vector<std::string> Cjk(int n, char32_t first) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const char32_t c = first + static_cast<char32_t>(i);  // three UTF-8 bytes
    out.push_back({static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (c & 0x3F))});
  }
  return out;
}

std::string Utf8Cjk(int n, char32_t first) {
  std::string out;
  for (const std::string& c : Cjk(n, first)) out += c;
  return out;
}

// The pause before a spare keycode is bound to another character, as the
// README promises it.
constexpr int kPromisedPauseMs = 100;

// A paste longer than the service's wait for the agent's answer (4,000
// distinct characters the layout lacks, about 20 s) through a session that
// stays open: every character is pressed and, where the reader translated
// it within the pause, reads as sent; the session stays, and its frames
// keep coming while the paste is typed.
TEST(DesktopThroughService, ALongPasteIsTypedWholeWhileTheSessionLasts) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              AgentDesktop desktop;
              ASSERT_NO_FATAL_FAILURE(desktop.Start());
              ControlledPeer& controller = desktop.host->controller();
              test::XRecorder recorder(desktop.display);
              ASSERT_TRUE(recorder.WaitReady());
              ASSERT_EQ("OK", controller.Control("desktop a text 4000 " + Utf8Cjk(4000, 0x4E00)));
              // New frames in each quarter of the paste, as read.
              controller.Drain(30);
              int frames = controller.Count("FRAME", "conn", "a");
              for (size_t quarter = 1; quarter <= 4; ++quarter) {
                EXPECT_TRUE(recorder.WaitUntil(
                    [&](const std::vector<test::XInputEvent>& events) {
                      return test::XRecorder::CharactersOf(events).size() >= quarter * 1000;
                    },
                    120000));
                controller.Drain(30);  // the frames the peer printed meanwhile
                const int now = controller.Count("FRAME", "conn", "a");
                EXPECT_GT(now, frames) << "no frame while characters " << (quarter - 1) * 1000 << "-" << quarter * 1000
                                       << " were typed";
                std::printf("%d frames while characters %zu-%zu were typed\n", now - frames, (quarter - 1) * 1000,
                            quarter * 1000);
                frames = now;
              }
              const test::TextReading reading =
                  test::XRecorder::ReadsAs(recorder.Events(), Cjk(4000, 0x4E00), kPromisedPauseMs);
              std::printf("%s\n", reading.Told().c_str());
              EXPECT_TRUE(reading.Right()) << reading.Told();
              EXPECT_TRUE(controller.First("CLOSED", {{"conn", "a"}}).empty());
              ExpectAgentEndsCleanly(*desktop.agent);
            }));
}

// A session closed while a long paste is typed: the paste ends at most a
// turn later, and the keyboard's mapping is as before it.
TEST(DesktopThroughService, APasteEndsWithItsSession) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        AgentDesktop desktop;
        ASSERT_NO_FATAL_FAILURE(desktop.Start());
        ControlledPeer& controller = desktop.host->controller();
        test::XRecorder recorder(desktop.display);
        ASSERT_TRUE(recorder.WaitReady());
        const std::vector<std::string> before = test::KeyboardMapping(desktop.display);
        ASSERT_EQ("OK", controller.Control("desktop a text 4000 " + Utf8Cjk(4000, 0x4E00)));
        ASSERT_TRUE(recorder.WaitUntil(
            [](const std::vector<test::XInputEvent>& events) { return test::XRecorder::PressesOf(events) >= 200; },
            60000));
        controller.Control("close a");
        const size_t at_close = test::XRecorder::PressesOf(recorder.Events());
        std::vector<std::string> now;
        EXPECT_TRUE(test::wait_until(
            [&] {
              now = test::KeyboardMapping(desktop.display);
              return now == before;
            },
            20000, 50))
            << test::MappingChanges(before, now);
        const size_t after = test::XRecorder::PressesOf(recorder.Events()) - at_close;
        std::printf("%zu key presses after the close\n", after);
        EXPECT_LE(after, static_cast<size_t>(platform::kTurnKeyEvents / 2));
        ExpectAgentEndsCleanly(*desktop.agent);
      }));
}

}  // namespace
}  // namespace quorv
