#include "core/buffer/mem_alloctor.h"

#include <cstring>

#include "core/base/immortal.h"
#include "core/buffer/mem_buffer.h"

namespace {

// Built before any other static object but the logger, so that static objects
// may take buffers in their constructors, and never destroyed: threads still
// running while the process ends take buffers too.
quorv::Immortal<CRefObj<IMemAlloctor>> g_allocator __attribute__((init_priority(102)))(
    new CMemAlloctorEx<CMemBuffer>());

}  // namespace

CRefObj<IMemAlloctor>& g_pMemAlloctor = g_allocator.value;

CRefObj<IBuffer> cpy2buf(IMemAlloctor* allocator, const void* data, unsigned long len) {
  if (!allocator) return nullptr;
  CRefObj<IBuffer> b = allocator->GetFreeBuffer(len);
  if (!b || b->GetBufferSize() < len) return nullptr;
  if (len > 0) std::memcpy(b->GetPointer(), data, len);
  b->SetSize(len);
  return b;
}

CRefObj<IBuffer> cpy2buf(const void* data, unsigned long len) { return cpy2buf(g_pMemAlloctor, data, len); }
