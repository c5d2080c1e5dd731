// IBuffer: a reference-counted block of bytes with a used size inside a
// capacity, plus one word of user data a stream may attach to a buffer it is
// processing.
// A buffer's count is thread-safe; its bytes and size are not: one thread
// fills a buffer, then hands it on.
#pragma once

#include "core/base/reference.h"

class IMemAlloctor;

class IBuffer : public virtual IReference {
 public:
  // First byte of the used range. Writers append at GetPointer() + GetSize()
  // and then grow the size.
  virtual char* GetPointer() = 0;
  // Bytes in use.
  virtual unsigned long GetSize() = 0;
  // Sets the used size, at most the capacity; answers the size set.
  virtual unsigned long SetSize(unsigned long size) = 0;
  // Capacity seen from GetPointer().
  virtual unsigned long GetBufferSize() = 0;
  // Capacity of the memory block itself.
  virtual unsigned long GetActualSize() = 0;
  virtual char* GetActualPointer() = 0;
  // The allocator that made the memory; null for views.
  virtual CRefObj<IMemAlloctor> GetCurAlloctor() = 0;
  // Grows or shrinks the capacity through the allocator, keeping the bytes;
  // answers the new memory, null on failure (the old memory is kept then).
  virtual void* Realloc(unsigned long size) = 0;
  // Replaces the memory and capacity (the size is left alone); answers the old
  // memory. Used by allocators.
  virtual void* Reset(void* data, unsigned long capacity) = 0;
  // Stores a new user data word and answers the previous one.
  virtual void* SetUserData(void* data) {
    void* old = m_pUserData;
    m_pUserData = data;
    return old;
  }
  virtual void* GetUserData() { return m_pUserData; }

  unsigned long GetFreeSize() { return GetBufferSize() - GetSize(); }

 private:
  void* m_pUserData = nullptr;
};
