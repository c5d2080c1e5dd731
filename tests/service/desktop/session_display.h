// What the tests of which X server the real screen agent serves share: a
// display of the namespace's own where another user stands up a server, an
// X client of theirs reading the keys there, the controller's steps and what
// a controller reads while the display is away. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent_process.h"
#include "input_message.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/other_user.h"
#include "support/programs.h"
#include "support/xvfb.h"

namespace quorv::test {

// A display of the namespace's own (its /tmp is empty).
constexpr int kSessionDisplayNumber = 5;
constexpr const char* kSessionDisplay = ":5";

// The folder of the displays' sockets as a system has it: root's, everyone's
// to write, sticky.
inline bool MakeSocketFolder() {
  return (::mkdir("/tmp/.X11-unix", 0) == 0 || errno == EEXIST) && ::chmod("/tmp/.X11-unix", 01777) == 0;
}

// An authority file at `path` with a cookie for the display, owned by `uid`.
inline bool WriteAuthority(const std::string& path, uid_t uid,
                           const std::string& cookie = "0123456789abcdef0123456789abcdef") {
  return run_program({"xauth", "-q", "-f", path, "add", kSessionDisplay, "MIT-MAGIC-COOKIE-1", cookie}) == "" &&
         ::chown(path.c_str(), uid, uid) == 0;
}

// The first answers of a connection that lists the heads, selects the
// first (320 x 240) and takes frames until one comes ("enum", "param", "0",
// "select", "0", "until_frame", N): the head served and its frame.
inline void ExpectHeadSelectedAndFramed(ChildProcess& client) {
  EXPECT_EQ(client.read_line(), "CONNECTED");
  EXPECT_EQ(client.read_line(), "ENUM count=1");
  EXPECT_EQ(client.read_line(), "PARAM index=0 name=unknown left=0 top=0 right=320 bottom=240 bits=32");
  EXPECT_EQ(client.read_line(), "SELECT len=0");
  EXPECT_EQ(FrameSeen(client.read_line(kAgentFrameWaitSeconds * 1000)), "width=320 height=240 reselects=0");
}

// The pointer of the display is where Xvfb puts it at its start (the middle
// of a 320 x 240 screen): nothing of the controller's moved it.
inline void ExpectPointerWhereItStarted() {
  int x = -1, y = -1;
  EXPECT_TRUE(QueryPointer(kSessionDisplay, x, y));
  EXPECT_EQ(x, 160);  // not (80, 60), where ControllerSteps moves it
  EXPECT_EQ(y, 120);
}

// A folder of `uid`'s own (mode 0700) that only root's folders lead to, as a
// session's runtime folder is: /run/user-<uid>, on an empty tmpfs over /run
// (in the caller's mount namespace). Empty when it cannot be made.
inline std::string AccountFolder(uid_t uid) {
  const std::string folder = "/run/user-" + std::to_string(uid);
  struct stat st;
  if (::stat("/run/quorv-test-run", &st) != 0) {
    if (::mount("quorv-test-run", "/run", "tmpfs", 0, "mode=0755") != 0) return "";
    ::mkdir("/run/quorv-test-run", 0755);
  }
  if (::mkdir(folder.c_str(), 0700) != 0 || ::chown(folder.c_str(), uid, uid) != 0) return "";
  return folder;
}

// An X client of the other user's reading the key presses of its display:
// xev on the root window, which has the keyboard while no window does.
class KeyReader {
 public:
  KeyReader()
      : xev_(OtherUser::Command({"stdbuf", "-oL", "xev", "-display", kSessionDisplay, "-root", "-event", "keyboard"})) {
  }

  // Presses F2 as the other user (with XTEST, as the agent would) until xev
  // reads it; false when it never does.
  bool WaitReady() {
    return wait_until(
        [&] {
          Press("F2");
          return NextPress(500) == "F2";
        },
        10000, 0);
  }

  // The presses read before the other user's `key`, pressed now, other than
  // WaitReady's; "<none>" when `key` is never read.
  std::string PressesBefore(const std::string& key) {
    Press(key);
    std::string before;
    for (;;) {
      const std::string press = NextPress(kPeerWaitMs);
      if (press.empty()) return "<none>";
      if (press == key) return before;
      if (press != "F2") before += press + " ";
    }
  }

 private:
  static void Press(const std::string& key) {
    run_program(OtherUser::Command({"env", std::string("DISPLAY=") + kSessionDisplay, "xdotool", "key", key}));
  }

  // The KeySym name of the next key press xev prints; empty when none comes
  // within `timeout_ms`.
  std::string NextPress(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool press = false;
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "";
      // Empty: a time-out, or one of the blank lines between xev's events.
      const std::string line = xev_.read_line(left);
      if (line.rfind("KeyPress event", 0) == 0) press = true;
      if (line.rfind("KeyRelease event", 0) == 0) press = false;
      // "    state 0x0, keycode 53 (keysym 0x78, x), same_screen YES,"
      const size_t keysym = line.find("(keysym ");
      const size_t comma = line.find(", ", keysym);
      const size_t close = line.find(')', comma);
      if (press && keysym != std::string::npos && comma != std::string::npos && close != std::string::npos) {
        return line.substr(comma + 2, close - comma - 2);
      }
    }
  }

  ChildProcess xev_;
};

// A controller's requests as the service sends them, then moves and a text
// typed: "secret".
inline std::vector<std::string> ControllerSteps() {
  const std::string move = to_hex(MouseMessage(1, 8192, 8192));  // to (80, 60)
  return {"enum", "param", "0", "select", "0",      "frames", "10",    "plain",
          move,   "type",  "6", "secret", "frames", "3",      "plain", "-"};
}

// What the controller reads while the display is away: no head, no frame.
inline void ExpectAnsweredAsAway(ChildProcess& client) {
  EXPECT_EQ(client.read_line(), "CONNECTED");
  EXPECT_EQ(client.read_line(), "ENUM count=0");
  EXPECT_EQ(client.read_line(), "PARAM index=0 name=unknown left=0 top=0 right=0 bottom=0 bits=32");
  EXPECT_EQ(client.read_line(), "SELECT len=0");
  for (const int frames : {10, 3}) {
    const std::string line = client.read_line(kAgentFrameWaitSeconds * 1000);
    int got = -1, none = -1, reselect = -1, bad = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "FRAMES frames=%d none=%d reselect=%d bad=%d", &got, &none, &reselect, &bad), 4)
        << line;
    EXPECT_EQ(got, 0) << line;
    EXPECT_EQ(none + reselect, frames) << line;
    EXPECT_EQ(bad, 0) << line;
    if (frames == 10) {
      EXPECT_EQ(client.read_line(), "INPUT len=0");  // the text
    }
  }
}

}  // namespace quorv::test
