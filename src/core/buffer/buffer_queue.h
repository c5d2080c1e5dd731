// CBufferQueueEx: a byte queue of buffer copies that one reader drains in
// pieces of its own size; one pop never joins bytes of two pushed buffers.
// A pusher that owns a buffer it will never change again may queue a range of
// it without a copy (TryPushShared).
// Any thread may push; meant for one reader at a time. m_lock guards the
// current item, the spare copies and the total and is never held while
// waiting for an item or while bytes are copied out.
// The queue keeps a few used-up copies of small pieces and fills them again:
// a stream that moves megabytes per second through it would otherwise make
// the heap give memory back to the system and fault it in again per piece.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/base/sem_queue.h"
#include "core/buffer/buffer.h"

class CBufferQueueEx {
 public:
  struct ITEM {
    ITEM() = default;
    // A piece of `bytes` bytes that ends `end` bytes into the buffer's memory.
    ITEM(const CRefObj<IBuffer>& buffer, unsigned long bytes, unsigned long end, bool shared)
        : ulLeft(static_cast<uint32_t>(bytes)), ulEnd(static_cast<uint32_t>(end)), bShared(shared), pBuffer(buffer) {}
    uint32_t ulLeft = 0;   // bytes of the piece not yet taken, counted back from ulEnd
    uint32_t ulEnd = 0;    // offset just past the piece's last byte
    bool bShared = false;  // the pusher's buffer (never kept as a spare), not a copy of the queue's
    CRefObj<IBuffer> pBuffer;
  };

  CBufferQueueEx();
  ~CBufferQueueEx();
  CBufferQueueEx(const CBufferQueueEx&) = delete;
  CBufferQueueEx& operator=(const CBufferQueueEx&) = delete;

  // Queues a copy of the buffer's bytes, waiting without limit for room. False
  // for a null buffer or a closed queue. An empty buffer is logged and queued.
  bool PushBuffer(CRefObj<IBuffer> buffer);
  // Queues a copy of `len` bytes without ever waiting: false when the queue
  // holds its maximum of pieces (32767), is closed or no memory can be had.
  // For threads that must not block on a slow reader (a reactor delivering
  // received data).
  bool TryPushBuffer(const void* data, unsigned long len);
  // As TryPushBuffer, but queues bytes offset .. offset + len of `buffer`'s
  // memory without copying them: the queue holds a reference and reads them
  // when they are popped, on the reader's thread. The pusher never changes
  // those bytes again (it may go on filling the buffer past them), and reads
  // nothing of the buffer's size that the reader might need.
  bool TryPushShared(const CRefObj<IBuffer>& buffer, unsigned long offset, unsigned long len);
  // Up to max_bytes from the front of the current item, in a new buffer; when
  // the item is used up, first waits up to timeout_ms (kInfiniteMs: no limit)
  // for the next one. Null on time-out, on a closed queue or when the item
  // reached is empty.
  CRefObj<IBuffer> PopFrontBuffer(unsigned long max_bytes, unsigned long timeout_ms);
  // As PopFrontBuffer, but copies the bytes straight into `dst` (room for
  // max_bytes); answers their number, 0 where PopFrontBuffer answers null.
  unsigned long PopFront(void* dst, unsigned long max_bytes, unsigned long timeout_ms);
  // As PopFrontBuffer, but the buffer is a view of the bytes where they lie
  // in the queue (the pusher's buffer, or the queue's copy), so nothing is
  // copied; the view keeps them alive. An item taken this way never becomes
  // a spare.
  CRefObj<IBuffer> PopFrontView(unsigned long max_bytes, unsigned long timeout_ms);
  // Bytes queued and not yet taken (the current item's rest included).
  uint64_t QueuedBytes();
  // Drops everything queued and the current item; the queue stays usable.
  bool Reset();
  // As Reset, but leaves the queue closed: waiting readers are released and
  // later pushes and pops fail.
  bool Clear();

 private:
  // Makes sure a current item exists, waiting up to timeout_ms for the next
  // one when the current one is used up; false on time-out or a closed queue.
  bool TakeCurrent(unsigned long timeout_ms);
  // A buffer holding a copy of the bytes: a spare one when one is big enough.
  CRefObj<IBuffer> Copy(const void* data, unsigned long len);
  // Queues an item; false when it was not queued.
  bool Enqueue(ITEM item, unsigned int wait_ms);
  // Under m_lock: `used` (a used-up item) may leave its copy as a spare.
  void Retire(ITEM& used);

  static constexpr size_t kSpares = 16;
  static constexpr unsigned long kSpareBytes = 64 << 10;  // pieces up to this size are copied into spares
  static constexpr unsigned long kSpareMinBytes = 1024;
  std::vector<CRefObj<IBuffer>> m_spares;

  ITEM m_current;
  sem_queue<ITEM> m_queue;
  CMutexLock m_lock;     // guards m_current, m_spares and m_total
  uint64_t m_total = 0;  // bytes queued and not yet taken
};
