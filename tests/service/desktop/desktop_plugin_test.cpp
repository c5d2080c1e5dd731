// The desktop plugin end to end on the host: a peer's messages on a plugin
// stream, the parser and its frame sender, an in-process screen agent on a
// temporary socket, a real X server (Xvfb), and ffprobe reading the frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "core/base/file_log.h"
#include "desktop_messages.h"
#include "input_message.h"
#include "platform/local_admin.h"
#include "service/desktop/desktop_msg_parser.h"
#include "service/desktop/display_capture_server.h"
#include "service/desktop/screen_agent_client.h"
#include "stand_in_agent.h"
#include "support/artefacts.h"
#include "support/child_process.h"
#include "support/fake_plugin_stream.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

using test::Control;
using test::DesktopOut;
using test::Nested;
using test::SplitMessages;
using test::U32;

int Count(const std::vector<DesktopOut> &messages, uint8_t type, uint8_t sub_type, size_t from = 0) {
  int n = 0;
  for (size_t i = from; i < messages.size(); ++i) n += messages[i].type == type && messages[i].sub_type == sub_type;
  return n;
}

// Index of the first message of that kind at or after `from`; -1 when none.
int Find(const std::vector<DesktopOut> &messages, uint8_t type, uint8_t sub_type, size_t from = 0) {
  for (size_t i = from; i < messages.size(); ++i) {
    if (messages[i].type == type && messages[i].sub_type == sub_type) return static_cast<int>(i);
  }
  return -1;
}

class DesktopPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *program : {"Xvfb", "ffprobe"}) {
      if (!test::have_program(program)) GTEST_SKIP() << program << " not installed";
    }
    x_ = std::make_unique<test::XServer>(std::vector<std::string>{"-screen", "0", "640x480x24"});
    ASSERT_TRUE(x_->ok());
    path_ = dir_.file("agent.sock");
    agent_ = std::make_unique<test::InProcessAgent>(x_->display(), path_);
    ASSERT_TRUE(agent_->bound());
    StartParser(kAgentReplyTimeoutMs);
  }
  void TearDown() override {
    if (stream_) stream_->EndInput();
    if (loop_.joinable()) loop_.join();
    parser_ = nullptr;
    agent_.reset();
  }

  void StartParser(unsigned int reply_ms) {
    stream_ = new test::FakePluginStream();
    stream_->HoldOpen();
    parser_ = new CDesktopMsgParser(stream_, path_, kNoAgentUid, reply_ms);
    loop_ = std::thread([this] { parser_->MsgLoop(); });
  }

  std::vector<DesktopOut> Out() { return SplitMessages(stream_->Written()); }
  // Waits until `n` messages of that kind were written.
  bool WaitFor(uint8_t type, uint8_t sub_type, int n = 1) {
    return stream_->WaitWritten([&](const std::string &w) { return Count(SplitMessages(w), type, sub_type) >= n; });
  }
  // Sends a query and waits for its answer: everything the parser did before
  // it is done.
  bool Barrier() {
    const int before = Count(Out(), 0x01, 0x33);
    stream_->Feed(Nested(0xF2, 0x0E));
    return WaitFor(0x01, 0x33, before + 1);
  }

  test::TempDir dir_;
  std::unique_ptr<test::XServer> x_;
  std::string path_;
  std::unique_ptr<test::InProcessAgent> agent_;
  CRefObj<test::FakePluginStream> stream_;
  CRefObj<CDesktopMsgParser> parser_;
  std::thread loop_;
};

TEST_F(DesktopPlugin, CaptureSendsFormatMarkerFramesAndFollowsInput) {
  stream_->Feed(Nested(0xF2, 0x14));
  ASSERT_TRUE(WaitFor(0xF2, 0x15));
  EXPECT_EQ(Out()[0].bytes, Nested(0xF2, 0x15, std::string("\x01\0\0\0", 4)));

  const std::string start = Control(1, 1, U32(0));
  stream_->Feed(start);
  ASSERT_TRUE(WaitFor(0x01, 0x09, 3));
  std::vector<DesktopOut> out = Out();
  ASSERT_GE(out.size(), 8u);
  EXPECT_EQ(out[1].bytes, start);  // the echo
  std::string format = std::string("\x80\x02\xe0\x01", 4) + std::string(12, '\0') + "\x20" + std::string(3, '\0');
  EXPECT_EQ(out[2].bytes, Nested(0x01, 0x0C, format));  // 640 x 480, 32 bits
  EXPECT_EQ(out[3].bytes, Nested(0x01, 0x17, std::string("\x09\x0f\0\0", 4)));
  EXPECT_EQ(test::Name(out[4]), "01/0F");  // first-frame marker
  // Frames, each followed by the reminder; the marker only once.
  std::string stream;
  for (size_t i = 5; i < out.size(); i += 2) {
    ASSERT_EQ(test::Name(out[i]), "01/09");
    const std::string &frame = out[i].bytes;
    uint32_t outer, inner;
    std::memcpy(&outer, frame.data(), 4);
    std::memcpy(&inner, frame.data() + 8, 4);
    const size_t n = frame.size() - 28;
    EXPECT_EQ(outer, n + 20);
    EXPECT_EQ(inner, n + 8);
    EXPECT_EQ(frame.substr(16, 8), std::string("\0\0\0\0\x80\x02\xe0\x01", 8));
    EXPECT_EQ(frame.substr(frame.size() - 4), std::string(4, '\0'));
    stream += frame.substr(24 + 20, n - 20);  // past the frame head
    if (i + 1 < out.size()) {
      EXPECT_EQ(out[i + 1].bytes, Nested(0x01, 0x0F));
    }
  }
  const std::string file = dir_.file("frames.h264");
  ASSERT_TRUE(test::write_file(file, stream));
  EXPECT_EQ(test::run_program({"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "stream=width,height", "-of",
                               "default=noprint_wrappers=1", file}),
            "width=640\nheight=480\n");

  // Input reaches the agent between frames.
  stream_->Feed(test::MouseMessage(1, 16384, 16384));
  int x = -1, y = -1;
  for (int i = 0; i < 500 && !(x == 320 && y == 240); ++i) {
    test::QueryPointer(x_->display(), x, y);
    usleep(10000);
  }
  EXPECT_EQ(x, 320);
  EXPECT_EQ(y, 240);

  // Stop: no frame after the stop was handled.
  stream_->Feed(Control(1, 2));
  ASSERT_TRUE(Barrier());
  const size_t handled = Out().size();
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(Count(Out(), 0x01, 0x09, handled), 0);
}

TEST_F(DesktopPlugin, DeferredStartWaitsForResume) {
  stream_->Feed(Nested(0xF2, 0x14));
  ASSERT_TRUE(WaitFor(0xF2, 0x15));
  const std::string chain = Nested(0xF2, 0x0F);
  stream_->Feed(Control(1, 1, U32(static_cast<uint32_t>(chain.size())) + chain));
  ASSERT_TRUE(WaitFor(0x01, 0x35));
  EXPECT_EQ(Out()[Find(Out(), 0x01, 0x35)].bytes, Nested(0x01, 0x35, U32(1)));
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(Count(Out(), 0x01, 0x0C), 0);
  stream_->Feed(Nested(0x01, 0x36));
  EXPECT_TRUE(WaitFor(0x01, 0x09));
}

TEST_F(DesktopPlugin, SwitchesPastTheCountAndWithoutAnAgent) {
  stream_->Feed(Nested(0xF2, 0x14));
  ASSERT_TRUE(WaitFor(0xF2, 0x15));
  stream_->Feed(Control(1, 1, U32(0)));
  ASSERT_TRUE(WaitFor(0x01, 0x09));
  // The agent answers any index: a 0 x 0 format, then no frames.
  stream_->Feed(Nested(0xF2, 0x12, std::string("\x05\0\0\0", 4)));
  ASSERT_TRUE(WaitFor(0xF2, 0x13));
  const int answer = Find(Out(), 0xF2, 0x13);
  EXPECT_EQ(Out()[answer].bytes, Nested(0xF2, 0x13, std::string("\x01\0\0\0", 4)));
  ASSERT_TRUE(stream_->WaitWritten([&](const std::string &w) {
    const auto all = SplitMessages(w);
    const int format = Find(all, 0x01, 0x0C, answer);
    return format >= 0 && all[format].bytes.substr(16, 4) == std::string(4, '\0');
  }));
  ASSERT_TRUE(Barrier());
  const size_t later = Out().size();
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(Count(Out(), 0x01, 0x09, later), 0);

  // With the agent gone a switch fails, and the format is sent again.
  agent_.reset();
  const int formats = Count(Out(), 0x01, 0x0C);
  stream_->Feed(Nested(0xF2, 0x12, std::string("\x00\0\0\0", 4)));
  ASSERT_TRUE(WaitFor(0xF2, 0x13, 2));
  const std::vector<DesktopOut> out = Out();
  EXPECT_EQ(out[Find(out, 0xF2, 0x13, answer + 1)].bytes, Nested(0xF2, 0x13, std::string(4, '\0')));
  EXPECT_TRUE(WaitFor(0x01, 0x0C, formats + 1));
}

TEST_F(DesktopPlugin, FramesResumeWhenTheAgentRestarts) {
  stream_->Feed(Nested(0xF2, 0x14));
  ASSERT_TRUE(WaitFor(0xF2, 0x15));
  stream_->Feed(Control(1, 1, U32(0)));
  ASSERT_TRUE(WaitFor(0x01, 0x09));
  agent_.reset();
  agent_ = std::make_unique<test::InProcessAgent>(x_->display(), path_);
  ASSERT_TRUE(agent_->bound());
  const int frames = Count(Out(), 0x01, 0x09);
  EXPECT_TRUE(WaitFor(0x01, 0x09, frames + 3));
}

// An agent that accepts and never answers holds an exchange only for the
// reply time-out: stopping capture returns.
TEST(DesktopPluginSilentAgent, StopReturnsAfterTheReplyTimeOut) {
  test::TempDir dir;
  const std::string path = dir.file("silent.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::vector<int> accepted;
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) break;
      accepted.push_back(fd);  // read nothing, answer nothing
    }
  });

  CRefObj<test::FakePluginStream> stream(new test::FakePluginStream());
  stream->HoldOpen();
  CRefObj<CDesktopMsgParser> parser(new CDesktopMsgParser(stream, path, kNoAgentUid, 300));
  std::thread loop([&] { parser->MsgLoop(); });
  stream->Feed(Nested(0xF2, 0x14));
  EXPECT_TRUE(stream->WaitWritten([](const std::string &w) { return Count(SplitMessages(w), 0xF2, 0x15) == 1; }));
  stream->Feed(Control(1, 1, U32(0)));
  stream->Feed(Control(1, 2));
  stream->Feed(Nested(0xF2, 0x0E));
  EXPECT_TRUE(stream->WaitWritten([](const std::string &w) { return Count(SplitMessages(w), 0x01, 0x33) == 1; }));
  stream->EndInput();
  loop.join();
  done = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  acceptor.join();
  for (int fd : accepted) ::close(fd);
}

// An agent whose head keeps changing size answers every GET_FRAME with 2
// bytes. The sender selects again at once the first time, and after that
// once an interval: over the intervals capture ran, the selections (each
// followed by the screen format to the peer) are at most one more than the
// intervals, where without the pause they come one per round trip.
TEST(DesktopPluginResizingAgent, SelectsAgainAtMostOnceAnInterval) {
  test::TempDir dir;
  const std::string path = dir.file("agent.sock");
  test::StandInAgent agent(path, std::string(kFrameReselect, '\0'));
  ASSERT_TRUE(agent.bound());
  CRefObj<test::FakePluginStream> stream(new test::FakePluginStream());
  stream->HoldOpen();
  CRefObj<CDesktopMsgParser> parser(new CDesktopMsgParser(stream, path));
  std::thread loop([&] { parser->MsgLoop(); });
  auto count = [&](uint8_t type, uint8_t sub_type) { return Count(SplitMessages(stream->Written()), type, sub_type); };

  stream->Feed(Nested(0xF2, 0x14));
  ASSERT_TRUE(stream->WaitWritten([](const std::string &w) { return Count(SplitMessages(w), 0xF2, 0x15) == 1; }));
  const int selects_before = agent.counts().selects;  // the enumeration's
  const auto started = std::chrono::steady_clock::now();
  stream->Feed(Control(1, 1, U32(0)));
  // Enough selections that a pause missing anywhere shows.
  const bool selected = test::wait_until([&] { return agent.counts().selects - selects_before >= 8; }, 20000);
  stream->Feed(Control(1, 2));
  stream->Feed(Nested(0xF2, 0x0E));
  EXPECT_TRUE(stream->WaitWritten([](const std::string &w) { return Count(SplitMessages(w), 0x01, 0x33) == 1; }));
  // Stopped: the sender thread has ended, nothing more comes.
  const auto stopped = std::chrono::steady_clock::now();
  const int selects = agent.counts().selects - selects_before;
  const int formats = count(0x01, 0x0C);
  const long intervals =
      std::chrono::duration_cast<std::chrono::milliseconds>(stopped - started).count() / (1000 / kCaptureFrameRate) + 1;
  stream->EndInput();
  loop.join();

  EXPECT_TRUE(selected);
  EXPECT_LE(selects, 1 + intervals) << "over " << intervals << " intervals";
  // The format of the start, then one after each selection (the last one
  // perhaps cut off by the stop).
  EXPECT_LE(formats - 1, selects);
  EXPECT_GE(formats - 1, selects - 1);
  EXPECT_EQ(count(0x01, 0x09), 0);
}

// A desktop stream whose agent is down tries the agent's socket once a cycle;
// whatever the number of tries, each kind of line that a failed try writes
// is written once (within the minute), and the client connects as soon as
// the agent is there.
TEST(ScreenAgentClientDown, TriesOfAPathNobodyServesWriteEachLineOnce) {
  test::TempDir dir;
  const std::string path = dir.file("agent.sock");
  constexpr int kTries = 50;
  test::LogCapture log;
  CScreenAgentClient client(path);
  EXPECT_FALSE(client.ConnectAgent());
  tagRECT rect{};
  for (int i = 0; i < kTries; ++i) EXPECT_FALSE(client.Update(rect));
  std::string written;
  for (const std::string &line : log.Messages()) written += line + "\n";
  // The bind and the failed connect of the socket, the IPC client's line,
  // and the agent client's two.
  EXPECT_LE(log.Lines().size(), 5u) << written;
  EXPECT_EQ(log.Count("[AgentClient] connect failed with unix socket " + path, LOG_LEVEL_ERROR), 1) << written;
  EXPECT_EQ(log.Count("[AgentClient] start connected agent with unixsocket " + path, LOG_LEVEL_INFO), 1) << written;

  test::StandInAgent agent(path, std::string(kFrameNone, '\0'));
  ASSERT_TRUE(agent.bound());
  // It listens once its loop runs.
  EXPECT_TRUE(test::wait_until([&] { return client.Update(rect); }));
  EXPECT_EQ(agent.counts().frames, 1);
}

// Someone who binds the agent's path while no agent runs, and owns a
// display socket besides (the display folder is open to every user), gets no
// connection from the service: it talks only to an agent of root's or of an
// admin's.
TEST(ScreenAgentClientTrust, ASquattedAgentSocketIsNeverUsed) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable();
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              ASSERT_EQ(0, ::mkdir("/tmp/.X11-unix", 01777));
              const int display = ::socket(AF_UNIX, SOCK_STREAM, 0);
              sockaddr_un address{};
              address.sun_family = AF_UNIX;
              std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X77");
              ASSERT_EQ(0, ::bind(display, reinterpret_cast<sockaddr *>(&address), sizeof address));
              ASSERT_EQ(0, ::chown(address.sun_path, test::kOtherUid, test::kOtherUid));
              // The squatter: the tray stand-in, which answers
              // ENUM_SCREEN, run by nobody.
              test::OtherUser nobody;
              ASSERT_TRUE(nobody.ok());
              test::ChildProcess squatter(nobody.PythonPeer("tray_ipc_peer.py", {"serve", kIpcScreenAgentPath}));
              ASSERT_EQ(squatter.read_line(), "READY");
              ASSERT_EQ(0, ::chmod(kIpcScreenAgentPath, 0666));
              {
                test::LogCapture log;
                CScreenAgentClient client;
                EXPECT_FALSE(client.ConnectAgent());
                EXPECT_EQ(client.EnumScreen(), 0);
                EXPECT_TRUE(log.AnyHolds("it runs as uid 65534"));
              }
              // Were nobody an admin (a member of its own primary group
              // named as the admin group), its agent would be used.
              platform::set_admin_group("nogroup");
              {
                CScreenAgentClient client;
                EXPECT_TRUE(client.ConnectAgent());
                EXPECT_EQ(client.EnumScreen(), 1);
              }
              platform::set_admin_group("");
              squatter.stop();
              const std::string heard = squatter.read_all(2000);
              // One request, the admin's enumeration; none before it.
              size_t requests = 0;
              for (size_t at = heard.find("REQUEST "); at != std::string::npos; at = heard.find("REQUEST ", at + 1))
                ++requests;
              EXPECT_EQ(requests, 1u) << heard;
              ::close(display);
            }));
}

}  // namespace
}  // namespace quorv
