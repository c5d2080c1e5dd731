// The binary message heads: the 20-byte head of the messages exchanged with
// servers and peers, and the two heads of the plugins' messages (desktop and
// file transfer). Plain wire structures, little-endian, no padding.
// No state; safe from any thread.
#pragma once

#include <cstdint>

#include "core/wire_constants.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the message heads are read and written in host order, which must be little-endian");

#pragma pack(push, 1)

// Head of every server and peer message. `length` counts the whole message,
// head included; readers use only it and the low 24 bits of `type`.
struct _VELK_MSG_HEAD {
  uint32_t word0;   // message-specific; builders write 0
  uint32_t value;   // VelkMsgPackage's last argument (0x1040 in every message built here)
  uint32_t length;  // total length, at least 20
  uint32_t type;    // bits 0-23 message type, 24-27 and 28-31 two 4-bit values
  uint32_t word16;  // message-specific; builders write 0
};

// Head of the desktop and input messages. A nested message's body starts with
// a second head whose type byte is the sub-type.
struct _MESSAGE_HEADER {
  uint32_t length;  // bytes that follow this head
  uint8_t type;
  uint8_t reserved[3];
};

// Head of the file-transfer messages: an 8-byte group of type 8 whose length
// counts everything after it, an 8-byte group carrying the message id whose
// length counts the two ids and the body, then the two ids.
struct _FILEMGR_MSG_HEAD {
  uint32_t outer_length;  // message size - 8
  uint8_t outer_type;     // 8
  uint8_t reserved1[3];
  uint32_t inner_length;  // 8 + body length
  uint8_t id;             // message id
  uint8_t reserved2[3];
  uint32_t receiver_id;
  uint32_t sender_id;
};

#pragma pack(pop)

static_assert(sizeof(_VELK_MSG_HEAD) == quorv::kVelkMsgHeadSize, "20-byte head");
static_assert(sizeof(_MESSAGE_HEADER) == quorv::kPluginMsgHeadSize, "8-byte head");
static_assert(sizeof(_FILEMGR_MSG_HEAD) == quorv::kFileMsgHeadSize, "24-byte head");

// Message type of a head: the low 24 bits of its type word.
inline uint32_t VelkMsgType(const _VELK_MSG_HEAD& head) { return head.type & quorv::kVelkMsgTypeMask; }
