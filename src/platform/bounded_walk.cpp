#include "platform/bounded_walk.h"

#include <xcb/xcb.h>

namespace quorv::platform {

BoundedWalk BoundedWalk::OfReply(const void* reply) {
  if (!reply) return BoundedWalk(nullptr, 0);
  const auto* header = static_cast<const xcb_generic_reply_t*>(reply);
  constexpr size_t kReplyHead = 32;  // every reply's fixed part, xcb_generic_reply_t and its padding
  return BoundedWalk(reply, kReplyHead + size_t{4} * header->length);
}

const void* BoundedWalk::TakeBytes(size_t size, size_t count) {
  // Division, not multiplication: a count near 2^32 must not wrap around.
  if (!m_at || (size != 0 && count > m_left / size)) {
    m_at = nullptr;
    m_left = 0;
    return nullptr;
  }
  const uint8_t* piece = m_at;
  m_at += size * count;
  m_left -= size * count;
  return piece;
}

}  // namespace quorv::platform
