// Intrusive reference counting: the IReference interface, the CReference
// counting mix-in, CReference_T<T> for classes that do not count themselves,
// and the owning pointer CRefObj<T>.
// Counts change only by atomic add, so references may be taken and dropped on
// any thread; a single CRefObj object is not itself thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// Interface of every reference-counted object. Interfaces that several
// implementations share derive from it virtually, so one object has one count.
class IReference {
 public:
  virtual ~IReference() = default;
  virtual long AddRef() = 0;
  virtual long Release() = 0;
};

// The counting mix-in. A new object has count 0; whoever creates it takes the
// first reference (normally by storing it in a CRefObj). The Release that
// brings the count to 0 deletes the object; the delete guard makes sure an
// object whose count falls to 0 a second time (a reference taken while it was
// being destroyed) is deleted only once.
class CReference {
 public:
  CReference() = default;
  CReference(const CReference&) = delete;
  CReference& operator=(const CReference&) = delete;
  virtual ~CReference() = default;

  virtual long AddRef() { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
  virtual long Release() {
    int32_t n = m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n != 0) return n;
    if (m_deleteGuard.fetch_sub(1, std::memory_order_acq_rel) - 1 == 0) delete this;
    return 0;
  }

 private:
  std::atomic<int32_t> m_count{0};
  std::atomic<int32_t> m_deleteGuard{1};
};

// Makes an arbitrary class T reference counted: the object is a T and an
// IReference whose count lives in the (virtual) CReference part. T may itself
// be an interface that derives virtually from IReference.
template <class T>
class CReference_T : virtual CReference, public T, public virtual IReference {
 public:
  template <class... Args>
  explicit CReference_T(Args&&... args) : T(std::forward<Args>(args)...) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
};

// Owning pointer over any type with AddRef and Release. It takes a reference
// when built from a pointer, copied or assigned, and drops it when destroyed or
// reassigned. Assignment takes the new reference before dropping the old one,
// so self-assignment is harmless.
template <class T>
class CRefObj {
 public:
  CRefObj() = default;
  CRefObj(std::nullptr_t) {}
  CRefObj(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  CRefObj(const CRefObj& other) : CRefObj(other.m_p) {}
  CRefObj(CRefObj&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  template <class U>
  CRefObj(const CRefObj<U>& other) : CRefObj(static_cast<T*>(other.get())) {}
  ~CRefObj() {
    if (m_p) m_p->Release();
  }

  CRefObj& operator=(T* p) {
    if (p) p->AddRef();
    T* old = m_p;
    m_p = p;
    if (old) old->Release();
    return *this;
  }
  CRefObj& operator=(const CRefObj& other) { return *this = other.m_p; }
  CRefObj& operator=(CRefObj&& other) noexcept {
    if (this != &other) {
      T* old = m_p;
      m_p = other.m_p;
      other.m_p = nullptr;
      if (old) old->Release();
    }
    return *this;
  }

  T* get() const { return m_p; }
  operator T*() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }

  // Takes over a reference the caller already owns (for example the one that
  // IMemAlloctor::GetFreeBuffer(IBuffer**, size) hands out), without AddRef.
  void Attach(T* p) {
    T* old = m_p;
    m_p = p;
    if (old) old->Release();
  }
  // Gives up the held reference to the caller, without Release.
  T* Detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }

 private:
  T* m_p = nullptr;
};
