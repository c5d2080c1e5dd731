// Wire bytes for tests: a 20-byte-head message, a 12-byte multiplex frame and
// a plugin logon as strings, built field by field from the wire structures.
// Header-only, no state.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "core/message/msg_head.h"
#include "core/mux/multiplex_header.h"
#include "core/wire_constants.h"

namespace quorv::test {

// A message with the 20-byte head: `value` at offset 4, the total length,
// `type` as the whole type word; the other words 0.
inline std::string VelkMessage(uint32_t type, const std::string& body, uint32_t value = quorv::kVelkMsgValue) {
  _VELK_MSG_HEAD h{};
  h.value = value;
  h.length = static_cast<uint32_t>(sizeof(h) + body.size());
  h.type = type;
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + body;
}

// A multiplex frame: header with header length 12, then the body.
inline std::string MultiplexFrame(uint16_t flag, uint16_t dst, uint16_t src, const std::string& body = "") {
  _MULTIPLEX_HEADER h{};
  h.length = static_cast<uint32_t>(body.size());
  h.header_length = quorv::kMultiplexHeaderSize;
  h.dst_id = dst;
  h.src_id = src;
  h.flag = flag;
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + body;
}

// The fields of a plugin logon; the defaults make a well-formed one: the kind
// tag ("remt", "file") at 0, the total length at 8, n at 20, the code block
// (version, the text's length, the text) at 40 with its length at 32; every
// other byte 0. A new-form text is "Host:<plugin URL>\nSession:<session>\n".
struct PluginLogonFields {
  std::string tag = "remt";
  std::string text;
  uint16_t version = 1;
  int text_length = -1;  // -1: the text's own
  int code_length = -1;  // -1: the code block's own
  uint32_t n = 0;        // the message must hold n + 24 bytes
};

inline std::string PluginLogonMessage(const PluginLogonFields& f) {
  const uint16_t text_length = static_cast<uint16_t>(f.text_length < 0 ? f.text.size() : f.text_length);
  std::string code(4, '\0');
  std::memcpy(&code[0], &f.version, 2);
  std::memcpy(&code[2], &text_length, 2);
  code += f.text;
  std::string message(40, '\0');
  std::memcpy(&message[0], f.tag.data(), f.tag.size() < 4 ? f.tag.size() : 4);
  const uint32_t total = static_cast<uint32_t>(40 + code.size());
  std::memcpy(&message[8], &total, 4);
  std::memcpy(&message[20], &f.n, 4);
  const uint32_t code_length = f.code_length < 0 ? static_cast<uint32_t>(code.size())
                                                 : static_cast<uint32_t>(f.code_length);
  std::memcpy(&message[32], &code_length, 4);
  return message + code;
}

inline std::string PluginLogonMessage(const std::string& tag, const std::string& text) {
  PluginLogonFields f;
  f.tag = tag;
  f.text = text;
  return PluginLogonMessage(f);
}

// The result code of the host's logon answer (a plugin-data message holding
// the 24-byte result, 48 bytes in all); -1 for fewer bytes.
inline int PluginLogonResultCode(const std::string& answer) {
  if (answer.size() < 48) return -1;
  uint32_t code = 0;
  std::memcpy(&code, answer.data() + 40, 4);
  return static_cast<int>(code);
}

}  // namespace quorv::test
