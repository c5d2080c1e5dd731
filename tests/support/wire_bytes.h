// Wire bytes for tests: a 20-byte-head message and a 12-byte multiplex frame
// as strings, built field by field from the wire structures.
// Header-only, no state.
#pragma once

#include <cstdint>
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

}  // namespace quorv::test
