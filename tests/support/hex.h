// Hexadecimal text of bytes for tests (expected values, peer commands).
// No shared state: any thread may call these.
#pragma once

#include <string>

namespace quorv::test {

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(const std::string& bytes);

// The bytes of hexadecimal text (either case); empty for an odd length or a
// character that is not a hexadecimal digit.
std::string from_hex(const std::string& hex);

}  // namespace quorv::test
