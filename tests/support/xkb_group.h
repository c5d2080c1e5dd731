// Locks the keyboard's group (layout) of an X display through XKB, as a
// person's layout switcher does; with `setxkbmap -layout de,ru` group 1 is the
// second layout.
#pragma once

#include <string>

namespace quorv::test {

// True once the server reports `group` locked.
bool LockXkbGroup(const std::string& display, int group);

}  // namespace quorv::test
