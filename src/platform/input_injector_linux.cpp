// X11 input injection over XCB with the XTEST extension. One X connection
// per injector, opened and used on the owner's thread.
//
// A text is typed so that applications read it as sent. An application
// translates a key event with the keyboard mapping it holds when it reads the
// event, so a character the layout in force gives (read with xkbcommon) is
// typed with its own key and the modifier keys its level needs (Shift, the
// third level's key), with no mapping change; the lock modifiers in force
// (Caps Lock) are taken into account, and modifier keys held when a turn
// starts (an earlier key message's Shift) are let go for the turn and pressed
// again after it, so the keyboard is left as it was.
// Only characters the layout lacks, and keys the keyboard lacks, are bound to
// spare keycodes (keycodes with no KeySym in the mapping as it is when they
// are bound, read again after the pause so that a keycode another client
// mapped meanwhile is not taken), by mapping changes that touch only the
// keycodes they bind. That read and the change are one step for the other
// clients: the server is grabbed for those two requests (ServerGrab), so no
// other client's mapping lands between them and is overwritten. A spare
// keycode is bound to another character only kRebindPause after the server
// carried out its last key event: an application that reads each event
// within that pause has translated it before the keycode means something
// else. A keycode a key message holds down is not rebound until it is
// released.
// The injectors of one display share the spare keycodes (SpareKeycodes) and
// take turns on them: a text goes in turns of one piece (as many characters
// the layout lacks as there are spare keycodes free) or kTurnKeyEvents key
// events, each ended by a round trip, so the server has carried out its events
// before another text's turn reads the mapping and layout again. Between
// turns a text looks whether it should end (SetEnd).
// The spare keycodes get their empty mapping back when the last injector of
// the display closes, unless another client has mapped them since.
#include <X11/keysym.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/input_injector.h"
#include "platform/spare_keycodes.h"
#include "platform/x_connection_linux.h"

namespace quorv::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kWheelUpButton = 4;
constexpr uint8_t kWheelDownButton = 5;
constexpr xcb_keysym_t kNoSymbol = 0;

// Modifier bits, the same for the core protocol and xkbcommon's real
// modifiers; rows of the core modifier map in that order.
constexpr uint8_t kShiftMask = 1 << 0;
constexpr int kLockRow = 1;
constexpr int kModifierRows = 8;

// The KeySym that types a code point.
xcb_keysym_t KeySymFor(char32_t c) {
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

bool IsLockKey(xcb_keysym_t sym) {
  return sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock || sym == XK_Scroll_Lock;
}

// The server's core keyboard mapping, as read at one moment.
struct CoreMap {
  uint8_t min = 0;
  uint8_t max = 0;
  int per = 0;  // KeySyms per keycode
  std::vector<xcb_keysym_t> syms;

  const xcb_keysym_t* Of(uint8_t code) const { return &syms[static_cast<size_t>(code - min) * per]; }
  // Whether `code` still types `sym` alone, as a binding left it: an XKB
  // server answers a binding's columns back in its own shape (the first
  // four, the others empty).
  bool Holds(uint8_t code, xcb_keysym_t sym) const {
    return code >= min && code <= max && Of(code)[0] == sym &&
           std::all_of(Of(code), Of(code) + per, [&](xcb_keysym_t s) { return s == sym || s == kNoSymbol; });
  }
  bool Spare(uint8_t code) const {
    return code >= min && code <= max &&
           std::all_of(Of(code), Of(code) + per, [](xcb_keysym_t s) { return s == kNoSymbol; });
  }
  // The keycode whose columns give `sym`, column by column as Xlib looks; 0
  // when none does.
  uint8_t Find(xcb_keysym_t sym) const {
    for (int column = 0; column < per; ++column) {
      for (int code = min; code <= max; ++code) {
        if (Of(static_cast<uint8_t>(code))[column] == sym) return static_cast<uint8_t>(code);
      }
    }
    return 0;
  }
};

// A key of the layout and the modifiers to hold for it.
struct Stroke {
  uint8_t code = 0;
  uint8_t mods = 0;
};

struct ContextDeleter {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapDeleter {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct StateDeleter {
  void operator()(xkb_state* state) const { xkb_state_unref(state); }
};

// The keyboard as a text finds it: which key types each character of the
// layout in force, the modifier keys to type them with, and the modifier keys
// held down.
struct Keyboard {
  std::unordered_map<xcb_keysym_t, Stroke> by_sym;
  std::unordered_map<char32_t, Stroke> by_char;
  uint8_t shift_key = 0;
  uint8_t level3_key = 0;
  uint8_t level3_mask = 0;
  std::vector<uint8_t> held;

  const Stroke* Find(char32_t c) const {
    auto sym = by_sym.find(KeySymFor(c));
    if (sym != by_sym.end()) return &sym->second;
    if (c < 0x20) return nullptr;
    auto character = by_char.find(c);
    return character == by_char.end() ? nullptr : &character->second;
  }
};

// How many key events it takes to go from holding the modifiers `from` to
// holding `to`.
int ModifierEvents(const Keyboard& keyboard, uint8_t from, uint8_t to) {
  int events = 0;
  for (auto [mask, key] : {std::pair<uint8_t, uint8_t>{kShiftMask, keyboard.shift_key},
                           std::pair<uint8_t, uint8_t>{keyboard.level3_mask, keyboard.level3_key}}) {
    if (key && mask && (from & mask) != (to & mask)) ++events;
  }
  return events;
}

// The server held for this connection alone (GrabServer): no other client's
// request is carried out from the grab to its end, so what a read within it
// finds of the mapping is still so when a change sent within it is carried
// out. Held for such a read and change only, never across a wait on anything
// but the server's reply (each bounded by a Wait); the ungrab goes out at the
// end on every path, and the server lets go by itself of a connection that
// ends.
class ServerGrab {
 public:
  explicit ServerGrab(XConnection& x) : m_x(x) { xcb_grab_server(m_x.get()); }
  ~ServerGrab() {
    xcb_ungrab_server(m_x.get());
    xcb_flush(m_x.get());
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  XConnection& m_x;
};

class XTestInjector : public InputInjector {
 public:
  XTestInjector(std::unique_ptr<XConnection> connection, std::unique_ptr<xkb_context, ContextDeleter> context,
                int32_t device, std::shared_ptr<SpareKeycodes> set)
      : m_x(std::move(connection)), m_context(std::move(context)), m_device(device), m_set(std::move(set)) {}

  // The last injector of the display gives the set's keycodes back, in a turn
  // of its own so that no text binds meanwhile, after their pause: those
  // another client has not mapped over by then, read in the same grab as the
  // change.
  ~XTestInjector() override {
    SpareKeycodes::Turn turn(*m_set, this, nullptr);
    for (auto it = m_set->held.begin(); it != m_set->held.end();) {
      it = it->second == this ? m_set->held.erase(it) : std::next(it);
    }
    if (!m_set->Leave()) return;
    if (!m_set->bound.empty() && !Lost()) {
      std::map<uint8_t, xcb_keysym_t> restore;
      for (const auto& binding : m_set->bound) restore[binding.code] = kNoSymbol;
      WaitForPause(restore);
      std::vector<xcb_void_cookie_t> sent;
      {
        ServerGrab grab(*m_x);
        CoreMap map;
        if (ReadMap(map)) {
          restore.clear();
          for (const auto& binding : m_set->bound) restore[binding.code] = kNoSymbol;
          sent = SendMapping(restore, map);
        }
      }
      AwaitMapping(sent);
    }
    m_set->Forget();
  }

  void MovePointer(int x, int y) override {
    if (Lost()) return;
    xcb_connection_t* c = m_x->get();
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_x->root(), static_cast<int16_t>(x),
                        static_cast<int16_t>(y), XCB_NONE);
    // A server that joins several screens with Xinerama (a nested one, for
    // instance) keeps a faked motion on the pointer's current screen; a warp
    // crosses over.
    XReply<xcb_query_pointer_reply_t> at;
    {
      XConnection::Wait wait(*m_x);
      at.reset(xcb_query_pointer_reply(c, xcb_query_pointer(c, m_x->root()), nullptr));
    }
    if (at && (at->root_x != x || at->root_y != y)) {
      xcb_warp_pointer(c, XCB_NONE, m_x->root(), 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    }
    xcb_flush(c);
  }

  void Button(int button, bool down) override {
    if (Lost()) return;
    Fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(button));
    xcb_flush(m_x->get());
  }

  void Wheel(int clicks) override {
    if (Lost()) return;
    const uint8_t button = clicks > 0 ? kWheelUpButton : kWheelDownButton;
    for (int i = 0; i < std::abs(clicks); ++i) {
      Fake(XCB_BUTTON_PRESS, button);
      Fake(XCB_BUTTON_RELEASE, button);
    }
    xcb_flush(m_x->get());
  }

  // A turn of its own: a key message's events do not land inside another
  // text's turn (between its Shift and its character).
  void Key(uint32_t keysym, bool down) override {
    if (Lost()) return;
    SpareKeycodes::Turn turn(*m_set, this, m_ended);
    if (!turn) return;
    CoreMap map;
    if (!ReadMap(map)) return;
    uint8_t code = BoundCode(keysym);
    if (!code) code = map.Find(keysym);
    if (!code) {
      std::vector<uint8_t> codes = Bind({keysym}, map);
      if (codes.empty()) return;
      code = codes[0];
    }
    Fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code);
    xcb_flush(m_x->get());
    if (m_set->IsBound(code)) {
      if (down) {
        m_set->held[code] = this;
      } else {
        auto held = m_set->held.find(code);
        if (held != m_set->held.end() && held->second == this) m_set->held.erase(held);
      }
      Used({code});
    }
  }

  void TypeText(const std::u32string& text) override {
    m_skipped = 0;
    if (text.empty() || Lost()) return;
    size_t start = 0;
    while (start < text.size() && !Ended()) {
      bool wait = false;
      start = TypeTurn(text, start, wait);
      // Outside the turn, so that the text holding the keycodes can go on.
      if (wait) m_set->AwaitChange();
    }
  }

  size_t Skipped() const override { return m_skipped; }

  void SetEnd(std::function<bool()> ended) override { m_ended = std::move(ended); }

  bool Lost() const override { return m_away || m_x->Lost(); }

 private:
  using Binding = SpareKeycodes::Binding;
  // How long a spare keycode keeps its character after its last key event.
  static constexpr Clock::duration kRebindPause = std::chrono::milliseconds(kRebindPauseMs);
  // Where a text goes on after a turn that ends it.
  static constexpr size_t kTextEnds = SIZE_MAX;

  // Whether the text should end: the connection met the server's end (what
  // the socket already showed; no read), or the owner's check says so.
  bool Ended() const { return xcb_connection_has_error(m_x->get()) != 0 || m_away || (m_ended && m_ended()); }

  // One turn of `text` from `start`: answers where the text goes on
  // (kTextEnds when it ends), and sets `wait` when every spare keycode it may
  // bind is held down by another injector's key message.
  size_t TypeTurn(const std::u32string& text, size_t start, bool& wait) {
    SpareKeycodes::Turn turn(*m_set, this, m_ended);
    CoreMap map;
    if (!turn || !ReadMap(map)) return kTextEnds;
    const Keyboard* keyboard = ReadKeyboard(map, turn.HandedOver());
    if (!keyboard) return kTextEnds;
    // The keycodes this turn may bind: those with no KeySym and the set's
    // bindings, but none a key message holds down.
    size_t room = 0;
    bool held_by_others = false;
    for (int code = map.min; code <= map.max; ++code) {
      const uint8_t key = static_cast<uint8_t>(code);
      if (!map.Spare(key) && !m_set->IsBound(key)) continue;
      auto held = m_set->held.find(key);
      if (held == m_set->held.end()) {
        ++room;
      } else if (held->second != this) {
        held_by_others = true;
      }
    }
    // The piece: as far as the characters the layout lacks fit that room and
    // the key events a turn.
    const int budget = kTurnKeyEvents - 2 * static_cast<int>(keyboard->held.size());
    std::vector<xcb_keysym_t> lacking;
    size_t end = start;
    int events = 0;
    uint8_t mods = 0;
    for (; end < text.size(); ++end) {
      const Stroke* own = keyboard->Find(text[end]);
      const uint8_t want = own ? own->mods : 0;
      const int cost = ModifierEvents(*keyboard, mods, want) + 2;
      if (events + cost + ModifierEvents(*keyboard, want, 0) > budget) break;
      if (!own) {
        const xcb_keysym_t sym = KeySymFor(text[end]);
        if (std::find(lacking.begin(), lacking.end(), sym) == lacking.end()) {
          if (lacking.size() == room) break;
          lacking.push_back(sym);
        }
      }
      events += cost;
      mods = want;
    }
    if (end == start) {
      if (held_by_others) {
        wait = true;
        return start;
      }
      ++m_skipped;  // no spare keycode at all, or all held down by this injector
      return start + 1;
    }
    const std::vector<uint8_t> codes = Bind(lacking, map);
    if (codes.size() != lacking.size()) {
      wait = true;  // a keycode went to another client meanwhile: the next turn reads the mapping again
      return start;
    }
    for (uint8_t code : keyboard->held) Fake(XCB_KEY_RELEASE, code);
    uint8_t holding = 0;  // the modifiers this turn holds down
    for (size_t i = start; i < end; ++i) {
      Stroke stroke;
      if (const Stroke* own = keyboard->Find(text[i])) {
        stroke = *own;
      } else {
        stroke.code = codes[std::find(lacking.begin(), lacking.end(), KeySymFor(text[i])) - lacking.begin()];
      }
      Hold(*keyboard, holding, stroke.mods);
      Fake(XCB_KEY_PRESS, stroke.code);
      Fake(XCB_KEY_RELEASE, stroke.code);
    }
    Hold(*keyboard, holding, 0);
    for (uint8_t code : keyboard->held) Fake(XCB_KEY_PRESS, code);
    xcb_flush(m_x->get());
    EndTurn(codes);
    return end;
  }

  void Fake(uint8_t type, uint8_t detail) {
    xcb_test_fake_input(m_x->get(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, XCB_NONE);
  }

  // The mapping as it is now; bindings another client has mapped over since
  // are forgotten (theirs now, not to be given back).
  bool ReadMap(CoreMap& map) {
    xcb_connection_t* c = m_x->get();
    const xcb_setup_t* setup = m_x->setup();
    map.min = setup->min_keycode;
    map.max = setup->max_keycode;
    XReply<xcb_get_keyboard_mapping_reply_t> reply;
    {
      XConnection::Wait wait(*m_x);
      reply.reset(xcb_get_keyboard_mapping_reply(
          c, xcb_get_keyboard_mapping(c, map.min, static_cast<uint8_t>(map.max - map.min + 1)), nullptr));
    }
    if (!reply || reply->keysyms_per_keycode < 1) return false;
    map.per = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const size_t count = static_cast<size_t>(map.max - map.min + 1) * map.per;
    if (static_cast<size_t>(xcb_get_keyboard_mapping_keysyms_length(reply.get())) < count) return false;
    map.syms.assign(syms, syms + count);
    m_set->bound.remove_if([&](const Binding& binding) {
      if (map.Holds(binding.code, binding.sym)) return false;
      m_set->held.erase(binding.code);
      return true;
    });
    return true;
  }

  // A reply shorter than its own counts say is a server not to be read
  // further: the display is away for this injector.
  bool Away() {
    m_away = true;
    return false;
  }

  // The modifier keys (and those held down) as they are now.
  bool ReadModifiers(const CoreMap& map, Keyboard& keyboard, std::vector<uint8_t>& rows) {
    xcb_connection_t* c = m_x->get();
    XReply<xcb_get_modifier_mapping_reply_t> modifiers;
    XReply<xcb_query_keymap_reply_t> down;
    {
      XConnection::Wait wait(*m_x);
      const xcb_get_modifier_mapping_cookie_t modifiers_cookie = xcb_get_modifier_mapping(c);
      const xcb_query_keymap_cookie_t down_cookie = xcb_query_keymap(c);
      modifiers.reset(xcb_get_modifier_mapping_reply(c, modifiers_cookie, nullptr));
      down.reset(xcb_query_keymap_reply(c, down_cookie, nullptr));
    }
    if (!modifiers || !down) return false;
    const int per_row = modifiers->keycodes_per_modifier;
    // The keycodes follow the reply's 32-byte head, in the length the reply
    // itself has (libxcb's keycodes_length is the count again, not a check).
    if (static_cast<size_t>(modifiers->length) * 4 < static_cast<size_t>(per_row) * kModifierRows) return Away();
    if (down->length < 2) return Away();  // the 32 bytes of key bits are not all there
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
    rows.assign(codes, codes + per_row * kModifierRows);
    for (int row = 0; row < kModifierRows; ++row) {
      for (int i = 0; i < per_row; ++i) {
        const uint8_t code = codes[row * per_row + i];
        if (!code || code < map.min || code > map.max) continue;
        const xcb_keysym_t sym = map.Of(code)[0];
        if (row == 0 && !keyboard.shift_key) keyboard.shift_key = code;
        if (sym == XK_ISO_Level3_Shift && !keyboard.level3_key) {
          keyboard.level3_key = code;
          keyboard.level3_mask = static_cast<uint8_t>(1 << row);
        }
        const bool pressed = down->keys[code / 8] & (1 << (code % 8));
        if (pressed && row != kLockRow && !IsLockKey(sym) &&
            std::find(keyboard.held.begin(), keyboard.held.end(), code) == keyboard.held.end()) {
          keyboard.held.push_back(code);
        }
      }
    }
    return true;
  }

  // The keyboard as this turn finds it; null when it cannot be read. The
  // layout is read again when another injector had a turn since, or the
  // modifier keys or the mapping of a key outside the set changed (the set's
  // own rebinding, piece after piece, leaves the layout's keys as they were,
  // and reading the whole keymap again at each piece would load the server
  // that the applications reading the text share).
  const Keyboard* ReadKeyboard(const CoreMap& map, bool handed_over) {
    Keyboard keyboard;
    std::vector<uint8_t> rows;
    if (!ReadModifiers(map, keyboard, rows)) return nullptr;
    std::vector<xcb_keysym_t> layout_syms = map.syms;
    for (const Binding& binding : m_set->bound) {
      std::fill_n(layout_syms.begin() + static_cast<ptrdiff_t>(binding.code - map.min) * map.per, map.per, kNoSymbol);
    }
    if (!handed_over && m_keyboardKnown && rows == m_keyboardRows && layout_syms == m_keyboardSyms) {
      m_keyboard.held = keyboard.held;
      return &m_keyboard;
    }
    ReadLayout(map, keyboard);
    m_keyboard = std::move(keyboard);
    m_keyboardRows = std::move(rows);
    m_keyboardSyms = std::move(layout_syms);
    m_keyboardKnown = true;
    return &m_keyboard;
  }

  // The layout's keys for each character. Without XKB, or on a server of
  // another user (whose keymap replies libxkbcommon-x11 would trust), every
  // character goes on a spare keycode.
  void ReadLayout(const CoreMap& map, Keyboard& keyboard) {
    if (m_device < 0 || !m_x->OwnAccount()) return;
    xcb_connection_t* c = m_x->get();
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap;
    std::unique_ptr<xkb_state, StateDeleter> now;
    {
      XConnection::Wait wait(*m_x);
      keymap.reset(xkb_x11_keymap_new_from_device(m_context.get(), c, m_device, XKB_KEYMAP_COMPILE_NO_FLAGS));
      if (keymap) now.reset(xkb_x11_state_new_from_device(keymap.get(), c, m_device));
    }
    if (!keymap || !now) return;
    const xkb_mod_mask_t locked = xkb_state_serialize_mods(now.get(), XKB_STATE_MODS_LOCKED);
    const xkb_layout_index_t layout = xkb_state_serialize_layout(now.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    // The fewest modifiers first: a character is typed with the first
    // combination that gives it.
    std::vector<uint8_t> combinations{0};
    if (keyboard.shift_key) combinations.push_back(kShiftMask);
    if (keyboard.level3_key) combinations.push_back(keyboard.level3_mask);
    if (keyboard.shift_key && keyboard.level3_key) combinations.push_back(kShiftMask | keyboard.level3_mask);
    std::unique_ptr<xkb_state, StateDeleter> state(xkb_state_new(keymap.get()));
    if (!state) return;
    for (uint8_t mods : combinations) {
      xkb_state_update_mask(state.get(), mods, 0, locked, 0, 0, layout);
      for (int code = map.min; code <= map.max; ++code) {
        // Keys of the set's bindings, whoever made them, are typed as spare
        // keys: their character may change at any other injector's turn.
        if (m_set->IsBound(static_cast<uint8_t>(code))) continue;
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), static_cast<xkb_keycode_t>(code));
        if (sym == XKB_KEY_NoSymbol) continue;
        const Stroke stroke{static_cast<uint8_t>(code), mods};
        keyboard.by_sym.emplace(sym, stroke);
        const uint32_t character = xkb_state_key_get_utf32(state.get(), static_cast<xkb_keycode_t>(code));
        if (character >= 0x20) keyboard.by_char.emplace(character, stroke);
      }
    }
  }

  // Presses and releases the modifier keys so that `want` is held.
  void Hold(const Keyboard& keyboard, uint8_t& holding, uint8_t want) {
    for (auto [mask, key] : {std::pair<uint8_t, uint8_t>{kShiftMask, keyboard.shift_key},
                             std::pair<uint8_t, uint8_t>{keyboard.level3_mask, keyboard.level3_key}}) {
      if (!key || !mask) continue;
      if ((want & mask) && !(holding & mask)) Fake(XCB_KEY_PRESS, key);
      if (!(want & mask) && (holding & mask)) Fake(XCB_KEY_RELEASE, key);
    }
    holding = want;
  }

  // Spare keycode the set has bound to `sym`, 0 when none.
  uint8_t BoundCode(xcb_keysym_t sym) {
    std::list<Binding>& bound = m_set->bound;
    for (auto it = bound.begin(); it != bound.end(); ++it) {
      if (it->sym != sym) continue;
      bound.splice(bound.end(), bound, it);  // most recently used last
      return it->code;
    }
    return 0;
  }

  // Binds each of the (distinct) KeySyms to a spare keycode, reusing
  // bindings, then keycodes with no KeySym now (the longest unused first),
  // then the least recently used bindings this call does not need, none held
  // down; waits out the pause of every keycode it rebinds, and binds only
  // keycodes the mapping as it is after the pause still leaves to the set.
  // Answers the keycodes in order; empty when there are not enough.
  std::vector<uint8_t> Bind(const std::vector<xcb_keysym_t>& syms, CoreMap& map) {
    std::vector<uint8_t> codes(syms.size(), 0);
    std::vector<uint8_t> keep;  // codes this call uses: not to be rebound by it
    for (size_t i = 0; i < syms.size(); ++i) {
      codes[i] = BoundCode(syms[i]);
      if (codes[i]) keep.push_back(codes[i]);
    }
    std::map<uint8_t, xcb_keysym_t> changes;
    std::list<Binding>& bound = m_set->bound;
    for (size_t i = 0; i < syms.size(); ++i) {
      if (codes[i]) continue;
      uint8_t code = FreeSpare(map, changes);
      for (auto it = bound.begin(); !code && it != bound.end(); ++it) {
        if (std::find(keep.begin(), keep.end(), it->code) == keep.end() && !m_set->held.count(it->code)) {
          code = it->code;
        }
      }
      if (!code) return {};
      codes[i] = code;
      keep.push_back(code);
      changes[code] = syms[i];
    }
    if (changes.empty()) return codes;
    WaitForPause(changes);
    std::vector<xcb_void_cookie_t> sent;
    {
      // Another client may have mapped one of them during the pause; within
      // the grab none can between this read and the change.
      ServerGrab grab(*m_x);
      const std::list<Binding> before = bound;
      if (!ReadMap(map)) return {};
      for (const auto& change : changes) {
        const bool was_bound =
            std::any_of(before.begin(), before.end(), [&](const Binding& b) { return b.code == change.first; });
        if (was_bound ? !m_set->IsBound(change.first) : !map.Spare(change.first)) return {};
      }
      if (m_set->beforeChange) {
        std::vector<uint8_t> changing;
        for (const auto& change : changes) changing.push_back(change.first);
        m_set->beforeChange(changing);
      }
      bound.remove_if([&](const Binding& b) { return changes.count(b.code) != 0; });
      for (const auto& change : changes) bound.push_back({change.second, change.first});
      sent = SendMapping(changes, map);
    }
    AwaitMapping(sent);
    return codes;
  }

  // A keycode with no KeySym now, bound by no one, held by no one, not
  // already taken by `changes`: the one whose last key event is oldest; 0
  // when none.
  uint8_t FreeSpare(const CoreMap& map, const std::map<uint8_t, xcb_keysym_t>& changes) const {
    uint8_t best = 0;
    Clock::time_point best_use = Clock::time_point::max();
    for (int code = map.min; code <= map.max; ++code) {
      const uint8_t key = static_cast<uint8_t>(code);
      if (!map.Spare(key) || changes.count(key) || m_set->IsBound(key) || m_set->held.count(key)) continue;
      auto used = m_set->lastUse.find(key);
      const Clock::time_point use = used == m_set->lastUse.end() ? Clock::time_point::min() : used->second;
      if (!best || use < best_use) {
        best = key;
        best_use = use;
      }
    }
    return best;
  }

  // Records the key events just sent on spare keycodes, as of when the
  // server carried them out (one round trip): a busy server carries out what
  // it was sent late, and the pause is the applications' time to read the
  // events it delivers.
  void Used(const std::vector<uint8_t>& codes) {
    if (std::none_of(codes.begin(), codes.end(), [&](uint8_t code) { return m_set->IsBound(code); })) return;
    EndTurn(codes);
  }

  // The round trip that ends a turn: the server has carried out its events
  // before the next turn reads the mapping, and the pause of the keycodes
  // used runs from then.
  void EndTurn(const std::vector<uint8_t>& codes) {
    {
      XConnection::Wait wait(*m_x);
      m_x->Sync();
    }
    const Clock::time_point now = Clock::now();
    for (uint8_t code : codes) {
      if (m_set->IsBound(code)) m_set->lastUse[code] = now;
    }
  }

  // Until every keycode of `changes` is a pause past its last key event.
  void WaitForPause(const std::map<uint8_t, xcb_keysym_t>& changes) {
    Clock::time_point until = Clock::time_point::min();
    for (const auto& change : changes) {
      auto used = m_set->lastUse.find(change.first);
      if (used != m_set->lastUse.end()) until = std::max(until, used->second + kRebindPause);
    }
    if (until > Clock::now()) std::this_thread::sleep_until(until);
  }

  // Sends one mapping change for each run of consecutive keycodes in
  // `changes`, touching no other keycode, each code's every column set to its
  // KeySym (`map` as it is then); AwaitMapping takes the answers.
  std::vector<xcb_void_cookie_t> SendMapping(const std::map<uint8_t, xcb_keysym_t>& changes, CoreMap& map) {
    xcb_connection_t* c = m_x->get();
    std::vector<xcb_void_cookie_t> cookies;
    for (auto run = changes.begin(); run != changes.end();) {
      auto next = run;
      std::vector<xcb_keysym_t> syms;
      uint8_t count = 0;
      for (; next != changes.end() && next->first == run->first + count; ++next, ++count) {
        syms.insert(syms.end(), static_cast<size_t>(map.per), next->second);
        std::fill_n(map.syms.begin() + static_cast<ptrdiff_t>(next->first - map.min) * map.per, map.per, next->second);
      }
      cookies.push_back(
          xcb_change_keyboard_mapping_checked(c, count, run->first, static_cast<uint8_t>(map.per), syms.data()));
      run = next;
    }
    return cookies;
  }

  // The changes are in force (the server answered) when this returns.
  void AwaitMapping(const std::vector<xcb_void_cookie_t>& cookies) {
    if (cookies.empty()) return;
    XConnection::Wait wait(*m_x);
    for (xcb_void_cookie_t cookie : cookies) XReply<xcb_generic_error_t>(xcb_request_check(m_x->get(), cookie));
  }

  std::unique_ptr<XConnection> m_x;
  std::unique_ptr<xkb_context, ContextDeleter> m_context;
  int32_t m_device;                      // the core keyboard's XKB device; -1 without XKB
  std::shared_ptr<SpareKeycodes> m_set;  // the display's spare keycodes, shared with its other injectors
  std::function<bool()> m_ended;         // whether a text should end (SetEnd)
  bool m_away = false;                   // a reply did not fit: the server is not read again
  size_t m_skipped = 0;                  // characters the last text could not type
  // The keyboard the last turn read, and the mapping (the set's keycodes left
  // out) and modifier rows it was read from.
  Keyboard m_keyboard;
  std::vector<xcb_keysym_t> m_keyboardSyms;
  std::vector<uint8_t> m_keyboardRows;
  bool m_keyboardKnown = false;
};

}  // namespace

std::unique_ptr<InputInjector> OpenInputInjector(const std::string& display, DisplayError* error) {
  std::unique_ptr<XConnection> connection = XConnection::Open(display, error);
  if (!connection) return nullptr;
  if (!connection->Has(&xcb_test_id)) {
    if (error) error->reason = "display has no XTEST extension";
    return nullptr;
  }
  std::unique_ptr<xkb_context, ContextDeleter> context(xkb_context_new(
      static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
  int32_t device = -1;
  // The XKB extension's replies are unpacked by libxcb-xkb, which trusts the
  // counts in them: only a server of this process's own account is asked.
  if (context && connection->OwnAccount()) {
    XConnection::Wait wait(*connection);
    if (xkb_x11_setup_xkb_extension(connection->get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
      device = xkb_x11_get_core_keyboard_device_id(connection->get());
    }
  }
  // Keyed by the name as given: the agent opens every injector of a display
  // under the same name.
  return std::make_unique<XTestInjector>(std::move(connection), std::move(context), device,
                                         SpareKeycodes::Join(display));
}

}  // namespace quorv::platform
