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
