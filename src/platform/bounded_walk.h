// Reads a server's message (an X reply, the X set-up) piece by piece within
// the length the message itself gave: each piece taken is checked to lie
// inside the bytes received before it is read, however large a count inside
// the message claims to be. A walk that met a piece past the end stays
// failed: every later take answers null.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorv::platform {

class BoundedWalk {
 public:
  BoundedWalk(const void* data, size_t length) : m_at(static_cast<const uint8_t*>(data)), m_left(length) {}

  // An X reply as libxcb hands it over: its 32 bytes and 4 bytes for each
  // unit of its length field; a null reply is an empty walk.
  static BoundedWalk OfReply(const void* reply);

  // `count` consecutive T at the walk's place, the walk moved past them; null
  // (and the walk failed) when they do not all lie within. T is one of the
  // protocol's packed structures, read where the message holds it.
  template <typename T>
  const T* Take(size_t count = 1) {
    return static_cast<const T*>(TakeBytes(sizeof(T), count));
  }
  // Passes over `count` pieces of `size` bytes; false (and the walk failed)
  // when they do not all lie within.
  bool Skip(size_t size, size_t count = 1) { return TakeBytes(size, count) != nullptr; }

  bool ok() const { return m_at != nullptr; }

 private:
  const void* TakeBytes(size_t size, size_t count);

  const uint8_t* m_at;  // null once failed
  size_t m_left;
};

}  // namespace quorv::platform
