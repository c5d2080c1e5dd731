// XRecorder: a real X client that records the input it receives, as a
// person's program would see it. It maps a window over the whole first screen
// and takes the input focus itself (no window manager runs under a test
// server), then records every key press and release with its KeySym name and
// the text it types (Xutf8LookupString), and every button press and release
// (drawing a black square where a press lands).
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
  std::string kind;    // "key press", "key release", "button press", "button release"
  std::string keysym;  // KeySym name of a key event
  std::string text;    // UTF-8 text of a key press
  int button = 0;
};

class XRecorder {
 public:
  explicit XRecorder(const std::string& display);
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
  // Waits (bounded) until `done` holds for the events; `done` runs under the
  // recorder's lock and must not call back into it.
  bool WaitUntil(const std::function<bool(const std::vector<XInputEvent>&)>& done, int timeout_ms = 10000) const;

 private:
  void Loop(std::string display);

  mutable std::mutex mutex_;  // guards events_, ready_, failed_
  mutable std::condition_variable changed_;
  std::vector<XInputEvent> events_;
  bool ready_ = false;
  bool failed_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorv::test
