// Desktop messages as a controlling peer writes and reads them, for the
// desktop plugin tests: nested messages built field by field, and the
// service's output split back into messages.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorv::test {

// type/sub-type message with a body of B bytes: outer length 8 + B, inner B.
inline std::string Nested(uint8_t type, uint8_t sub_type, const std::string &body = "") {
  std::string m(16, '\0');
  const uint32_t outer = static_cast<uint32_t>(8 + body.size()), inner = static_cast<uint32_t>(body.size());
  std::memcpy(&m[0], &outer, 4);
  m[4] = static_cast<char>(type);
  std::memcpy(&m[8], &inner, 4);
  m[12] = static_cast<char>(sub_type);
  return m + body;
}

inline std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// CONTROL_MESSAGE (0xF3, not nested): module type, control code, and for a
// capture start the chain's length and the chain.
inline std::string Control(uint8_t module, uint32_t control, const std::string &tail = "") {
  std::string body = std::string(1, static_cast<char>(module)) + std::string(3, '\0') + U32(control) + tail;
  const uint32_t length = static_cast<uint32_t>(body.size());
  return U32(length) + std::string("\xf3\0\0\0", 4) + body;
}

struct DesktopOut {
  uint8_t type;
  uint8_t sub_type;   // 0 for a message shorter than two heads
  std::string bytes;  // the whole message
};

// Splits written bytes into messages by their outer heads; a cut message at
// the end is left out.
inline std::vector<DesktopOut> SplitMessages(const std::string &data) {
  std::vector<DesktopOut> out;
  size_t at = 0;
  while (at + 8 <= data.size()) {
    uint32_t length;
    std::memcpy(&length, data.data() + at, 4);
    if (at + 8 + length > data.size()) break;
    DesktopOut m;
    m.bytes = data.substr(at, 8 + length);
    m.type = static_cast<uint8_t>(m.bytes[4]);
    m.sub_type = m.bytes.size() >= 16 ? static_cast<uint8_t>(m.bytes[12]) : 0;
    out.push_back(m);
    at += 8 + length;
  }
  return out;
}

inline std::string Name(const DesktopOut &m) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X/%02X", m.type, m.sub_type);
  return text;
}

}  // namespace quorv::test
