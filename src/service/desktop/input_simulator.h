// CInputSimulator: turns a controlling peer's mouse, key and text messages
// into input on the host's desktop through a platform InputInjector.
//   mouse (0x03): byte kind, byte -, signed byte wheel delta, byte -, i16 x,
//     i16 y (0..32767 across the selected display)
//   key (0x04): byte Windows virtual-key code, byte -, u16 flags (bit 0
//     released, 0x400 toggle a lock key, 0x200 the lock's new state)
//   text (0x1F): u32 n, then n UTF-16LE code units
// One simulator per screen-agent connection, used only on that connection's
// input thread (InputWorker); it opens its display connection on that thread,
// on first use, and again (at most once per kDisplayRetryMs) when it could not
// or the display went away since.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/deadline.h"
#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/message/message_separation.h"
#include "core/message/msg_head.h"
#include "platform/input_injector.h"

namespace quorv {

class CInputSimulator : public CMessageSeparation_T<_MESSAGE_HEADER, IBuffer*, 2, unsigned long, bool>,
                        public CReference {
 public:
  // Injects on the X display `display` (empty: $DISPLAY), opened on first use.
  explicit CInputSimulator(std::string display = std::string());
  // Injects through `injector` (tests).
  explicit CInputSimulator(std::unique_ptr<platform::InputInjector> injector);
  ~CInputSimulator() override;

  // Handles one input message (head and body). False, ignored, when the
  // message is shorter than its head says or is not of type 0x03, 0x04, 0x19
  // or 0x1F; type 0x19 is accepted and does nothing.
  bool Render(IBuffer* message);

  // The selected display: pointer positions are scaled into it and kept in it.
  void SetDisplay(int16_t left, int16_t top, uint16_t width, uint16_t height);

  bool OnMouseEvent(const void* body, unsigned long length, IBuffer* message);
  bool OnKeyboardEvent(const void* body, unsigned long length, IBuffer* message);
  bool OnKeyboardStringEvent(const void* body, unsigned long length, IBuffer* message);
  // Types UTF-16 text: surrogate pairs are joined, lone surrogates skipped.
  void SetChangedString(const std::u16string& text);

  // What a text looks at between its turns to learn that it should end (the
  // connection it serves closed, the agent stops); given to every injector
  // the simulator opens.
  void SetEnd(std::function<bool()> ended);

  // The last computed pointer position (before it is kept inside the display).
  int LastX() const { return m_x; }
  int LastY() const { return m_y; }

 protected:
  const MapEntry* GetSeparationMessageMap(unsigned long& entry_size) const override;

 private:
  platform::InputInjector* Injector();

  std::string m_displayName;
  std::unique_ptr<platform::InputInjector> m_injector;
  std::function<bool()> m_ended;             // SetEnd's check
  Deadline m_nextOpen = Deadline::After(0);  // no open attempt before
  bool m_openFailLogged = false;             // one line per outage
  int16_t m_left = 0;
  int16_t m_top = 0;
  uint16_t m_width = 0;
  uint16_t m_height = 0;
  int m_x = 0;
  int m_y = 0;
  uint8_t m_lastKind = 0;

  static const MapEntry s_map[];
};

}  // namespace quorv
