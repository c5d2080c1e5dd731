// A reference that does not keep its target alive: it holds the target and the
// target's shared counter (ReferenceEx) and, on each use, first takes a strong
// reference through the counter, which fails once the target's count has
// reached zero. A WeakRefObj object itself is not thread-safe; its target may
// die on any thread.
#pragma once

#include "core/base/reference.h"
#include "core/base/reference_ex.h"

template <class T>
class WeakRefObj {
 public:
  WeakRefObj() = default;
  // `target` may be null; a target that is already being destroyed gives an
  // empty reference.
  WeakRefObj(T* target) { *this = target; }  // NOLINT(google-explicit-constructor)
  template <class U>
  WeakRefObj(const CRefObj<U>& target) : WeakRefObj(static_cast<T*>(target.get())) {}  // NOLINT

  WeakRefObj& operator=(T* target) {
    m_counter = target ? target->RefCounter() : CRefObj<IReferenceCounter>();
    m_target = m_counter ? target : nullptr;
    return *this;
  }

  // A strong reference to the target, or null when there is none or it is gone.
  CRefObj<T> lock() const {
    CRefObj<T> strong;
    if (m_counter && m_counter->Increment() > 0) strong.Attach(m_target);
    return strong;
  }

  void reset() { *this = nullptr; }

 private:
  T* m_target = nullptr;
  CRefObj<IReferenceCounter> m_counter;
};
