// Recursive critical section: the thread that holds it may enter it again.
// Thread-safe by nature; CritScope holds one for the life of a scope.
#pragma once

#include <mutex>

namespace talk_base {

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class CritScope {
 public:
  explicit CritScope(CriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~CritScope() { cs_->Leave(); }
  CritScope(const CritScope&) = delete;
  CritScope& operator=(const CritScope&) = delete;

 private:
  CriticalSection* cs_;
};

}  // namespace talk_base
