#include "core/buffer/mem_alloctor.h"

#include <cstring>

#include "core/buffer/mem_buffer.h"

// Built before any other static object (and destroyed after them), so that
// static objects may take buffers in their constructors and destructors.
CRefObj<IMemAlloctor> g_pMemAlloctor __attribute__((init_priority(102))) = new CMemAlloctorEx<CMemBuffer>();

CRefObj<IBuffer> cpy2buf(IMemAlloctor* allocator, const void* data, unsigned long len) {
  if (!allocator) return nullptr;
  CRefObj<IBuffer> b = allocator->GetFreeBuffer(len);
  if (!b || b->GetBufferSize() < len) return nullptr;
  if (len > 0) std::memcpy(b->GetPointer(), data, len);
  b->SetSize(len);
  return b;
}

CRefObj<IBuffer> cpy2buf(const void* data, unsigned long len) { return cpy2buf(g_pMemAlloctor, data, len); }
