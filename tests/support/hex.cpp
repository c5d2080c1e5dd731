/*
 * Converts between bytes and hexadecimal text: to_hex writes two lower-case digits per byte, and
 * from_hex reads either case but gives back nothing for any bad input.
 */
#include "support/hex.h"

namespace quorv::test {

std::string to_hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::string();
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = Digit(hex[i]);
    int low = Digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::string();
    // The high nibble comes first: "4F" gives 4 << 4 | 15, the byte 0x4f.
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

}  // namespace quorv::test
