// A reference-counted object whose count lives in a separate, shared counter
// object, so that a holder of the counter (a weak holder) can learn that the
// object is gone and can never revive it.
// Thread-safe: the counter serialises Increment/Decrement with a spin word.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/base/reference.h"

class IReferenceCounter : public virtual IReference {
 public:
  // Answers the new count, or 0 when the count has already fallen to 0 (the
  // object is gone and cannot be revived).
  virtual long Increment() = 0;
  // Answers the new count; at 0 the counter is marked dead; -1 when it was dead.
  virtual long Decrement() = 0;
};

// The shared counter. Its own lifetime is counted separately (see
// ReferenceEx_T): the object holds one reference, weak holders others.
class ReferenceCounter : public IReferenceCounter {
 public:
  long Increment() override;
  long Decrement() override;

 private:
  void TakeBusy();
  void FreeBusy() { m_busy.store(0, std::memory_order_release); }

  std::atomic<int32_t> m_busy{0};  // 0 free, 1 taken; guards m_alive with m_count
  std::atomic<int32_t> m_count{0};
  bool m_alive = true;
};

// The counter object as allocated: ReferenceCounter with a CReference count of
// its own lifetime.
template <class T>
using ReferenceEx_T = CReference_T<T>;

class IReferenceEx : public virtual IReference {
 public:
  // The shared counter, with a reference; null once the object no longer exists.
  virtual CRefObj<IReferenceCounter> RefCounter() { return nullptr; }
};

// Base of objects counted through a shared counter. The creator takes the first
// reference; the Release that brings the shared count to 0 deletes the object,
// which releases its reference on the counter.
class ReferenceEx : public IReferenceEx {
 public:
  ReferenceEx();
  ~ReferenceEx() override;
  ReferenceEx(const ReferenceEx&) = delete;
  ReferenceEx& operator=(const ReferenceEx&) = delete;

  long AddRef() override;
  long Release() override;
  CRefObj<IReferenceCounter> RefCounter() override;

 private:
  std::atomic<int32_t> m_exist{1};
  IReferenceCounter* m_counter;  // one reference held from construction to destruction
};
