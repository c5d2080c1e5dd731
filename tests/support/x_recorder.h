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
  // How long after the server made a key event the reader had translated it
  // (the server's time stamp against the same monotonic clock, in ms).
  int late_ms = 0;
};

// How a text was read, against the text sent: each character's key press in
// order, compared where it was translated in time (see ReadsAs).
struct TextReading {
  size_t sent = 0;
  size_t read = 0;    // character key presses
  size_t judged = 0;  // of them translated in time
  size_t wrong = 0;   // of the judged, read as another character
  int latest_ms = 0;  // the latest any press was translated
  size_t late_other = 0;  // presses not judged that read as another character (told, not judged)
  std::string first_wrong;  // "at N: read X, sent Y"
  bool Right() const { return read == sent && wrong == 0; }
  // "R of S characters read (the latest L ms late), J in time, W of them
  // wrong (first at ...); O read late as another"
  std::string Told() const;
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
  // While held the reader reads nothing, as an application busy elsewhere:
  // what the server sends waits in the connection. Let go, it reads on as
  // its lag says. Callable from any thread.
  void Hold(bool held) { held_ = held; }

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
  // The character key presses against `sent` (one UTF-8 character each).
  // A spare keycode the injector bound is bound to another character only
  // `pause_ms` after the server carried out its last key event, so only a
  // press translated within that pause is judged: a reader the machine kept
  // from reading longer may rightly see the later binding. Nothing is judged
  // by a clock in the test itself, only by the server's time stamps.
  static bool ReadInTime(const XInputEvent& key, int pause_ms);
  static TextReading ReadsAs(const std::vector<XInputEvent>& events, const std::vector<std::string>& sent,
                             int pause_ms);
  // Texts typed at once, of characters apart from each other's (`texts`,
  // one UTF-8 character each): each press translated in time is given to
  // the text it is a character of and must come in that text's order (a
  // press of no text, or out of its text's order, is wrong); with the count
  // of presses right and every press in time, each text is read whole.
  static TextReading ReadsAsEach(const std::vector<XInputEvent>& events,
                                 const std::vector<std::vector<std::string>>& texts, int pause_ms);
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
  std::atomic<bool> held_{false};
  std::thread thread_;
};

}  // namespace quorv::test
