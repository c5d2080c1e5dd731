// Intrusive reference counting: RefCountInterface is what scoped_refptr holds,
// RefCountedObject<T> adds an atomic count to any T. A new object has count 0;
// the Release that brings it to 0 deletes it. Counting is thread-safe.
#pragma once

#include <atomic>
#include <utility>

namespace talk_base {

class RefCountInterface {
 public:
  virtual int AddRef() = 0;
  virtual int Release() = 0;

 protected:
  virtual ~RefCountInterface() = default;
};

template <class T>
class RefCountedObject : public T {
 public:
  template <typename... Args>
  explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

  virtual int AddRef() { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }

  virtual int Release() {
    int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
  }

 protected:
  virtual ~RefCountedObject() = default;

 private:
  std::atomic<int> ref_count_{0};
};

}  // namespace talk_base
