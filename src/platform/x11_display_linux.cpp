#include "platform/x11_display_linux.h"

#include <mutex>

namespace quorv::platform {
namespace {

thread_local int t_lastError = 0;

int RecordXError(Display*, XErrorEvent* event) {
  t_lastError = event->error_code;
  return 0;
}

// A server that goes away must not end the process (Xlib's default): the
// connection is marked broken and every later call on it fails.
int IgnoreIOError(Display*) { return 0; }
void StayAfterIOError(Display*, void*) {}

}  // namespace

Display* OpenXDisplay(const std::string& name, std::string* error) {
  static std::once_flag handler_once;
  std::call_once(handler_once, [] {
    XSetErrorHandler(RecordXError);
    XSetIOErrorHandler(IgnoreIOError);
  });
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) {
    if (error) *error = "cannot open display \"" + name + "\"";
    return nullptr;
  }
  XSetIOErrorExitHandler(display, StayAfterIOError, nullptr);
  return display;
}

int TakeXError() {
  const int code = t_lastError;
  t_lastError = 0;
  return code;
}

}  // namespace quorv::platform
