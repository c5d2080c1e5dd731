// InputInjector: posts pointer, button, wheel and key events and typed text
// into the host's desktop, as if they came from the local devices.
// An injector belongs to the thread that opened it: every call, and its
// destruction, happen on that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/display_error.h"

namespace quorv::platform {

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Moves the pointer to (x, y) in desktop coordinates; buttons held stay held
  // (the move is a drag then).
  virtual void MovePointer(int x, int y) = 0;
  // Presses or releases a button: 1 left, 2 middle, 3 right.
  virtual void Button(int button, bool down) = 0;
  // Turns the wheel: `clicks` > 0 away from the user, < 0 towards the user.
  virtual void Wheel(int clicks) = 0;
  // Presses or releases the key that produces `keysym` (X11 KeySym values);
  // a key the keyboard lacks is made available first.
  virtual void Key(uint32_t keysym, bool down) = 0;
  // Types text so that applications read it as sent, whatever modifiers are
  // held or locked, and leaves the keyboard's state as it was. Characters the
  // keyboard's layout lacks take spare keycodes, each bound to another
  // character only kRebindPauseMs after the server carried out its last key
  // event (a long text of many such characters goes in pieces with that pause
  // between them). The injectors of one display take turns, in the order they
  // asked, of one piece or kTurnKeyEvents key events, so texts typed at once
  // reach applications mixed turn by turn, each read as sent. A text ends
  // early at the display's end (the injector is lost) and at the first look,
  // between turns, where the check given to SetEnd answers true.
  virtual void TypeText(const std::u32string& text) = 0;
  // The characters the last text could not type: every spare keycode was
  // held down by this injector's own key messages, or the keyboard has none.
  virtual size_t Skipped() const { return 0; }
  // What a text looks at between turns to learn that it should end (its
  // sender has gone, the process stops); called on the injector's thread.
  virtual void SetEnd(std::function<bool()> ended) { (void)ended; }
  // True once the display went away (its server ended), which it checks
  // first. A lost injector never reaches the display again: every call does
  // nothing. Replace it with a new one when the display is back.
  virtual bool Lost() const { return false; }
};

// An injector that reaches no display: every event is dropped (a connection
// served while its display's process is away, a fuzzer).
class NullInputInjector final : public InputInjector {
 public:
  void MovePointer(int, int) override {}
  void Button(int, bool) override {}
  void Wheel(int) override {}
  void Key(uint32_t, bool) override {}
  void TypeText(const std::u32string&) override {}
};

// How long a spare keycode keeps the character it was bound to after its
// last key event: an application that reads each key event within it reads
// the character that was typed.
constexpr int kRebindPauseMs = 100;
// The most key events one turn of a text sends.
constexpr int kTurnKeyEvents = 256;

// Opens an injector on the display `display` (empty: $DISPLAY) for the
// calling thread; null, with the reason in *error when given, when the display
// cannot be opened, its server is not one this process trusts, or it lacks
// the means to inject.
std::unique_ptr<InputInjector> OpenInputInjector(const std::string& display, DisplayError* error = nullptr);

}  // namespace quorv::platform
