// Message builders: MsgPackage<HEAD, BODY> writes a head of any kind with a
// fixed body into a buffer and keeps the head's length word in step with the
// bytes appended; VelkMsgPackage<T> does the same for the 20-byte head with the
// extra fields its messages carry.
// A builder is used by one thread at a time; the buffer it fills outlives it
// through the references its sender holds.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/buffer/mem_alloctor.h"
#include "core/message/msg_head.h"
#include "core/wire_constants.h"

// How MsgPackage writes a head: Init stores the type and whatever is fixed,
// SetLength stores the length for a message of `message_size` bytes (head
// included). Specialised per head type.
template <class HEAD>
struct MsgHeadTraits;

template <>
struct MsgHeadTraits<_VELK_MSG_HEAD> {
  static void Init(_VELK_MSG_HEAD& head, unsigned int type, unsigned long /*fixed_size*/) {
    head.type = type & quorv::kVelkMsgTypeMask;
  }
  static void SetLength(_VELK_MSG_HEAD& head, unsigned long message_size) {
    head.length = static_cast<uint32_t>(message_size);
  }
};

namespace msg_package_detail {

template <class T>
struct BodySize {
  static constexpr unsigned long value = sizeof(T);
};
template <>
struct BodySize<void> {
  static constexpr unsigned long value = 0;
};

// A message inside a buffer: where its head starts and how to grow behind it.
// The head is kept as an offset so that reallocation cannot leave it dangling.
class MessageBuffer {
 public:
  // Starts a message of `fixed` zeroed bytes at the used end of `buffer`,
  // growing the buffer when its free space is too small. False (and no
  // buffer kept) when the buffer is null or cannot grow.
  bool Start(IBuffer* buffer, unsigned long fixed) {
    if (!buffer) return false;
    const unsigned long used = buffer->GetSize();
    if (fixed > kMaxMessage - used) return false;
    if (buffer->GetBufferSize() - used < fixed && !buffer->Realloc(used + fixed)) return false;
    m_buf = buffer;
    m_offset = used;
    std::memset(Data() + used, 0, fixed);
    m_buf->SetSize(used + fixed);
    return true;
  }

  bool Valid() const { return m_buf.get() != nullptr; }
  IBuffer* Buffer() const { return m_buf.get(); }
  unsigned char* Head() const { return Valid() ? Data() + m_offset : nullptr; }
  // Bytes from the head to the end of the data: the message's own length.
  unsigned long MessageSize() const { return Valid() ? m_buf->GetSize() - m_offset : 0; }
  unsigned long Used() const { return Valid() ? m_buf->GetSize() : 0; }
  unsigned long Capacity() const { return Valid() ? m_buf->GetBufferSize() : 0; }

  // Appends behind the data, growing the buffer to exactly what is needed.
  // False when nothing was appended (no buffer, too long, no memory).
  bool Append(const void* data, unsigned long length) {
    if (!Valid()) return false;
    if (length == 0) return true;
    if (!data) return false;
    const unsigned long used = m_buf->GetSize();
    if (length > kMaxMessage - used) return false;
    if (m_buf->GetBufferSize() - used < length && !m_buf->Realloc(used + length)) return false;
    std::memcpy(Data() + used, data, length);
    m_buf->SetSize(used + length);
    return true;
  }

  // Sets the used size to `pos` bytes behind the head. `strict` refuses a
  // position that would fill the capacity exactly.
  bool Seek(unsigned long head_size, unsigned long pos, bool strict) {
    if (!Valid()) return false;
    const unsigned long capacity = m_buf->GetBufferSize();
    if (m_offset + head_size > capacity || pos > capacity - m_offset - head_size) return false;
    const unsigned long target = m_offset + head_size + pos;
    if (strict && target == capacity) return false;
    m_buf->SetSize(target);
    return true;
  }

 private:
  // Length words are 32-bit on the wire.
  static constexpr unsigned long kMaxMessage = std::numeric_limits<uint32_t>::max();

  unsigned char* Data() const { return static_cast<unsigned char*>(static_cast<void*>(m_buf->GetPointer())); }

  CRefObj<IBuffer> m_buf;
  unsigned long m_offset = 0;
};

inline CRefObj<IBuffer> NewBuffer(IMemAlloctor* allocator, unsigned long size) {
  return allocator ? allocator->GetFreeBuffer(size) : CRefObj<IBuffer>();
}

}  // namespace msg_package_detail

// A message with head HEAD and fixed body BODY (void: none) in a new buffer
// from an allocator. When the allocator gives no buffer, Head() is null and
// every operation does nothing.
template <class HEAD, class BODY = void>
class MsgPackage {
 public:
  static constexpr unsigned long kFixedSize = sizeof(HEAD) + msg_package_detail::BodySize<BODY>::value;

  MsgPackage(IMemAlloctor* allocator, unsigned int type) {
    CRefObj<IBuffer> buffer = msg_package_detail::NewBuffer(allocator, kFixedSize);
    if (!m_msg.Start(buffer.get(), kFixedSize)) return;
    MsgHeadTraits<HEAD>::Init(*Head(), type, kFixedSize);
    MsgHeadTraits<HEAD>::SetLength(*Head(), m_msg.MessageSize());
  }

  HEAD* Head() const { return reinterpret_cast<HEAD*>(m_msg.Head()); }
  template <class B = BODY>
  B* Body() const {
    return m_msg.Valid() ? reinterpret_cast<B*>(m_msg.Head() + sizeof(HEAD)) : nullptr;
  }
  IBuffer* Buffer() const { return m_msg.Buffer(); }

  // Appends bytes behind the message; answers the message's length afterwards.
  unsigned long Write(const void* data, unsigned long length) {
    if (m_msg.Append(data, length)) MsgHeadTraits<HEAD>::SetLength(*Head(), m_msg.MessageSize());
    return m_msg.MessageSize();
  }

  // Cuts or extends the message to `pos` bytes behind the head (into or beyond
  // the fixed body). Refused (false) when that passes the buffer's capacity.
  bool Seekto(unsigned long pos) {
    if (!m_msg.Seek(sizeof(HEAD), pos, false)) return false;
    MsgHeadTraits<HEAD>::SetLength(*Head(), m_msg.MessageSize());
    return true;
  }

 private:
  msg_package_detail::MessageBuffer m_msg;
};

// A message with the 20-byte head and a fixed body of type T (void: none),
// built in a new buffer or appended to a given one.
template <class T>
class VelkMsgPackage {
 public:
  static constexpr unsigned long kFixedSize = quorv::kVelkMsgHeadSize + msg_package_detail::BodySize<T>::value;

  VelkMsgPackage(IMemAlloctor* allocator, unsigned int type, unsigned int a, unsigned int b, unsigned short value) {
    CRefObj<IBuffer> buffer = msg_package_detail::NewBuffer(allocator, kFixedSize);
    Build(buffer.get(), type, a, b, value);
  }
  VelkMsgPackage(IBuffer* buffer, unsigned int type, unsigned int a, unsigned int b, unsigned short value) {
    Build(buffer, type, a, b, value);
  }

  _VELK_MSG_HEAD* Head() const { return reinterpret_cast<_VELK_MSG_HEAD*>(m_msg.Head()); }
  template <class B = T>
  B* Body() const {
    return m_msg.Valid() ? reinterpret_cast<B*>(m_msg.Head() + quorv::kVelkMsgHeadSize) : nullptr;
  }
  IBuffer* Buffer() const { return m_msg.Buffer(); }

  // Appends bytes behind the message; answers the buffer's used size afterwards.
  unsigned long Write(const void* data, unsigned long length) {
    if (m_msg.Append(data, length)) Head()->length = static_cast<uint32_t>(m_msg.MessageSize());
    return m_msg.Used();
  }

  // Moves the end of the message to `pos` bytes behind the head; answers the
  // buffer's used size afterwards (unchanged when refused: the new end must
  // stay strictly inside the capacity).
  unsigned long Seekto(unsigned long pos) {
    if (m_msg.Seek(quorv::kVelkMsgHeadSize, pos, true)) Head()->length = static_cast<uint32_t>(m_msg.MessageSize());
    return m_msg.Used();
  }

 private:
  void Build(IBuffer* buffer, unsigned int type, unsigned int a, unsigned int b, unsigned short value) {
    if (!m_msg.Start(buffer, kFixedSize)) return;
    _VELK_MSG_HEAD* head = Head();
    head->type = (type & quorv::kVelkMsgTypeMask) | ((a & 0xFu) << 24) | (b << 28);
    head->value = value;
    head->length = static_cast<uint32_t>(kFixedSize);
  }

  msg_package_detail::MessageBuffer m_msg;
};
