/*
 * Locks the core keyboard's XKB group on a short-lived connection of its own, then reads the
 * server's state back to check the lock took.
 */
#include "support/xkb_group.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quorv::test {

bool LockXkbGroup(const std::string& display, int group) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XkbStateRec state{};
  // XkbGetState's round trip makes the server carry out the queued lock first, so the locked group
  // it answers already reflects this request.
  const bool locked = XkbLockGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(group)) &&
                      XkbGetState(dpy, XkbUseCoreKbd, &state) == Success && state.locked_group == group;
  XCloseDisplay(dpy);
  return locked;
}

}  // namespace quorv::test
