// An X server of the test's own: Xvfb (or another server that speaks
// -displayfd, such as Xephyr nested in one), started on the first free
// display number, which the server itself announces, or on a number the test
// names (a server in the place of one that ended). Killed with the object.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace quorv::test {

class XServer {
 public:
  // Starts `program` (Xvfb by default) with -displayfd and the arguments;
  // waits (bounded) until it accepts connections. `display` (":N") is the
  // display to take (empty: the first free one); `prefix` is a command the
  // server runs under ({"unshare", "--ipc"}: an IPC namespace of its own).
  explicit XServer(const std::vector<std::string>& args = {"-screen", "0", "1920x1080x24"},
                   const std::string& program = "Xvfb", const std::string& parent_display = "",
                   const std::string& display = "", const std::vector<std::string>& prefix = {});
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }

  // The server's process (nice, and a prefix such as unshare, exec it), for
  // a test that stops it (SIGSTOP) as a machine that stopped answering.
  pid_t pid() const { return child_.pid(); }

  // Ends the server (SIGTERM, as a session's end does) and waits for it;
  // answers its wait status.
  int stop() { return child_.stop(); }

 private:
  static std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& parent_display, const std::string& display,
                                          const std::vector<std::string>& prefix);
  ChildProcess child_;
  std::string display_;
};

// Where the pointer is on the display's first screen, and the modifiers in
// force (X's mask: ShiftMask for a Shift held, LockMask for Caps Lock on);
// false when the display cannot be opened.
bool QueryPointer(const std::string& display, int& x, int& y, unsigned* modifiers = nullptr);

// Draws `argb` (width * height pixels, bytes alpha, red, green, blue, top row
// first) on the root window at (left, top); false on a visual other than
// 24-bit TrueColor or when the display cannot be opened.
bool DrawOnRoot(const std::string& display, int left, int top, int width, int height, const std::string& argb);

// Saves the display's first screen as a PNG (ffmpeg's X11 grabber); false
// when ffmpeg is missing or fails.
bool Screenshot(const std::string& display, const std::string& png_path);

// The display's keyboard mapping, a line per keycode much as xmodmap -pke
// prints it ("keycode  52 = z Z z Z"; "keycode   8 =" for a keycode with no
// KeySym; a Unicode KeySym by its number, "0x01005000"); empty when the
// display cannot be opened.
std::vector<std::string> KeyboardMapping(const std::string& display);
// What changed from one KeyboardMapping to another, for a failure's message:
// "- <line>" for each line of `from` that `to` lacks, "+ <line>" for each
// line of `to` that `from` lacks.
std::string MappingChanges(const std::vector<std::string>& from, const std::vector<std::string>& to);

// Another X client that maps keycodes, as xmodmap does, on a connection it
// keeps open: a change is one request and a round trip. Used from one thread
// at a time.
class XKeycodeMapper {
 public:
  explicit XKeycodeMapper(const std::string& display);
  ~XKeycodeMapper();
  XKeycodeMapper(const XKeycodeMapper&) = delete;
  XKeycodeMapper& operator=(const XKeycodeMapper&) = delete;

  bool ok() const { return display_ != nullptr; }
  // Maps `code` to the KeySym named `keysym_name` (empty: none, the keycode
  // is spare again) and waits until the server carried the change out (a
  // server held by another client's grab holds this wait too); false when
  // the name is unknown or the display could not be opened.
  bool Map(int code, const std::string& keysym_name);

 private:
  void* display_;  // Xlib's Display, whose header stays in the .cpp
};

// Whether some key of the display's keymap produces the KeySym named
// `keysym_name` (X's names: "F1", "XF86AudioMute").
bool KeymapHas(const std::string& display, const std::string& keysym_name);

}  // namespace quorv::test
