// XRecorder: a real X client that records the input it receives, as a
// person's program would see it. It maps a window over the whole first screen
// and takes the input focus itself (no window manager runs under a test
// server), then records every key press and release with its KeySym name and
// the text it types (Xutf8LookupString), and every button press and release
// (drawing a black square where a press lands).
// It translates a key press as an application does when it reads it: with the
// keyboard mapping Xlib holds at that moment, refreshed at each mapping
// notification (recorded too, in order). It can read each event a while after
// it came in, as an application busy between events does: the events that
// came meanwhile are read off the connection first (a notification among them
// makes Xlib fetch the mapping as it is then).
// Its own connection and thread; the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorv::test {

struct XInputEvent {
  // "key press", "key release", "button press", "button release", "mapping
  // notify" (the keyboard's or the modifiers' mapping changed)
  std::string kind;
  std::string keysym;     // KeySym name of a key event
  bool modifier = false;  // a key event's KeySym is a modifier's (Shift_L, Caps_Lock, ISO_Level3_Shift)
  std::string text;       // UTF-8 text of a key press
  int button = 0;
};

class XRecorder {
 public:
  // `lag_ms`: each event is read no sooner than that long after it came in
  // (0: as soon as it comes).
  explicit XRecorder(const std::string& display, int lag_ms = 0);
  ~XRecorder();
  XRecorder(const XRecorder&) = delete;
  XRecorder& operator=(const XRecorder&) = delete;

  // True once the window is mapped and has the focus (waits, bounded).
  bool WaitReady(int timeout_ms = 10000);

  std::vector<XInputEvent> Events() const;
  // Text of every key press so far, joined.
  std::string Typed() const { return TypedOf(Events()); }
  // "press N" / "release N" for each button event.
  std::vector<std::string> Buttons() const { return ButtonsOf(Events()); }
  static std::vector<std::string> ButtonsOf(const std::vector<XInputEvent>& events);
  static std::string TypedOf(const std::vector<XInputEvent>& events);
  // The key presses among the events, modifier keys' too.
  static size_t PressesOf(const std::vector<XInputEvent>& events);
  // The text of each character's key press, in order (a modifier key pressed
  // for a character is no character of its own).
  static std::vector<std::string> CharactersOf(const std::vector<XInputEvent>& events);
  // The mapping notifications among the events.
  static int MappingNotifiesOf(const std::vector<XInputEvent>& events);
  // Waits (bounded) until `done` holds for the events; `done` runs under the
  // recorder's lock and must not call back into it.
  bool WaitUntil(const std::function<bool(const std::vector<XInputEvent>&)>& done, int timeout_ms = 10000) const;

 private:
  void Loop(std::string display);

  const int lag_ms_;
  mutable std::mutex mutex_;  // guards events_, ready_, failed_
  mutable std::condition_variable changed_;
  std::vector<XInputEvent> events_;
  bool ready_ = false;
  bool failed_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorv::test
