// Building desktop messages: nested type/sub-type messages appended to one
// growing buffer, so a cycle's messages go out in one write.
// A builder call touches only the buffer it is given; one thread at a time
// per buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/buffer/mem_alloctor.h"

namespace quorv {

// Bytes to copy into a message body; several pieces are joined in order.
struct BodyPiece {
  const void* data;
  size_t size;
};

// Appends a nested message to `buffer`: outer head (length 8 + B + padding,
// type), inner head (length B, sub-type), the body pieces (B bytes in all),
// then `padding` zero bytes counted by the outer length only. Reserved head
// bytes are zero. When `buffer` is null a buffer of exactly the message's size
// is taken from `allocator`; otherwise the same buffer grows by the message's
// size. False (buffer unchanged) when no memory can be had or the message
// would not fit the 32-bit length fields.
bool AppendDesktopMessage(CRefObj<IBuffer>& buffer, IMemAlloctor* allocator, uint8_t type, uint8_t sub_type,
                          std::initializer_list<BodyPiece> body = {}, uint32_t padding = 0);

// A nested message in a new buffer from `allocator`; null on failure.
CRefObj<IBuffer> MakeDesktopMessage(IMemAlloctor* allocator, uint8_t type, uint8_t sub_type,
                                    std::initializer_list<BodyPiece> body = {});

}  // namespace quorv
