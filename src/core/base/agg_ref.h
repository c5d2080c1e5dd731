// Aggregated reference: a part object (a handler or decorator attached to a
// stream) whose outside references also keep an outer object alive.
// AddRef/Release go to the outer object and to the part's own count; the
// embedded INTERNAL_REF counts only the part, so the outer object can hold the
// part without holding itself through it. Counts are atomic.
#pragma once

#include "core/base/reference.h"

template <class I = IReference>
class CAggRef_T : CReference, public I {
 public:
  // Answers AddRef/Release with the owner's internal count only.
  class INTERNAL_REF : public IReference {
   public:
    explicit INTERNAL_REF(CAggRef_T* owner) : m_owner(owner) {}
    long AddRef() override { return m_owner->InternalAddRef(); }
    long Release() override { return m_owner->InternalRelease(); }

   private:
    CAggRef_T* m_owner;
  };

  // `outer` must outlive every external reference to this part.
  explicit CAggRef_T(IReference* outer) : m_internal(this), m_outer(outer) {}
  ~CAggRef_T() override = default;

  long AddRef() override {
    m_outer->AddRef();
    return InternalAddRef();
  }
  long Release() override {
    m_outer->Release();
    return InternalRelease();
  }
  virtual long InternalAddRef() { return CReference::AddRef(); }
  virtual long InternalRelease() { return CReference::Release(); }

  // The reference the outer object keeps on this part.
  IReference* GetInternalRef() { return &m_internal; }
  IReference* GetOuter() const { return m_outer; }

 private:
  INTERNAL_REF m_internal;
  IReference* m_outer;
};
