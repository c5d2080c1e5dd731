// Windows virtual-key codes, as peers send them in key messages, to the X11
// KeySym of the key each code names. Stateless; safe from any thread.
#pragma once

#include <cstdint>

namespace quorv {

// The KeySym for a virtual-key code; 0 for a code without an entry (such a
// key posts nothing).
uint32_t KeySymForVirtualKey(uint8_t code);

}  // namespace quorv
