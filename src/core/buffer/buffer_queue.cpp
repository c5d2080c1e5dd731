/*
 * Moves bytes from pushers to one reader through a sem_queue of items, each holding a buffer and
 * the range still to be taken. A push copies into a spare or a new buffer (or shares the
 * pusher's), adds the bytes to m_total and enqueues the item. A pop has TakeCurrent hold one item
 * in m_current, takes a piece of it under m_lock, and lets a used-up copy return to m_spares.
 */
#include "core/buffer/buffer_queue.h"

#include <algorithm>
#include <cstring>

#include "core/base/file_log.h"
#include "core/buffer/mem_alloctor.h"
#include "core/buffer/store_buffer.h"

CBufferQueueEx::CBufferQueueEx() : m_lock("CBufferQueueEx") { m_queue.open(0); }

CBufferQueueEx::~CBufferQueueEx() {
  // Closing first releases any waiting reader before the current item is dropped.
  m_queue.close();
  std::lock_guard<CMutexLock> g(m_lock);
  m_current = ITEM();
}

CRefObj<IBuffer> CBufferQueueEx::Copy(const void* data, unsigned long len) {
  CRefObj<IBuffer> copy;
  if (len <= kSpareBytes) {
    {
      std::lock_guard<CMutexLock> g(m_lock);
      for (auto it = m_spares.begin(); it != m_spares.end(); ++it) {
        if ((*it)->GetBufferSize() >= len) {
          copy = std::move(*it);
          m_spares.erase(it);
          break;
        }
      }
    }
    // Capacities are powers of two, so a spare fits many later pieces while
    // a copy never takes more than twice its bytes.
    unsigned long capacity = kSpareMinBytes;
    while (capacity < len) capacity *= 2;
    // A len of 3000 gives a capacity of 4096 (1024, 2048, 4096).
    if (!copy) copy = g_pMemAlloctor->GetFreeBuffer(capacity);
  } else {
    copy = g_pMemAlloctor->GetFreeBuffer(len);
  }
  // A clamped or failed allocation gives null, and Enqueue then refuses the item through its null
  // buffer check.
  if (!copy || copy->GetBufferSize() < len) return nullptr;
  if (len > 0) std::memcpy(copy->GetPointer(), data, len);
  copy->SetSize(len);
  return copy;
}

bool CBufferQueueEx::Enqueue(ITEM item, unsigned int wait_ms) {
  if (!item.pBuffer) return false;
  const unsigned long len = item.ulLeft;
  if (len == 0) flogger::s_logger.write_log(LOG_LEVEL_WARNING, "CBufferQueueEx::PushBuffer %d", 0);
  {
    std::lock_guard<CMutexLock> g(m_lock);
    // The bytes are counted before the push makes the item visible to a reader; a push that fails
    // takes them back below, clamped at 0.
    m_total += len;
  }
  if (m_queue.push_timedwait(item, wait_ms, true) == 0) return true;
  std::lock_guard<CMutexLock> g(m_lock);
  m_total -= std::min<uint64_t>(m_total, len);
  return false;
}

bool CBufferQueueEx::PushBuffer(CRefObj<IBuffer> buffer) {
  if (!buffer) return false;
  const unsigned long size = buffer->GetSize();
  // The copy, not the caller's buffer, is queued, so the caller may reuse its buffer at once; the
  // size serves as both the piece length and its end.
  return Enqueue(ITEM(Copy(buffer->GetPointer(), size), size, size, false), kInfiniteMs);
}

bool CBufferQueueEx::TryPushBuffer(const void* data, unsigned long len) {
  // A null pointer is accepted only with len 0, which queues an empty item.
  if (!data && len > 0) return false;
  return Enqueue(ITEM(Copy(data, len), len, len, false), 0);
}

bool CBufferQueueEx::TryPushShared(const CRefObj<IBuffer>& buffer, unsigned long offset, unsigned long len) {
  // Checking offset first and then len against capacity - offset keeps offset + len from
  // overflowing: capacity 100 and offset 60 allow len up to 40.
  if (!buffer || offset > buffer->GetBufferSize() || len > buffer->GetBufferSize() - offset) return false;
  return Enqueue(ITEM(buffer, len, offset + len, true), 0);
}

void CBufferQueueEx::Retire(ITEM& used) {
  IBuffer* b = used.pBuffer;
  // Only the queue's own small copies become spares, at most kSpares of them; any other buffer is
  // released with the item.
  if (b && !used.bShared && m_spares.size() < kSpares && b->GetBufferSize() <= kSpareBytes) {
    m_spares.push_back(std::move(used.pBuffer));
  }
  used = ITEM();
}

bool CBufferQueueEx::TakeCurrent(unsigned long timeout_ms) {
  {
    std::lock_guard<CMutexLock> g(m_lock);
    // A partly taken item is finished before the next one is popped, so one pop never spans two
    // pushed buffers.
    if (m_current.ulLeft > 0) return true;
  }
  ITEM next;
  unsigned int wait = timeout_ms >= kInfiniteMs ? kInfiniteMs : static_cast<unsigned int>(timeout_ms);
  if (m_queue.pop_timedwait(next, wait) != 0) return false;
  std::lock_guard<CMutexLock> g(m_lock);
  m_current = next;
  return true;
}

unsigned long CBufferQueueEx::PopFront(void* dst, unsigned long max_bytes, unsigned long timeout_ms) {
  if (!dst || !TakeCurrent(timeout_ms)) return 0;
  // The bytes are taken under the lock and copied outside it, so a pusher
  // never waits for the copy; `held` (or `used`, once this pop finishes the
  // item) keeps them alive meanwhile, and a used-up copy becomes a spare only
  // after it was read.
  ITEM used;
  CRefObj<IBuffer> held;
  const char* src;
  unsigned long n;
  {
    std::lock_guard<CMutexLock> g(m_lock);
    n = std::min<unsigned long>(max_bytes, m_current.ulLeft);
    // This also answers 0 for max_bytes 0 or an empty item, which stays current until the next
    // TakeCurrent replaces it.
    if (n == 0 || !m_current.pBuffer) return 0;
    // The remaining bytes start at ulEnd - ulLeft: offset 100 and len 50 give ulEnd 150; after 20
    // are taken, ulLeft is 30 and the next pop starts at 120.
    src = m_current.pBuffer->GetPointer() + (m_current.ulEnd - m_current.ulLeft);
    m_current.ulLeft -= static_cast<uint32_t>(n);
    m_total -= std::min<uint64_t>(m_total, n);
    if (m_current.ulLeft == 0) {
      used = std::move(m_current);
      m_current = ITEM();
    } else {
      held = m_current.pBuffer;
    }
  }
  std::memcpy(dst, src, n);
  if (used.pBuffer) {
    std::lock_guard<CMutexLock> g(m_lock);
    Retire(used);
  }
  return n;
}

CRefObj<IBuffer> CBufferQueueEx::PopFrontBuffer(unsigned long max_bytes, unsigned long timeout_ms) {
  if (!TakeCurrent(timeout_ms)) return nullptr;
  unsigned long n;
  {
    std::lock_guard<CMutexLock> g(m_lock);
    n = std::min<unsigned long>(max_bytes, m_current.ulLeft);
    if (n == 0 || !m_current.pBuffer) return nullptr;
  }
  CRefObj<IBuffer> piece = g_pMemAlloctor->GetFreeBuffer(n);
  if (!piece || piece->GetBufferSize() < n) return nullptr;
  // A current item already exists, so PopFront does not wait; if it still answers 0, no piece is
  // returned.
  n = PopFront(piece->GetPointer(), n, 0);
  if (n == 0) return nullptr;
  piece->SetSize(n);
  return piece;
}

CRefObj<IBuffer> CBufferQueueEx::PopFrontView(unsigned long max_bytes, unsigned long timeout_ms) {
  if (!TakeCurrent(timeout_ms)) return nullptr;
  std::lock_guard<CMutexLock> g(m_lock);
  const unsigned long n = std::min<unsigned long>(max_bytes, m_current.ulLeft);
  if (n == 0 || !m_current.pBuffer) return nullptr;
  char* at = m_current.pBuffer->GetPointer() + (m_current.ulEnd - m_current.ulLeft);
  // The view holds a reference to the item's buffer, so the bytes outlive the item.
  CRefObj<IBuffer> view(new CStoreBuffer_T<CRefObj<IBuffer>>(m_current.pBuffer, at, n));
  m_current.ulLeft -= static_cast<uint32_t>(n);
  m_total -= std::min<uint64_t>(m_total, n);
  if (m_current.ulLeft == 0) m_current = ITEM();  // not Retire: the view reads it
  return view;
}

uint64_t CBufferQueueEx::QueuedBytes() {
  std::lock_guard<CMutexLock> g(m_lock);
  return m_total;
}

bool CBufferQueueEx::Reset() {
  std::lock_guard<CMutexLock> g(m_lock);
  m_current = ITEM();
  m_queue.close();
  m_queue.open(0);
  m_total = 0;
  return true;
}

bool CBufferQueueEx::Clear() {
  std::lock_guard<CMutexLock> g(m_lock);
  m_current = ITEM();
  m_queue.close();
  m_total = 0;
  return true;
}
