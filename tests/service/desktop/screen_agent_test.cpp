// The screen agent served in-process on a temporary socket, driven by the
// Python stand-in of the service's client, under Xvfb and under Xephyr
// nested in it (two heads side by side, or one that xrandr resizes).
#include "service/desktop/screen_agent_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "agent_process.h"
#include "core/base/file_log.h"
#include "frame_picture.h"
#include "input_message.h"
#include "platform/peer_credentials.h"
#include "protocol/wire_constants.h"
#include "support/artefacts.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "support/programs.h"
#include "support/python_oracle.h"
#include "support/synthetic_screen.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

using test::InProcessAgent;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The line's text up to " counter=" (counters vary), for frame lines.
std::vector<std::string> Stable(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const size_t counter = line.find(" counter=");
    const size_t width = line.find(" width=");
    if (line.rfind("FRAME len=", 0) == 0 && counter != std::string::npos) {
      out.push_back("FRAME" + line.substr(width));
    } else {
      out.push_back(line);
    }
  }
  return out;
}

class ScreenAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "Xephyr", "ffmpeg", "ffprobe"}) {
      if (!test::have_program(program)) GTEST_SKIP() << program << " not installed";
    }
    parent_ = std::make_unique<test::XServer>(std::vector<std::string>{"-screen", "0", "1600x1200x24"});
    ASSERT_TRUE(parent_->ok());
    socket_ = dir_.file("agent.sock");
  }

  std::string Client(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {socket_};
    args.insert(args.end(), steps.begin(), steps.end());
    return test::run_program(test::python_peer("screen_agent_client.py", args));
  }

  test::TempDir dir_;
  std::unique_ptr<test::XServer> parent_;
  std::string socket_;
};

TEST_F(ScreenAgent, SingleHeadIsTheWholeScreen) {
  InProcessAgent agent(parent_->display(), socket_);
  ASSERT_TRUE(agent.bound());
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      Lines(Client({"enum", "param", "0"})),
      (std::vector<std::string>{"CONNECTED", "ENUM count=1",
                                "PARAM index=0 name=unknown left=0 top=0 right=1600 bottom=1200 bits=32", "DONE"}));
  EXPECT_TRUE(agent.server().RemoveSocketFile());
  EXPECT_NE(::access(socket_.c_str(), F_OK), 0);
}

TEST_F(ScreenAgent, TwoHeadsListSelectCaptureAndDrive) {
  test::XServer nested({"+xinerama", "-screen", "800x600", "-screen", "640x480"}, "Xephyr", parent_->display());
  ASSERT_TRUE(nested.ok());
  // A picture on head 1, which the agent must hand over bottom row first.
  const std::string picture = test::SyntheticScreen(640, 480, 5);
  ASSERT_TRUE(test::DrawOnRoot(nested.display(), 800, 0, 640, 480, picture));

  InProcessAgent agent(nested.display(), socket_);
  ASSERT_TRUE(agent.bound());
  const std::string frames = dir_.file("frames.h264");
  const std::string restarted = dir_.file("restarted.h264");
  const std::string mouse = test::to_hex(test::MouseMessage(1, 16384, 16384));
  const std::vector<std::string> lines =
      Lines(Client({"enum", "param", "1",       "param",  "5",  "raw",   "SELECT_SCREEN", "0102",  "enum", "frame",
                    frames, "param", "1",       "select", "1",  "frame", frames,          "frame", frames, "select",
                    "1",    "frame", restarted, "input",  mouse}));
  EXPECT_EQ(Stable(lines), (std::vector<std::string>{
                               "CONNECTED",
                               "ENUM count=2",
                               "PARAM index=1 name=unknown left=800 top=0 right=1440 bottom=480 bits=32",
                               "PARAM index=5 name=unknown left=0 top=0 right=0 bottom=0 bits=32",
                               "NOREPLY SELECT_SCREEN",
                               "ENUM count=2",
                               "FRAME len=1",
                               "PARAM index=1 name=unknown left=800 top=0 right=1440 bottom=480 bits=32",
                               "SELECT len=0",
                               "FRAME width=640 height=480 bits=32 number=0 key=1 reserved=0",
                               "FRAME width=640 height=480 bits=32 number=1 key=0 reserved=0",
                               "SELECT len=0",
                               "FRAME width=640 height=480 bits=32 number=0 key=1 reserved=0",
                               "INPUT len=0",
                               "DONE",
                           }));
  // The move crosses to head 1 with a warp that the agent flushes but does
  // not wait for: the server may carry it out after the answer.
  test::ExpectPointerReaches(nested.display(), 800 + 320, 240);

  const std::string probe =
      test::run_program({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                         "stream=width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", frames});
  EXPECT_EQ(probe, "width=640\nheight=480\nnb_read_frames=2\n");

  // The first frame decodes to the picture.
  EXPECT_GE(test::FirstFramePsnr(frames, dir_.file("frames.yuv"), picture, 640, 480), 35.0);
  test::run_program({"ffmpeg", "-v", "error", "-f", "h264", "-i", frames, "-frames:v", "1", "-y",
                     test::ArtefactPath("screen_agent_head1.png")});
}

// After the 2-byte answer the client selects again as the service does:
// GET_SCREEN_PARAM 0 and SELECT_SCREEN 0 with no ENUM_SCREEN before them, so
// the record and the frames must already have the new size.
TEST_F(ScreenAgent, ResizedHeadAsksForANewSelection) {
  if (!test::have_program("xrandr")) GTEST_SKIP() << "xrandr not installed";
  test::XServer nested({"-resizeable", "-screen", "800x600"}, "Xephyr", parent_->display());
  ASSERT_TRUE(nested.ok());
  InProcessAgent agent(nested.display(), socket_);
  ASSERT_TRUE(agent.bound());
  const std::string go = dir_.file("resized");
  test::ChildProcess client(test::python_peer(
      "screen_agent_client.py",
      {socket_, "enum", "param", "0", "select", "0", "frame", dir_.file("f.h264"), "wait", go, "frame",
       dir_.file("f.h264"), "param", "0", "select", "0", "frame", dir_.file("g.h264"), "enum"}));
  EXPECT_NE(client.wait_for("FRAME len="), "1");
  EXPECT_EQ(test::run_program({"xrandr", "-display", nested.display(), "-s", "640x480"}), "");
  ASSERT_TRUE(test::write_file(go, ""));
  EXPECT_EQ(client.wait_for("GO"), "");
  EXPECT_EQ(client.read_line(), "FRAME len=2");
  EXPECT_EQ(client.read_line(), "PARAM index=0 name=unknown left=0 top=0 right=640 bottom=480 bits=32");
  EXPECT_EQ(client.read_line(), "SELECT len=0");
  EXPECT_EQ(Stable({client.read_line()}),
            std::vector<std::string>{"FRAME width=640 height=480 bits=32 number=0 key=1 reserved=0"});
  EXPECT_EQ(client.read_line(), "ENUM count=1");
}

// A head whose height changes while its width stays (a resize by RandR)
// gets frames of its new size, read whole: the capture's memory must follow
// the height too. Grown first, past the size the capture first read (memory
// of the old size is too small for it), then shrunk back.
TEST_F(ScreenAgent, HeadWhoseHeightAloneChangesGetsFramesOfItsNewSize) {
  if (!test::have_program("xrandr")) GTEST_SKIP() << "xrandr not installed";
  test::XServer nested({"-resizeable", "-screen", "640x400"}, "Xephyr", parent_->display());
  ASSERT_TRUE(nested.ok());
  InProcessAgent agent(nested.display(), socket_);
  ASSERT_TRUE(agent.bound());
  const std::vector<int> heights{480, 400};
  // After each resize: the 2-byte answer, a new selection as the service
  // makes it, and its first frame kept.
  std::vector<std::string> args{socket_, "enum", "param", "0", "select", "0", "frame", dir_.file("first.h264")};
  for (size_t i = 0; i < heights.size(); ++i) {
    const std::string n = std::to_string(i);
    args.insert(args.end(), {"wait", dir_.file("resized" + n), "frame", dir_.file("old" + n + ".h264"), "param", "0",
                             "select", "0", "frame", dir_.file("new" + n + ".h264")});
  }
  test::ChildProcess client(test::python_peer("screen_agent_client.py", args));
  EXPECT_EQ(Stable({"FRAME len=" + client.wait_for("FRAME len=")}),
            std::vector<std::string>{"FRAME width=640 height=400 bits=32 number=0 key=1 reserved=0"});
  for (size_t i = 0; i < heights.size(); ++i) {
    const int height = heights[i];
    const std::string size = "640x" + std::to_string(height);
    SCOPED_TRACE(size);
    EXPECT_EQ(test::run_program({"xrandr", "-display", nested.display(), "-s", size}), "");
    // A picture of its own for each size, drawn once the screen has it.
    const std::string picture = test::SyntheticScreen(640, height, 7 + static_cast<int>(i));
    ASSERT_TRUE(test::DrawOnRoot(nested.display(), 0, 0, 640, height, picture));
    ASSERT_TRUE(test::write_file(dir_.file("resized" + std::to_string(i)), ""));
    EXPECT_EQ(client.wait_for("GO"), "");
    EXPECT_EQ(client.read_line(), "FRAME len=2");
    EXPECT_EQ(client.read_line(),
              "PARAM index=0 name=unknown left=0 top=0 right=640 bottom=" + size.substr(4) + " bits=32");
    EXPECT_EQ(client.read_line(), "SELECT len=0");
    EXPECT_EQ(Stable({client.read_line()}), std::vector<std::string>{"FRAME width=640 height=" + size.substr(4) +
                                                                     " bits=32 number=0 key=1 reserved=0"});
    EXPECT_GE(test::FirstFramePsnr(dir_.file("new" + std::to_string(i) + ".h264"), dir_.file("new.yuv"), picture, 640,
                                   height),
              35.0);
  }
}

TEST_F(ScreenAgent, OtherUsersAreRefused) {
  if (!test::other_user_unavailable().empty()) GTEST_SKIP() << test::other_user_unavailable();
  test::OtherUser nobody;
  ASSERT_TRUE(nobody.ok());
  InProcessAgent agent(parent_->display(), socket_);
  ASSERT_TRUE(agent.bound());
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  auto run_as_nobody = [&] {
    return test::run_program(nobody.PythonPeer("screen_agent_client.py", {socket_, "enum"}));
  };
  // The socket file is the owner's alone.
  EXPECT_EQ(run_as_nobody(), "REFUSED Permission denied\nDONE\n");
  // Even where the file lets everyone in, the agent closes on another uid.
  test::LogCapture log;
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  EXPECT_EQ(run_as_nobody(), "CONNECTED\nCLOSED\nDONE\n");
  EXPECT_TRUE(log.WaitFor("[AgentServer] refused a connection from uid 65534"));
  EXPECT_EQ(Lines(Client({"enum"}))[1], "ENUM count=1");
}

// The replies to `steps` of one connection that `server` serves as the X
// work's process serves one: accepted elsewhere and handed to it, the
// server never bound.
std::string HandedConnection(CScreenAgentServer& server, const std::string& path,
                             const std::vector<std::string>& steps) {
  CZKSocket listener;
  if (!listener.Create(path.c_str()) || !listener.Listen(1)) return "no listener";
  std::vector<std::string> args = {path};
  args.insert(args.end(), steps.begin(), steps.end());
  test::ChildProcess client(test::python_peer("screen_agent_client.py", args));
  auto accepted = std::make_unique<CZKSocket>();
  if (!listener.Accept(*accepted)) return "no connection";
  platform::PeerCredentials peer;
  platform::query_peer_credentials(accepted->GetHandle(), peer);
  if (!server.serve(std::move(accepted), peer)) return "not served";
  return client.read_all(30000);
}

// No reply is above the connection's payload limit, on a connection of a
// bound agent or one handed to the X work's process: a frame that would be is
// answered as no frame, said once a minute for the whole process, and the
// frames after it are not sent either, since they would refer to it (the key
// frame of a still 320x240 screen is some hundreds of bytes, each frame after
// it some tens). Under the usual limit the same screen gives frames.
TEST(ScreenAgentFrameLimit, AFrameOverTheLimitIsAnsweredAsNoFrameAndSaidOnceAMinute) {
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  test::XServer x({"-screen", "0", "320x240x24"});
  ASSERT_TRUE(x.ok());
  const std::vector<std::string> steps = {"enum", "param", "0", "select", "0", "frames", "4", "plain", "-"};
  const struct {
    uint32_t limit;
    bool handed;
    const char* frames;
    int lines;  // the line's count after the case
  } cases[] = {
      {kIpcAgentMaxPayload, false, "FRAMES frames=4 none=0 reselect=0 bad=0", 0},
      {200, false, "FRAMES frames=0 none=4 reselect=0 bad=0", 1},
      // Within the minute: not said again.
      {200, true, "FRAMES frames=0 none=4 reselect=0 bad=0", 1},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE("a limit of " + std::to_string(c.limit) + " bytes, " + (c.handed ? "handed" : "bound"));
    test::TempDir dir;
    const std::string socket = dir.file("agent.sock");
    std::string replies;
    if (c.handed) {
      CScreenAgentServer server(x.display(), ::geteuid(), c.limit);
      replies = HandedConnection(server, socket, steps);
    } else {
      InProcessAgent agent(x.display(), socket, c.limit);
      ASSERT_TRUE(agent.bound());
      std::vector<std::string> args = {socket};
      args.insert(args.end(), steps.begin(), steps.end());
      replies = test::run_program(test::python_peer("screen_agent_client.py", args));
    }
    const std::vector<std::string> lines = Lines(replies);
    ASSERT_EQ(lines.size(), 6u) << replies;
    EXPECT_EQ(lines[4], c.frames);
    int said = 0;
    for (const std::string& message : log.Messages()) {
      said += message.find("is over the connection's limit of 200 bytes: answered as no frame") != std::string::npos;
    }
    EXPECT_EQ(said, c.lines);
  }
}

// An agent's stop after serving writes no error: its accept ended by the
// stop is how the stop works, not a fault.
TEST(ScreenAgentStop, AStopAfterServingLogsNoError) {
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  test::XServer x({"-screen", "0", "320x240x24"});
  ASSERT_TRUE(x.ok());
  test::TempDir dir;
  const std::string socket = dir.file("agent.sock");
  test::LogCapture log;
  {
    InProcessAgent agent(x.display(), socket);
    ASSERT_TRUE(agent.bound());
    EXPECT_EQ(Lines(test::run_program(test::python_peer("screen_agent_client.py", {socket, "enum"})))[1],
              "ENUM count=1");
  }
  EXPECT_TRUE(log.AnyHolds("[ipc] the server stopped"));
  for (const test::LogLine& line : log.Lines()) EXPECT_NE(line.level, LOG_LEVEL_ERROR) << line.message;
}

}  // namespace
}  // namespace quorv
