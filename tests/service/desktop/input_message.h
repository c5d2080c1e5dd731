// Input messages as a controlling peer sends them, for the simulator tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "service/wire_constants.h"

namespace quorv::test {

inline std::string InputMessage(uint8_t type, const std::string& body) {
  std::string m(8, '\0');
  const uint32_t length = static_cast<uint32_t>(body.size());
  std::memcpy(&m[0], &length, 4);
  m[4] = static_cast<char>(type);
  return m + body;
}

inline std::string MouseMessage(uint8_t kind, int16_t x, int16_t y, int8_t delta = 0) {
  std::string body(8, '\0');
  body[0] = static_cast<char>(kind);
  body[2] = static_cast<char>(delta);
  std::memcpy(&body[4], &x, 2);
  std::memcpy(&body[6], &y, 2);
  return InputMessage(kDesktopTypeMouse, body);
}

inline std::string KeyMessage(uint8_t code, uint16_t flags) {
  std::string body(4, '\0');
  body[0] = static_cast<char>(code);
  std::memcpy(&body[2], &flags, 2);
  return InputMessage(kDesktopTypeKey, body);
}

// n and the UTF-16LE units of `text` (n counts them all).
inline std::string TextMessage(const std::u16string& text, uint32_t n) {
  std::string body(4, '\0');
  std::memcpy(&body[0], &n, 4);
  for (char16_t unit : text) {
    body += static_cast<char>(unit & 0xFF);
    body += static_cast<char>(unit >> 8);
  }
  return InputMessage(kDesktopTypeKeyString, body);
}

}  // namespace quorv::test
