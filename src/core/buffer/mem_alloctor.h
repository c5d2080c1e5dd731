// Buffer allocators: the IMemAlloctor interface, the heap allocator template
// CMemAlloctorEx<B>, the process-wide g_pMemAlloctor and cpy2buf.
// Allocators are thread-safe: each buffer is one malloc, its destruction one
// free; nothing is pooled.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"

class IMemAlloctor : public virtual IReference {
 public:
  // A new buffer of capacity `size` (clamped to GetMaxBufferSize) with used
  // size 0; null when memory cannot be had.
  virtual CRefObj<IBuffer> GetFreeBuffer(unsigned long size) = 0;
  // Frees the memory of a buffer being destroyed; false for null.
  virtual bool FreeBuff(IBuffer* buffer) = 0;
  virtual unsigned long GetMaxBufferSize() = 0;
  // Resizes a buffer's memory keeping its bytes; answers the new memory, or
  // null (the buffer then keeps its old memory, unless size is 0).
  virtual void* Realloc(IBuffer* buffer, unsigned long size) = 0;
  virtual CRefObj<IBuffer> CreateBuffer(unsigned long size) = 0;

  // Hands the caller a buffer with one reference of its own in *out (adopt it
  // with CRefObj::Attach or Release it); false for a null out or no buffer.
  bool GetFreeBuffer(IBuffer** out, unsigned long size) {
    if (!out) return false;
    *out = nullptr;
    CRefObj<IBuffer> b = GetFreeBuffer(size);
    if (!b) return false;
    *out = b.Detach();
    return true;
  }
};

// The heap allocator. B is the buffer class it builds: constructible from
// (IMemAlloctor* allocator, void* data, unsigned long capacity).
template <class B>
class CMemAlloctorEx : public IMemAlloctor, CReference {
 public:
  static constexpr uint32_t kNoLimit = 0xffffffffu;

  explicit CMemAlloctorEx(uint32_t max_buffer_size = kNoLimit) : m_ulMaxBufferSize(max_buffer_size) {}

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  using IMemAlloctor::GetFreeBuffer;
  CRefObj<IBuffer> GetFreeBuffer(unsigned long size) override { return CreateBuffer(size); }

  CRefObj<IBuffer> CreateBuffer(unsigned long size) override {
    if (size > GetMaxBufferSize()) size = GetMaxBufferSize();
    void* data = nullptr;
    if (size > 0) {
      data = std::malloc(size);
      if (!data) return nullptr;
    }
    return CRefObj<IBuffer>(new B(this, data, size));
  }

  bool FreeBuff(IBuffer* buffer) override {
    if (!buffer) return false;
    if (void* p = buffer->GetActualPointer()) std::free(p);
    return true;
  }

  unsigned long GetMaxBufferSize() override { return m_ulMaxBufferSize; }

  void* Realloc(IBuffer* buffer, unsigned long size) override {
    if (!buffer) return nullptr;
    void* p = nullptr;
    if (size == 0) {
      // realloc(p, 0) frees p; say so plainly.
      std::free(buffer->GetActualPointer());
    } else {
      p = std::realloc(buffer->GetActualPointer(), size);
      if (!p) return nullptr;
    }
    buffer->Reset(p, size);
    // A shrink below the used size takes the size down with it, so the free
    // size (capacity - size) never underflows.
    if (buffer->GetSize() > size) buffer->SetSize(size);
    return p;
  }

 private:
  uint32_t m_ulMaxBufferSize;
};

// The process-wide heap allocator without a size limit; exists from before the
// main procedure and is never destroyed (core/base/immortal.h).
extern CRefObj<IMemAlloctor>& g_pMemAlloctor;

// A new buffer from the allocator (g_pMemAlloctor for the first form) holding
// a copy of `len` bytes, its size set to len; null when the allocator is null
// or gives no buffer.
CRefObj<IBuffer> cpy2buf(const void* data, unsigned long len);
CRefObj<IBuffer> cpy2buf(IMemAlloctor* allocator, const void* data, unsigned long len);
