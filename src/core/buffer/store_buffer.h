// Buffer views: a range of another buffer's memory presented as a buffer of its
// own, without copying. The view keeps the other buffer alive.
// CStoreBuffer_T<CRefObj<IBuffer>> holds the owner in a CRefObj;
// CStoreBuffer2_T<IBuffer> holds it as a plain pointer referenced at
// construction and released at destruction.
// Counts are thread-safe; bytes and size belong to one thread at a time.
#pragma once

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/buffer/mem_alloctor.h"

namespace store_buffer_detail {

// The part the two views share: pointer, size and capacity of the range.
class CViewBase : public IBuffer, public CReference {
 public:
  CViewBase(char* data, unsigned long len) : m_pData(data), m_ulSize(len), m_ulActualSize(len) {}

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  char* GetPointer() override { return m_pData; }
  unsigned long GetSize() override { return m_ulSize; }
  unsigned long SetSize(unsigned long size) override {
    m_ulSize = size < m_ulActualSize ? size : m_ulActualSize;
    return m_ulSize;
  }
  unsigned long GetBufferSize() override { return m_ulActualSize; }
  unsigned long GetActualSize() override { return m_ulActualSize; }
  char* GetActualPointer() override { return m_pData; }
  CRefObj<IMemAlloctor> GetCurAlloctor() override { return nullptr; }
  void* Realloc(unsigned long) override { return nullptr; }
  void* Reset(void*, unsigned long) override { return nullptr; }

 private:
  char* m_pData;
  unsigned long m_ulSize;
  unsigned long m_ulActualSize;
};

}  // namespace store_buffer_detail

// H is the holder of the owner buffer: CRefObj<IBuffer>.
template <class H>
class CStoreBuffer_T : public store_buffer_detail::CViewBase {
 public:
  // `data` .. `data + len` must lie inside `owner`'s memory.
  CStoreBuffer_T(const H& owner, char* data, unsigned long len) : CViewBase(data, len), m_owner(owner) {}

 private:
  H m_owner;
};

// I is the owner's interface type: IBuffer.
template <class I>
class CStoreBuffer2_T : public store_buffer_detail::CViewBase {
 public:
  // `data` .. `data + len` must lie inside `owner`'s memory.
  CStoreBuffer2_T(I* owner, char* data, unsigned long len) : CViewBase(data, len), m_pOwner(owner) {
    if (m_pOwner) m_pOwner->AddRef();
  }
  ~CStoreBuffer2_T() override {
    if (m_pOwner) m_pOwner->Release();
  }

 private:
  I* m_pOwner;
};
