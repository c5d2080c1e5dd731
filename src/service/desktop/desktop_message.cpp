/*
 * Serialises nested desktop messages, made of an outer head, an inner head, the body pieces and
 * zero padding. It either starts a buffer from an allocator or appends to an existing one.
 * MakeDesktopMessage is the single-message form: it always starts from a null buffer.
 */
#include "service/desktop/desktop_message.h"

#include <cstring>
#include <limits>

#include "core/message/msg_head.h"
#include "service/wire_constants.h"

namespace quorv {

bool AppendDesktopMessage(CRefObj<IBuffer>& buffer, IMemAlloctor* allocator, uint8_t type, uint8_t sub_type,
                          std::initializer_list<BodyPiece> body, uint32_t padding) {
  uint64_t body_size = 0;
  for (const BodyPiece& piece : body) body_size += piece.size;
  // For example, body pieces of 4 and 12 bytes give body_size 16. The inner length is then 16, and
  // the outer length covers the inner head, those 16 bytes and the padding.
  const uint64_t message_size = kNestedHeadsSize + body_size + padding;
  const uint64_t used = buffer ? buffer->GetSize() : 0;
  // Both limits are checked in 64 bits, before anything is allocated or written, so the narrowing
  // casts below cannot truncate.
  if (message_size - kPluginMsgHeadSize > std::numeric_limits<uint32_t>::max() ||
      used + message_size > std::numeric_limits<unsigned long>::max()) {
    return false;
  }
  if (!buffer) {
    if (!allocator) return false;
    buffer = allocator->GetFreeBuffer(static_cast<unsigned long>(message_size));
    if (!buffer || buffer->GetBufferSize() < message_size) {
      buffer = nullptr;
      return false;
    }
  } else if (buffer->GetBufferSize() < used + message_size &&
             !buffer->Realloc(static_cast<unsigned long>(used + message_size))) {
    return false;
  }

  unsigned char* out = reinterpret_cast<unsigned char*>(buffer->GetPointer()) + used;
  _MESSAGE_HEADER heads[2] = {};
  heads[0].length = static_cast<uint32_t>(message_size - kPluginMsgHeadSize);
  heads[0].type = type;
  heads[1].length = static_cast<uint32_t>(body_size);
  heads[1].type = sub_type;
  std::memcpy(out, heads, sizeof(heads));
  out += sizeof(heads);
  for (const BodyPiece& piece : body) {
    if (piece.size) std::memcpy(out, piece.data, piece.size);
    out += piece.size;
  }
  // The padding bytes are zeroed explicitly because the buffer's memory is not cleared.
  std::memset(out, 0, padding);
  // The size is committed last, so every earlier return leaves the buffer's recorded size
  // unchanged.
  buffer->SetSize(static_cast<unsigned long>(used + message_size));
  return true;
}

CRefObj<IBuffer> MakeDesktopMessage(IMemAlloctor* allocator, uint8_t type, uint8_t sub_type,
                                    std::initializer_list<BodyPiece> body) {
  CRefObj<IBuffer> buffer;
  if (!AppendDesktopMessage(buffer, allocator, type, sub_type, body)) return nullptr;
  return buffer;
}

}  // namespace quorv
