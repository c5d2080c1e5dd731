/*
 * Wraps a recursive pthread mutex. Lock and Unlock ignore pthread's result and always answer true.
 * LockUntil turns a deadline on the monotonic clock into a series of short waits on the wall
 * clock.
 */
#include "core/base/mutex_lock.h"

#include <errno.h>
#include <time.h>

#include <algorithm>

#include "core/base/tick.h"

CMutexLock::CMutexLock(const char* /*name*/) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Being recursive lets the holding thread lock again, so TryLock and LockUntil succeed at once
  // for it.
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

bool CMutexLock::TryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }

bool CMutexLock::LockUntil(uint64_t deadline_ms) {
  // pthread_mutex_timedlock measures on the wall clock, which may be set
  // back: it waits in short slices, and the monotonic clock decides.
  constexpr uint64_t kSliceMs = 100;
  for (;;) {
    const uint64_t now = gettickcount();
    // Once the deadline has passed, one last non-blocking try is made, so a lock that is free
    // right then is still taken.
    if (now >= deadline_ms) return pthread_mutex_trylock(&m_mutex) == 0;
    // A deadline 250 ms away is waited out in slices of 100, 100 and 50 ms, each checked again
    // against gettickcount.
    const uint64_t slice = std::min<uint64_t>(deadline_ms - now, kSliceMs);
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(slice / 1000);
    until.tv_nsec += static_cast<long>(slice % 1000) * 1000000L;
    // Adding up to 999 ms can push tv_nsec past one second, and timedlock rejects an nsec value
    // that is out of range.
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    const int r = pthread_mutex_timedlock(&m_mutex, &until);
    if (r == 0) return true;
    // A timeout or an interruption goes round the loop again; any other error fails without taking
    // the lock.
    if (r != ETIMEDOUT && r != EINTR) return false;
  }
}
