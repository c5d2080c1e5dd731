#include "platform/x11_display_linux.h"

#include <mutex>

namespace quorv::platform {
namespace {

thread_local int t_lastError = 0;

int RecordXError(Display*, XErrorEvent* event) {
  t_lastError = event->error_code;
  return 0;
}

}  // namespace

Display* OpenXDisplay(const std::string& name, std::string* error) {
  static std::once_flag handler_once;
  std::call_once(handler_once, [] { XSetErrorHandler(RecordXError); });
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display && error) *error = "cannot open display \"" + name + "\"";
  return display;
}

int TakeXError() {
  const int code = t_lastError;
  t_lastError = 0;
  return code;
}

}  // namespace quorv::platform
