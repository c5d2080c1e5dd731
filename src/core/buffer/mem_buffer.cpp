/*
 * A heap buffer whose memory belongs to the allocator that made it and goes back to that allocator
 * on destruction.
 */
#include "core/buffer/mem_buffer.h"

#include <cassert>

CMemBuffer::CMemBuffer(IMemAlloctor* allocator, void* data, unsigned long capacity)
    : m_pAlloctor(allocator), m_pData(static_cast<char*>(data)), m_ulActualSize(capacity) {
  if (m_pAlloctor) m_pAlloctor->AddRef();
}

CMemBuffer::~CMemBuffer() {
  if (m_pAlloctor) {
    // FreeBuff reads this buffer's pointer, so the memory is freed before the reference on the
    // allocator is given up.
    m_pAlloctor->FreeBuff(this);
    m_pAlloctor->Release();
  }
}

unsigned long CMemBuffer::SetSize(unsigned long size) {
  assert(m_ulActualSize >= size && "m_ulActualSize >= size");
  // The assert stops debug builds; elsewhere an oversize request is clamped to the capacity.
  m_ulSize = size < m_ulActualSize ? size : m_ulActualSize;
  return m_ulSize;
}

void* CMemBuffer::Realloc(unsigned long size) {
  if (!m_pAlloctor) return nullptr;
  return m_pAlloctor->Realloc(this, size);
}

void* CMemBuffer::Reset(void* data, unsigned long capacity) {
  void* old = m_pData;
  m_pData = static_cast<char*>(data);
  m_ulActualSize = capacity;
  return old;
}
