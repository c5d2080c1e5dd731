#include "core/base/mutex_lock.h"

CMutexLock::CMutexLock(const char* /*name*/) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&m_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

CMutexLock::~CMutexLock() { pthread_mutex_destroy(&m_mutex); }

bool CMutexLock::Lock() {
  pthread_mutex_lock(&m_mutex);
  return true;
}

bool CMutexLock::Unlock() {
  pthread_mutex_unlock(&m_mutex);
  return true;
}
