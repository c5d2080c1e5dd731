// X11 input injection through the XTEST extension. One X connection per
// injector, opened and used on the owner's thread.
// Keys the keyboard lacks and every typed character are bound to spare
// keycodes (keycodes with no KeySym). A client translates a key event with the
// mapping it holds when it reads the event, so a keycode is never rebound
// while events that used it may be unread: each text binds its distinct
// characters to distinct keycodes in one mapping change before it is typed,
// reuses bindings it finds already made, and rebinds the least recently used
// keycodes first. The spare keycodes get their empty mapping back when the
// injector closes.
#include "platform/input_injector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <vector>

#include "platform/x11_display_linux.h"

namespace quorv::platform {
namespace {

constexpr int kWheelUpButton = 4;
constexpr int kWheelDownButton = 5;

// Characters typed between two flushes of a text. Xlib queues requests in a
// buffer of 16 KiB, flushed when the next request no longer fits; once a
// flush met the server's end, the display is marked lost and Xlib goes on
// queueing into the buffer without sending, until it answers a request that
// no longer fits with a null buffer, which libXtst writes through: about 455
// key events (36 bytes each) after the end. 64 characters are 128 key events,
// 4,608 bytes: the buffer, empty after the flush before them, never fills
// within a batch, and the look after each flush comes long before Xlib gives
// out.
constexpr size_t kCharactersPerFlush = 64;

// The KeySym that types a code point.
KeySym KeySymFor(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

class XTestInjector : public InputInjector {
 public:
  XTestInjector(Display* display, int min_keycode, int max_keycode, int per_keycode, std::vector<KeySym> map)
      : m_display(display),
        m_minKeycode(min_keycode),
        m_maxKeycode(max_keycode),
        m_perKeycode(per_keycode),
        m_map(std::move(map)) {
    for (int code = m_minKeycode; code <= m_maxKeycode; ++code) {
      const KeySym* syms = Syms(code);
      if (std::all_of(syms, syms + m_perKeycode, [](KeySym s) { return s == NoSymbol; })) {
        m_spare.push_back(static_cast<KeyCode>(code));
      }
    }
  }

  ~XTestInjector() override {
    if (!m_bound.empty() && !Lost()) {
      std::map<KeyCode, KeySym> restore;
      for (const auto& binding : m_bound) restore[binding.second] = NoSymbol;
      ApplyMapping(restore);
    }
    CloseXDisplay(m_display);
  }

  void MovePointer(int x, int y) override {
    if (Lost()) return;
    XTestFakeMotionEvent(m_display, DefaultScreen(m_display), x, y, CurrentTime);
    // A server that joins several screens with Xinerama (a nested one, for
    // instance) keeps a faked motion on the pointer's current screen; a warp
    // crosses over.
    Window root, child;
    int at_x = 0, at_y = 0, win_x, win_y;
    unsigned int mask;
    if (XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &at_x, &at_y, &win_x, &win_y, &mask) &&
        !Lost() && (at_x != x || at_y != y)) {
      XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, x, y);
    }
    if (!Lost()) XFlush(m_display);
  }

  void Button(int button, bool down) override {
    if (Lost()) return;
    XTestFakeButtonEvent(m_display, static_cast<unsigned>(button), down ? True : False, CurrentTime);
    XFlush(m_display);
  }

  void Wheel(int clicks) override {
    if (Lost()) return;
    const unsigned button = clicks > 0 ? kWheelUpButton : kWheelDownButton;
    for (int i = 0; i < std::abs(clicks); ++i) {
      XTestFakeButtonEvent(m_display, button, True, CurrentTime);
      XTestFakeButtonEvent(m_display, button, False, CurrentTime);
    }
    XFlush(m_display);
  }

  void Key(uint32_t keysym, bool down) override {
    if (Lost()) return;
    KeyCode code = BoundCode(keysym);
    if (!code) code = XKeysymToKeycode(m_display, keysym);
    if (!code) {
      std::vector<KeyCode> codes = Bind({static_cast<KeySym>(keysym)});
      if (codes.empty() || Lost()) return;
      code = codes[0];
    }
    XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime);
    XFlush(m_display);
  }

  void TypeText(const std::u32string& text) override {
    // Texts with more distinct characters than spare keycodes go in pieces,
    // each bound in one change.
    size_t start = 0;
    while (start < text.size() && !Lost()) {
      std::vector<KeySym> distinct;
      size_t end = start;
      for (; end < text.size(); ++end) {
        const KeySym sym = KeySymFor(text[end]);
        if (std::find(distinct.begin(), distinct.end(), sym) != distinct.end()) continue;
        if (distinct.size() == m_spare.size()) break;
        distinct.push_back(sym);
      }
      if (distinct.empty()) return;  // no spare keycode at all
      std::vector<KeyCode> codes = Bind(distinct);
      if (codes.size() != distinct.size() || Lost()) return;
      // Sent in batches, each flushed and followed by a look at the lost
      // mark: a batch is well under what fills Xlib's request buffer, so no
      // request is ever made through a display already marked lost (see
      // kCharactersPerFlush). A text met by the server's end stops there.
      for (size_t i = start; i < end; ++i) {
        const size_t at = std::find(distinct.begin(), distinct.end(), KeySymFor(text[i])) - distinct.begin();
        XTestFakeKeyEvent(m_display, codes[at], True, CurrentTime);
        XTestFakeKeyEvent(m_display, codes[at], False, CurrentTime);
        if ((i + 1 - start) % kCharactersPerFlush == 0 || i + 1 == end) {
          XFlush(m_display);
          if (Lost()) return;
        }
      }
      start = end;
    }
  }

  bool Lost() const override { return XDisplayLost(m_display); }

 private:
  KeySym* Syms(int code) { return &m_map[static_cast<size_t>(code - m_minKeycode) * m_perKeycode]; }

  // Spare keycode already bound to `keysym`, 0 when none.
  KeyCode BoundCode(KeySym keysym) {
    for (auto it = m_bound.begin(); it != m_bound.end(); ++it) {
      if (it->first != keysym) continue;
      m_bound.splice(m_bound.end(), m_bound, it);  // most recently used last
      return it->second;
    }
    return 0;
  }

  // Binds each of the (distinct) KeySyms to a spare keycode, reusing existing
  // bindings and taking the least recently used keycodes for the others; one
  // mapping change, then a round trip so the change is in force before any
  // key event that uses it. Answers the keycodes in order; empty when there
  // are not enough spare keycodes.
  std::vector<KeyCode> Bind(const std::vector<KeySym>& keysyms) {
    if (keysyms.size() > m_spare.size()) return {};
    std::vector<KeyCode> codes(keysyms.size(), 0);
    std::vector<KeyCode> keep;  // codes this call uses: not to be rebound by it
    for (size_t i = 0; i < keysyms.size(); ++i) {
      codes[i] = BoundCode(keysyms[i]);
      if (codes[i]) keep.push_back(codes[i]);
    }
    std::map<KeyCode, KeySym> changes;
    for (size_t i = 0; i < keysyms.size(); ++i) {
      if (codes[i]) continue;
      KeyCode code = FreeSpare();
      if (!code) {
        // Least recently used binding not needed by this call.
        for (auto it = m_bound.begin(); it != m_bound.end(); ++it) {
          if (std::find(keep.begin(), keep.end(), it->second) != keep.end()) continue;
          code = it->second;
          m_bound.erase(it);
          break;
        }
      }
      if (!code) return {};
      codes[i] = code;
      keep.push_back(code);
      changes[code] = keysyms[i];
      m_bound.emplace_back(keysyms[i], code);
    }
    if (!changes.empty()) ApplyMapping(changes);
    return codes;
  }

  KeyCode FreeSpare() {
    for (KeyCode code : m_spare) {
      bool used = false;
      for (const auto& binding : m_bound) used = used || binding.second == code;
      if (!used) return code;
    }
    return 0;
  }

  // One XChangeKeyboardMapping over the span of the changed keycodes (the
  // others in it keep their KeySyms), then XSync.
  void ApplyMapping(const std::map<KeyCode, KeySym>& changes) {
    const int first = changes.begin()->first;
    const int last = changes.rbegin()->first;
    for (const auto& change : changes) {
      KeySym* syms = Syms(change.first);
      std::fill(syms, syms + m_perKeycode, change.second);
    }
    XChangeKeyboardMapping(m_display, first, m_perKeycode, Syms(first), last - first + 1);
    XSync(m_display, False);
  }

  Display* m_display;
  int m_minKeycode;
  int m_maxKeycode;
  int m_perKeycode;
  std::vector<KeySym> m_map;                      // our copy of the server's core mapping
  std::vector<KeyCode> m_spare;                   // keycodes that had no KeySym at open
  std::list<std::pair<KeySym, KeyCode>> m_bound;  // bindings, least recently used first
};

}  // namespace

std::unique_ptr<InputInjector> OpenInputInjector(const std::string& display, std::string* error) {
  Display* dpy = OpenXDisplay(display, error);
  if (!dpy) return nullptr;
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    if (error) *error = "display has no XTEST extension";
    CloseXDisplay(dpy);
    return nullptr;
  }
  int min_keycode = 0, max_keycode = 0, per_keycode = 0;
  XDisplayKeycodes(dpy, &min_keycode, &max_keycode);
  KeySym* syms =
      XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_keycode), max_keycode - min_keycode + 1, &per_keycode);
  if (!syms || per_keycode < 1) {
    if (syms) XFree(syms);
    if (error) *error = "cannot read the keyboard mapping";
    CloseXDisplay(dpy);
    return nullptr;
  }
  std::vector<KeySym> map(syms, syms + static_cast<size_t>(max_keycode - min_keycode + 1) * per_keycode);
  XFree(syms);
  return std::make_unique<XTestInjector>(dpy, min_keycode, max_keycode, per_keycode, std::move(map));
}

}  // namespace quorv::platform
