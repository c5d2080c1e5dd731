// The desktop plugin on the direct road: the controlling peer
// (tests/peers/controller_peer.py --control) connects over TCP to a plugin
// stream (CTCPPluginStream, as the classification builds for a direct
// connection), logs on for "desktop" with a session the host issued and
// speaks desktop messages inside plugin data, reporting what it consumed;
// the test plugin manager runs CDesktopMsgParser::MsgLoop on a thread of its
// own for the stream, against an in-process screen agent on a temporary
// socket and a real X server (Xvfb). The peer's frames are decoded by ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "core/reactor/reactor.h"
#include "remote/endpoint/controller_sessions.h"
#include "service/desktop/desktop_msg_parser.h"
#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/direct_plugin_acceptor.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

using test::ControlledPeer;

constexpr int kWidth = 1920, kHeight = 1080;

class DesktopPluginRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "ffmpeg", "ffprobe"}) {
      if (!test::have_program(program)) GTEST_SKIP() << program << " not installed";
    }
    x_ = std::make_unique<test::XServer>(std::vector<std::string>{"-screen", "0", "1920x1080x24"});
    ASSERT_TRUE(x_->ok());
    path_ = dir_.file("agent.sock");
    agent_ = std::make_unique<test::InProcessAgent>(x_->display(), path_);
    ASSERT_TRUE(agent_->bound());

    manager_ = new test::TestPluginManager();
    const std::string path = path_;
    manager_->SetPlugin([path](test::TestPluginManager&, IPluginStreamRaw* stream) {
      CRefObj<CDesktopMsgParser> parser(new CDesktopMsgParser(stream, path));
      parser->MsgLoop();
    });
    sessions_ =
        std::make_shared<CControllerSessions>(CControllerSessions::Settings(), [] { return uint64_t{1000000}; });
    acceptor_.manager = manager_.get();
    acceptor_.sessions = sessions_;
    ASSERT_TRUE(reactor_.Run(1));
    ASSERT_TRUE(acceptor_.StartListen("127.0.0.1", 0, &reactor_));
    peer_ = std::make_unique<ControlledPeer>("controller_peer.py", std::vector<std::string>{"--control"});
    ASSERT_TRUE(peer_->ok());
  }
  void TearDown() override {
    if (peer_) peer_->Control("quit");
    if (manager_) manager_->Stop();
    acceptor_.Stop();
    acceptor_.CloseAll();
    reactor_.Stop();
    agent_.reset();
  }

  // Connects "a", logs on for "desktop" with `session` and answers the
  // logon result's code; the peer reports every 256 KiB it consumes.
  std::string Logon(const std::string& session) {
    if (peer_->Control("connect a " + std::string(acceptor_.GetAddress())).find("OK") != 0) return "no connection";
    peer_->Control("logon a host=ZKOBS://box.desktop session=" + session);
    const std::string code = ControlledPeer::Field(peer_->Expect("RESULT", {{"conn", "a"}}), "code");
    peer_->Control("ack a auto 262144");
    return code;
  }
  std::string Desktop(const std::string& what) { return peer_->Control("desktop a " + what); }
  // The body of the next desktop message of that kind.
  std::string Body(const std::string& kind) {
    return ControlledPeer::Field(peer_->Expect("DESKTOP", {{"kind", kind}}), "body");
  }
  // Waits until the peer has printed `n` frame lines in all.
  bool Frames(int n) {
    while (peer_->Count("FRAME") < n) {
      if (peer_->Expect("FRAME", {}, 60000).empty()) return false;
    }
    return true;
  }
  // Frames the peer received between two barriers sent now: none arrive
  // once capture is stopped or has nothing to send.
  int FramesBetweenBarriers() {
    Desktop("query");
    if (Body("01/33").empty()) return -1;
    const int before = peer_->Count("FRAME");
    Desktop("query");
    if (Body("01/33").empty()) return -1;
    return peer_->Count("FRAME") - before;
  }

  test::TempDir dir_;
  std::unique_ptr<test::XServer> x_;
  std::string path_;
  std::unique_ptr<test::InProcessAgent> agent_;
  CRefObj<test::TestPluginManager> manager_;
  std::shared_ptr<CControllerSessions> sessions_;
  test::DirectPluginAcceptor acceptor_;
  CReactor reactor_;
  std::unique_ptr<ControlledPeer> peer_;
};

TEST_F(DesktopPluginRoad, AnIssuedSessionListsCapturesAndDrivesTheScreen) {
  // The top half white, the bottom half black: the peer receives the
  // picture bottom row first.
  std::string picture(static_cast<size_t>(kWidth) * kHeight * 4, '\0');
  for (size_t i = 0; i < picture.size() / 2; ++i) picture[i] = '\xff';
  ASSERT_TRUE(test::DrawOnRoot(x_->display(), 0, 0, kWidth, kHeight, picture));

  ASSERT_EQ("1", Logon(sessions_->Issue("127.0.0.1")));
  ASSERT_EQ(1u, manager_->Registrations().size());
  EXPECT_EQ("desktop", manager_->Registrations()[0].plugin);

  const std::string frames = dir_.file("frames.h264");
  ASSERT_EQ("OK", Desktop("frames " + frames));
  ASSERT_EQ("OK", Desktop("enum"));
  EXPECT_EQ("01000000", Body("F2/15"));

  ASSERT_EQ("OK", Desktop("start"));
  EXPECT_EQ("010000000100000000000000", Body("F3/00"));  // the echo
  // 1920 x 1080, 32 bits; the compression bytes 9 and 15.
  EXPECT_EQ("8007380400000000000000000000000020000000", Body("01/0C"));
  EXPECT_EQ("090f0000", Body("01/17"));
  ASSERT_FALSE(peer_->Expect("DESKTOP", {{"kind", "01/0F"}}).empty());  // the first-frame marker
  ASSERT_TRUE(Frames(3));
  // The pointer goes to the middle of the screen.
  ASSERT_EQ("OK", Desktop("mouse 1 16384 16384"));
  int x = -1, y = -1;
  for (int i = 0; i < 500 && !(x == 960 && y == 540); ++i) {
    test::QueryPointer(x_->display(), x, y);
    usleep(10000);
  }
  EXPECT_EQ(960, x);
  EXPECT_EQ(540, y);

  // Stopped, no frame follows.
  ASSERT_EQ("OK", Desktop("stop"));
  EXPECT_EQ(0, FramesBetweenBarriers());

  // Every frame is whole, of the screen's size, numbered from 0 and followed
  // by the reminder; the marker came once, before the first.
  const std::vector<std::string>& lines = peer_->lines();
  int seen = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, 6, "FRAME ") != 0) continue;
    EXPECT_EQ("1", ControlledPeer::Field(lines[i], "ok")) << lines[i];
    EXPECT_EQ("0,0,1920,1080", ControlledPeer::Field(lines[i], "rect"));
    EXPECT_EQ(std::to_string(seen), ControlledPeer::Field(lines[i], "number"));
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(0u, lines[i + 1].find("DESKTOP conn=a kind=01/0F size=16")) << lines[i + 1];
    ++seen;
  }
  EXPECT_EQ(seen + 1, peer_->Count("DESKTOP", "kind", "01/0F"));

  // What the peer received decodes at the screen's size, to the picture
  // upside down: dark above, light below.
  EXPECT_EQ("width=1920\nheight=1080\n",
            test::run_program({"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "stream=width,height", "-of",
                               "default=noprint_wrappers=1", frames}));
  const std::string gray = dir_.file("frames.gray");
  test::run_program(
      {"ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", frames, "-f", "rawvideo", "-pix_fmt", "gray", gray});
  const std::string decoded = test::read_file(gray);
  const size_t plane = static_cast<size_t>(kWidth) * kHeight;
  ASSERT_GE(decoded.size(), plane);
  ASSERT_EQ(0u, decoded.size() % plane);
  const unsigned char* last = reinterpret_cast<const unsigned char*>(decoded.data() + decoded.size() - plane);
  double upper = 0, lower = 0;
  for (size_t i = 0; i < plane / 2; ++i) upper += last[i], lower += last[plane / 2 + i];
  upper /= plane / 2;
  lower /= plane / 2;
  EXPECT_LT(upper, 24.0);
  EXPECT_GT(lower, 230.0);
}

TEST_F(DesktopPluginRoad, DeferredStartSwitchesAndAnAgentThatRestarts) {
  ASSERT_EQ("1", Logon(sessions_->Issue("127.0.0.1")));
  ASSERT_EQ("OK", Desktop("enum"));
  EXPECT_EQ("01000000", Body("F2/15"));

  // Deferred: the configuration answer, and nothing more until resumed.
  ASSERT_EQ("OK", Desktop("startdeferred"));
  EXPECT_EQ("01000000", Body("01/35"));
  EXPECT_EQ(0, FramesBetweenBarriers());
  EXPECT_EQ(0, peer_->Count("DESKTOP", "kind", "01/0C"));
  ASSERT_EQ("OK", Desktop("resume"));
  EXPECT_FALSE(Body("01/0C").empty());
  ASSERT_TRUE(Frames(1));

  // The agent stopped and started again on the same path: frames resume.
  agent_.reset();
  agent_ = std::make_unique<test::InProcessAgent>(x_->display(), path_);
  ASSERT_TRUE(agent_->bound());
  const int before = peer_->Count("FRAME");
  EXPECT_TRUE(Frames(before + 3));

  // Past the count the agent still answers: a 0 x 0 format, then no frames.
  ASSERT_EQ("OK", Desktop("switch 5"));
  EXPECT_EQ("01000000", Body("F2/13"));
  EXPECT_EQ("0000000000000000000000000000000020000000", Body("01/0C"));
  EXPECT_EQ(0, FramesBetweenBarriers());

  // With the agent gone a switch fails, and the format goes out again.
  agent_.reset();
  ASSERT_EQ("OK", Desktop("switch 0"));
  EXPECT_EQ("00000000", Body("F2/13"));
  EXPECT_FALSE(Body("01/0C").empty());
}

TEST_F(DesktopPluginRoad, AnUnknownSessionGetsNoDesktop) {
  EXPECT_EQ("2", Logon("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(peer_->Expect("CLOSED", {{"conn", "a"}}).empty());
  EXPECT_TRUE(manager_->Registrations().empty());
}

}  // namespace
}  // namespace quorv
