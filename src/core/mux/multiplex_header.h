// The 12-byte header of a multiplex frame, the one format of tunnelled traffic:
// body length, header length (12), destination tunnel id, source tunnel id and
// `flag`, all little-endian. Frames are built with MsgPackage<_MULTIPLEX_HEADER>.
// No state; safe from any thread.
#pragma once

#include <cstdint>

#include "core/message/msg_package.h"
#include "core/wire_constants.h"

#pragma pack(push, 1)
struct _MULTIPLEX_HEADER {
  uint32_t length;         // body bytes that follow the header
  uint16_t header_length;  // 12 when sent; not examined on receipt
  uint16_t dst_id;         // receiver's id of the tunnel; 0 in an open request
  uint16_t src_id;         // sender's own id of the tunnel; 0 in a close
  uint16_t flag;           // 1 open request or answer, 2 close, 3 data
};
#pragma pack(pop)

static_assert(sizeof(_MULTIPLEX_HEADER) == quorv::kMultiplexHeaderSize, "12-byte header");

// The builder writes the flag and the header length; the length word counts the body only.
template <>
struct MsgHeadTraits<_MULTIPLEX_HEADER> {
  static void Init(_MULTIPLEX_HEADER& head, unsigned int type, unsigned long /*fixed_size*/) {
    head.flag = static_cast<uint16_t>(type);
    head.header_length = quorv::kMultiplexHeaderSize;
    head.length = 0;
  }
  static void SetLength(_MULTIPLEX_HEADER& head, unsigned long message_size) {
    head.length = static_cast<uint32_t>(message_size - quorv::kMultiplexHeaderSize);
  }
};
