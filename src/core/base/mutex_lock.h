// The lock interface and the recursive mutex that guards every list shared
// between threads.
// Thread-safe; the thread that holds a CMutexLock may lock it again and must
// unlock it as often as it locked it.
#pragma once

#include <pthread.h>

#include <cstdint>

class ILockItem {
 public:
  virtual bool Lock() = 0;
  virtual bool Unlock() = 0;
  virtual ~ILockItem() = default;
};

class CMutexLock : public ILockItem {
 public:
  // The name only documents the lock at its declaration; it is not used.
  explicit CMutexLock(const char* name = nullptr);
  ~CMutexLock() override;
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;

  bool Lock() override;
  bool Unlock() override;
  // Locks when the lock is free or this thread holds it; false at once otherwise.
  bool TryLock();
  // Locks unless gettickcount() reaches `deadline_ms` first; false then,
  // without the lock. The thread that holds the lock gets it again at once.
  bool LockUntil(uint64_t deadline_ms);

  // Lower-case spellings so std::lock_guard / std::unique_lock and
  // std::condition_variable_any can hold the lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  pthread_mutex_t m_mutex;
};
