#include "support/x_recorder.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <ctime>
#include <cstdio>
#include <deque>

namespace quorv::test {

XRecorder::XRecorder(const std::string& display, int lag_ms)
    : lag_ms_(lag_ms), thread_(&XRecorder::Loop, this, display) {}

XRecorder::~XRecorder() {
  stop_ = true;
  thread_.join();
}

namespace {

// The KeySym the server's current core mapping gives the key, by the Shift
// state of the event (a round trip, bypassing Xlib's cached keymap).
KeySym ServerKeySym(Display* dpy, const XKeyEvent& key) {
  int per_keycode = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(key.keycode), 1, &per_keycode);
  if (!syms) return NoSymbol;
  KeySym keysym = per_keycode > 0 ? syms[0] : NoSymbol;
  if ((key.state & ShiftMask) && per_keycode > 1 && syms[1] != NoSymbol) keysym = syms[1];
  XFree(syms);
  return keysym;
}

// The server's time stamps are CLOCK_MONOTONIC in ms, cut to 32 bits.
uint32_t ServerNowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace

void XRecorder::Loop(std::string display_name) {
  // This reader stands for an application on an idle desktop: ahead of the
  // suite's other tests on the same cores, so it lags no more than it says.
  // (Without root it runs as is.)
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -10);
  Display* dpy = XOpenDisplay(display_name.c_str());
  if (!dpy) {
    std::lock_guard<std::mutex> hold(mutex_);
    failed_ = true;
    changed_.notify_all();
    return;
  }
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attributes{};
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  attributes.background_pixel = WhitePixel(dpy, screen);
  Window window =
      XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWBackPixel, &attributes);
  // UTF-8 text of key presses through a local input method.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  XIM im = XOpenIM(dpy, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window, XNFocusWindow,
                          window, nullptr)
              : nullptr;
  // Xlib takes up the keyboard extension (its keymap, and the server's
  // mapping notifications) at its first key lookup; an application's toolkit
  // does so as it starts, and so does the recorder, before any key comes.
  XKeysymToKeycode(dpy, XK_space);
  // Each button press leaves a mark where it landed, for screenshots.
  GC gc = XCreateGC(dpy, window, 0, nullptr);
  XSetForeground(dpy, gc, BlackPixel(dpy, screen));
  XMapWindow(dpy, window);
  XFlush(dpy);

  // When each event in Xlib's queue came in, oldest first (a lagging read).
  std::deque<std::chrono::steady_clock::time_point> arrivals;
  while (!stop_) {
    if (held_) {
      ::poll(nullptr, 0, 1);
      continue;
    }
    int wait_ms = 20;
    if (lag_ms_ > 0) {
      // Everything the connection holds into the queue, with no round trip
      // (one per event would make the reader lag more than it says): Xlib
      // reads the connection only when its queue is empty, an application's
      // toolkit reads it whole.
      const size_t queued = static_cast<size_t>(XEventsQueued(dpy, QueuedAfterReading));
      const auto now = std::chrono::steady_clock::now();
      arrivals.resize(std::min(arrivals.size(), queued));
      while (arrivals.size() < queued) arrivals.push_back(now);
      if (!arrivals.empty()) {
        const auto due = arrivals.front() + std::chrono::milliseconds(lag_ms_);
        wait_ms = due > now ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()) : 0;
      }
    } else if (XPending(dpy)) {
      wait_ms = 0;
    }
    if (wait_ms > 0) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, wait_ms);
      continue;
    }
    XEvent event;
    XNextEvent(dpy, &event);
    if (!arrivals.empty()) arrivals.pop_front();
    XInputEvent recorded;
    switch (event.type) {
      case MapNotify: {
        XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
        XSync(dpy, False);
        std::lock_guard<std::mutex> hold(mutex_);
        ready_ = true;
        changed_.notify_all();
        continue;
      }
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        recorded.kind = "mapping notify";
        break;
      case KeyPress:
      case KeyRelease: {
        char text[64] = {};
        KeySym keysym = NoSymbol;
        int n = 0;
        if (ic && event.type == KeyPress) {
          Status status;
          n = Xutf8LookupString(ic, &event.xkey, text, sizeof text - 1, &keysym, &status);
          if (status != XLookupChars && status != XLookupBoth) n = 0;
          if (status != XLookupKeySym && status != XLookupBoth) keysym = XLookupKeysym(&event.xkey, 0);
        } else {
          n = XLookupString(&event.xkey, text, sizeof text - 1, &keysym, nullptr);
        }
        // Xlib refreshes its copy of the keymap piecemeal after a mapping
        // change; when the change and the key that uses it arrive together,
        // its copy can still lack the new binding (seen under a busy X
        // server). The server's own mapping names the key then: a binding
        // made for a key stays while the test runs.
        if (keysym == NoSymbol) keysym = ServerKeySym(dpy, event.xkey);
        recorded.kind = event.type == KeyPress ? "key press" : "key release";
        recorded.modifier = IsModifierKey(keysym);
        // Xlib allocates (and never frees) the names of Unicode KeySyms.
        if ((keysym & 0xFF000000) == 0x01000000) {
          char name[16];
          std::snprintf(name, sizeof name, "U%04lX", keysym & 0xFFFFFF);
          recorded.keysym = name;
        } else {
          const char* name = XKeysymToString(keysym);
          recorded.keysym = name ? name : "";
        }
        if (event.type == KeyPress && n > 0) recorded.text.assign(text, static_cast<size_t>(n));
        // Taken after the lookup, which fetched any mapping it used.
        recorded.late_ms = static_cast<int32_t>(ServerNowMs() - static_cast<uint32_t>(event.xkey.time));
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        recorded.kind = event.type == ButtonPress ? "button press" : "button release";
        recorded.button = static_cast<int>(event.xbutton.button);
        if (event.type == ButtonPress) {
          XFillRectangle(dpy, window, gc, event.xbutton.x - 6, event.xbutton.y - 6, 13, 13);
          XFlush(dpy);
        }
        break;
      default:
        continue;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(recorded);
    changed_.notify_all();
  }
  XFreeGC(dpy, gc);
  if (ic) XDestroyIC(ic);
  if (im) XCloseIM(im);
  XCloseDisplay(dpy);
}

bool XRecorder::WaitReady(int timeout_ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return ready_ || failed_; });
  return ready_;
}

std::vector<XInputEvent> XRecorder::Events() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

std::string XRecorder::TypedOf(const std::vector<XInputEvent>& events) {
  std::string typed;
  for (const XInputEvent& e : events) typed += e.text;
  return typed;
}

size_t XRecorder::PressesOf(const std::vector<XInputEvent>& events) {
  return std::count_if(events.begin(), events.end(), [](const XInputEvent& e) { return e.kind == "key press"; });
}

std::vector<std::string> XRecorder::CharactersOf(const std::vector<XInputEvent>& events) {
  std::vector<std::string> read;
  for (const XInputEvent& e : events) {
    if (e.kind == "key press" && !e.modifier) read.push_back(e.text);
  }
  return read;
}

std::string TextReading::Told() const {
  std::string told = std::to_string(read) + " of " + std::to_string(sent) + " characters read (the latest " +
                     std::to_string(latest_ms) + " ms late), " +
                     std::to_string(judged) + " in time, " + std::to_string(wrong) + " of them wrong";
  if (wrong) told += " (first " + first_wrong + ")";
  if (late_other) told += "; " + std::to_string(late_other) + " read late as another";
  return told;
}

bool XRecorder::ReadInTime(const XInputEvent& key, int pause_ms) {
  // Both time stamps are cut to whole ms: a press read that close to the
  // pause's end is not judged.
  constexpr int kStampSlackMs = 2;
  return key.late_ms <= pause_ms - kStampSlackMs;
}

TextReading XRecorder::ReadsAs(const std::vector<XInputEvent>& events, const std::vector<std::string>& sent,
                               int pause_ms) {
  TextReading reading;
  reading.sent = sent.size();
  for (const XInputEvent& e : events) {
    if (e.kind != "key press" || e.modifier) continue;
    const size_t at = reading.read++;
    reading.latest_ms = std::max(reading.latest_ms, e.late_ms);
    const bool as_sent = at < sent.size() && e.text == sent[at];
    if (!ReadInTime(e, pause_ms)) {
      reading.late_other += as_sent ? 0 : 1;
      continue;
    }
    ++reading.judged;
    if (as_sent) continue;
    if (reading.wrong++ == 0) {
      reading.first_wrong = "at " + std::to_string(at) + ": read \"" + e.text + "\" " + std::to_string(e.late_ms) +
                            " ms late, sent \"" + (at < sent.size() ? sent[at] : std::string()) + "\"";
    }
  }
  return reading;
}

TextReading XRecorder::ReadsAsEach(const std::vector<XInputEvent>& events,
                                   const std::vector<std::vector<std::string>>& texts, int pause_ms) {
  TextReading reading;
  std::vector<size_t> next(texts.size(), 0);  // where each text's next character is looked for
  for (const std::vector<std::string>& text : texts) reading.sent += text.size();
  for (const XInputEvent& e : events) {
    if (e.kind != "key press" || e.modifier) continue;
    const size_t at = reading.read++;
    reading.latest_ms = std::max(reading.latest_ms, e.late_ms);
    if (!ReadInTime(e, pause_ms)) continue;
    ++reading.judged;
    bool in_order = false;
    for (size_t t = 0; t < texts.size() && !in_order; ++t) {
      const auto found = std::find(texts[t].begin() + static_cast<std::ptrdiff_t>(next[t]), texts[t].end(), e.text);
      if (found == texts[t].end()) continue;
      next[t] = static_cast<size_t>(found - texts[t].begin()) + 1;
      in_order = true;
    }
    if (!in_order && reading.wrong++ == 0) {
      reading.first_wrong = "at " + std::to_string(at) + ": read \"" + e.text + "\" " + std::to_string(e.late_ms) +
                            " ms late, of no text or out of its text's order";
    }
  }
  return reading;
}

int XRecorder::MappingNotifiesOf(const std::vector<XInputEvent>& events) {
  int n = 0;
  for (const XInputEvent& e : events) n += e.kind == "mapping notify" ? 1 : 0;
  return n;
}

std::vector<std::string> XRecorder::ButtonsOf(const std::vector<XInputEvent>& events) {
  std::vector<std::string> out;
  for (const XInputEvent& e : events) {
    if (e.kind == "button press") out.push_back("press " + std::to_string(e.button));
    if (e.kind == "button release") out.push_back("release " + std::to_string(e.button));
  }
  return out;
}

bool XRecorder::WaitUntil(const std::function<bool(const std::vector<XInputEvent>&)>& done, int timeout_ms) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return done(events_); });
}

}  // namespace quorv::test
