#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorv::test {
namespace {

// libXau names the default authority file ($HOME/.Xauthority) in a buffer
// all its callers share, and Xlib reads it unlocked at every open: the tests'
// own X clients, on their threads, would race with the agent's opens in the
// same process (the agent serialises its own reads). Naming that same file
// in XAUTHORITY, once, before any thread opens a display, makes libXau
// answer the variable and write nothing. Children inherit the same name they
// would have had.
[[maybe_unused]] const bool g_authorityNamed = [] {
  const char* home = std::getenv("HOME");
  if (!std::getenv("XAUTHORITY") && home && *home) {
    ::setenv("XAUTHORITY", (std::string(home) + "/.Xauthority").c_str(), 0);
  }
  return true;
}();

}  // namespace

std::vector<std::string> XServer::Command(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& parent_display, const std::string& display,
                                          const std::vector<std::string>& prefix) {
  // Ahead of the suite's other programs on the same cores: a server that a
  // busy machine holds back delivers a typed text's key events later than
  // the desktop this one stands for would, and its readers then meet
  // mapping changes meant for later pieces. (Without root it runs as is.)
  std::vector<std::string> argv{"nice", "-n", "-10"};
  argv.insert(argv.end(), prefix.begin(), prefix.end());
  // A nested server finds its parent through $DISPLAY.
  if (!parent_display.empty()) argv.insert(argv.end(), {"env", "DISPLAY=" + parent_display});
  argv.push_back(program);
  if (!display.empty()) argv.push_back(display);
  // The server writes its display number to our pipe once it listens.
  argv.insert(argv.end(), {"-displayfd", "1", "-nolisten", "tcp", "-noreset"});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

XServer::XServer(const std::vector<std::string>& args, const std::string& program, const std::string& parent_display,
                 const std::string& display, const std::vector<std::string>& prefix)
    : child_(Command(program, args, parent_display, display, prefix)) {
  if (!child_.running()) return;
  const std::string number = child_.read_line();
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return;
  display_ = ":" + number;
}

bool QueryPointer(const std::string& display, int& x, int& y, unsigned* modifiers) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  Window root, child;
  int win_x, win_y;
  unsigned int mask;
  const bool ok = XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &win_x, &win_y, &mask);
  if (modifiers) *modifiers = mask;
  XCloseDisplay(dpy);
  return ok;
}

std::vector<std::string> KeyboardMapping(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return {};
  int min = 0, max = 0, per_keycode = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per_keycode);
  std::vector<std::string> lines;
  for (int code = min; syms && code <= max; ++code) {
    const KeySym* at = syms + static_cast<size_t>(code - min) * per_keycode;
    int n = per_keycode;
    while (n > 0 && at[n - 1] == NoSymbol) --n;
    char line[32];
    std::snprintf(line, sizeof line, "keycode %3d =", code);
    lines.emplace_back(line);
    for (int i = 0; i < n; ++i) {
      // Unicode KeySyms by their number: Xlib would allocate their names and
      // never free them.
      char name[16];
      const char* known = at[i] == NoSymbol                    ? "NoSymbol"
                          : (at[i] & 0xFF000000) == 0x01000000 ? nullptr
                                                               : XKeysymToString(at[i]);
      if (!known) std::snprintf(name, sizeof name, "0x%08lx", at[i]);
      lines.back() += std::string(" ") + (known ? known : name);
    }
  }
  if (syms) XFree(syms);
  XCloseDisplay(dpy);
  return lines;
}

bool Screenshot(const std::string& display, const std::string& png_path) {
  if (!have_program("ffmpeg")) return false;
  return run_program({"ffmpeg", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-i", display, "-frames:v", "1",
                      "-y", png_path}) == "";
}

bool DrawOnRoot(const std::string& display, int left, int top, int width, int height, const std::string& argb) {
  if (argb.size() != static_cast<size_t>(width) * height * 4) return false;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const int screen = DefaultScreen(dpy);
  bool ok = false;
  Visual* visual = DefaultVisual(dpy, screen);
  if (DefaultDepth(dpy, screen) >= 24 && visual->red_mask == 0xFF0000 && visual->blue_mask == 0xFF) {
    // 32-bit pixels 0x00RRGGBB in host order, as the server's own.
    char* data = static_cast<char*>(std::malloc(argb.size()));
    for (size_t i = 0; i < argb.size(); i += 4) {
      const uint32_t pixel = (static_cast<uint8_t>(argb[i + 1]) << 16) | (static_cast<uint8_t>(argb[i + 2]) << 8) |
                             static_cast<uint8_t>(argb[i + 3]);
      std::memcpy(data + i, &pixel, 4);
    }
    XImage* image = XCreateImage(dpy, visual, static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap, 0, data,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    if (image) {
      GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
      XPutImage(dpy, DefaultRootWindow(dpy), gc, image, 0, 0, left, top, static_cast<unsigned>(width),
                static_cast<unsigned>(height));
      XSync(dpy, False);
      XFreeGC(dpy, gc);
      XDestroyImage(image);  // frees data
      ok = true;
    } else {
      std::free(data);
    }
  }
  XCloseDisplay(dpy);
  return ok;
}

std::string MappingChanges(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  std::string out;
  for (const std::string& line : from) {
    if (std::find(to.begin(), to.end(), line) == to.end()) out += "- " + line + "\n";
  }
  for (const std::string& line : to) {
    if (std::find(from.begin(), from.end(), line) == from.end()) out += "+ " + line + "\n";
  }
  return out;
}

XKeycodeMapper::XKeycodeMapper(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XKeycodeMapper::~XKeycodeMapper() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool XKeycodeMapper::Map(int code, const std::string& keysym_name) {
  Display* dpy = static_cast<Display*>(display_);
  if (!dpy) return false;
  KeySym keysym = NoSymbol;
  if (!keysym_name.empty() && (keysym = XStringToKeysym(keysym_name.c_str())) == NoSymbol) return false;
  XChangeKeyboardMapping(dpy, code, 1, &keysym, 1);
  XSync(dpy, False);
  return true;
}

bool KeymapHas(const std::string& display, const std::string& keysym_name) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  const KeySym keysym = XStringToKeysym(keysym_name.c_str());
  const bool has = keysym != NoSymbol && XKeysymToKeycode(dpy, keysym) != 0;
  XCloseDisplay(dpy);
  return has;
}

}  // namespace quorv::test
