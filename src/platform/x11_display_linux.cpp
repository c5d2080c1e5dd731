#include "platform/x11_display_linux.h"

#include <X11/extensions/Xge.h>

#include <mutex>
#include <unordered_set>

namespace quorv::platform {
namespace {

thread_local int t_lastError = 0;

int RecordXError(Display*, XErrorEvent* event) {
  t_lastError = event->error_code;
  return 0;
}

// A server that goes away must not end the process (Xlib's default): the
// connection is marked lost for its owner to drop.
std::mutex g_lostLock;
std::unordered_set<Display*> g_lost;  // under g_lostLock

int IgnoreIOError(Display*) { return 0; }
// Called on the thread that met the error, with the display's lock held:
// takes no lock of Xlib's.
void StayAfterIOError(Display* display, void*) {
  std::lock_guard<std::mutex> hold(g_lostLock);
  g_lost.insert(display);
}

// libXext keeps the list of displays that use the Generic Event extension in
// one object for the whole process. Every display's first use of any
// extension (Xinerama, MIT-SHM, RandR, XTEST) registers the display there,
// making the object when it is missing; XCloseDisplay of the last display
// registered frees the object. Neither is done under a lock, so a thread
// whose display registers while another thread closes the last display
// writes into freed memory: the heap is corrupted (a connection's thread
// ending while the next connection's thread starts capturing). One display
// registered for the life of the process keeps that object from ever being
// freed, and registering it before any other display is opened makes the
// object once, on one thread. Never closed: reachable from here.
std::mutex g_openLock;
Display* g_anchor = nullptr;  // under g_openLock

Display* Connect(const std::string& name) {
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display) XSetIOErrorExitHandler(display, StayAfterIOError, nullptr);
  return display;
}

}  // namespace

Display* OpenXDisplay(const std::string& name, std::string* error) {
  {
    std::lock_guard<std::mutex> hold(g_openLock);
    if (!g_anchor) {
      XSetErrorHandler(RecordXError);
      XSetIOErrorHandler(IgnoreIOError);
      // No display of ours before the anchor: a display that registered
      // without it could be the last one again.
      Display* anchor = Connect(name);
      if (!anchor) {
        if (error) *error = "cannot open display \"" + name + "\"";
        return nullptr;
      }
      // Registers the anchor whether or not the server has the extension.
      int event_base, error_base;
      XGEQueryExtension(anchor, &event_base, &error_base);
      g_anchor = anchor;
    }
  }
  Display* display = Connect(name);
  if (!display && error) *error = "cannot open display \"" + name + "\"";
  return display;
}

void CloseXDisplay(Display* display) {
  if (!display) return;
  auto forget = [display] {
    std::lock_guard<std::mutex> hold(g_lostLock);
    g_lost.erase(display);
  };
  // The close itself may be what meets the error (it waits for the server's
  // answers), and once closed the address may come back at once from another
  // thread's open: forgotten before and after.
  forget();
  XCloseDisplay(display);
  forget();
}

bool XDisplayLost(Display* display) {
  std::lock_guard<std::mutex> hold(g_lostLock);
  return g_lost.count(display) != 0;
}

int TakeXError() {
  const int code = t_lastError;
  t_lastError = 0;
  return code;
}

}  // namespace quorv::platform
