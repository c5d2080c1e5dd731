// CMemBuffer: the heap buffer that CMemAlloctorEx hands out.
// Its count is thread-safe; bytes and size belong to one thread at a time.
#pragma once

#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/buffer/mem_alloctor.h"

class CMemBuffer : public IBuffer, public CReference {
 public:
  // `allocator` (referenced; may be null) made `data`, a block of `capacity`
  // bytes (null for 0). Destruction hands the memory back to the allocator;
  // without one the memory stays the caller's.
  CMemBuffer(IMemAlloctor* allocator, void* data, unsigned long capacity);
  ~CMemBuffer() override;

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  char* GetPointer() override { return m_pData; }
  unsigned long GetSize() override { return m_ulSize; }
  unsigned long SetSize(unsigned long size) override;
  unsigned long GetBufferSize() override { return m_ulActualSize; }
  unsigned long GetActualSize() override { return m_ulActualSize; }
  char* GetActualPointer() override { return m_pData; }
  CRefObj<IMemAlloctor> GetCurAlloctor() override { return CRefObj<IMemAlloctor>(m_pAlloctor); }
  void* Realloc(unsigned long size) override;
  void* Reset(void* data, unsigned long capacity) override;

 private:
  IMemAlloctor* m_pAlloctor;  // one reference held for the buffer's life
  char* m_pData;
  unsigned long m_ulSize = 0;
  unsigned long m_ulActualSize;
};
