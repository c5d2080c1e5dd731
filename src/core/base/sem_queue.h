// sem_queue<T>: a bounded blocking FIFO between any number of producer and
// consumer threads. Items are copied in and moved out; raw pointers in it are
// not referenced.
// Thread-safe. m_mutex guards the list and the open state; waits block on two
// condition variables whose timed waits run on the monotonic clock (steady
// clock), so a change of the time of day never shortens or stretches them.
// close() wakes every waiter (they answer -1) and returns only after all of
// them have left, so the queue may be destroyed right after close() returns.
// The CMutexLock base is not used by the queue itself: it is there for
// owners that serialise compound operations of their own on the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "core/base/mutex_lock.h"
#include "core/base/tick.h"

template <class T>
class sem_queue : public CMutexLock {
 public:
  static constexpr int kDefaultCapacity = 0x7fff;

  sem_queue() : CMutexLock("sem_queue") {}
  ~sem_queue() override { close(); }
  sem_queue(const sem_queue&) = delete;
  sem_queue& operator=(const sem_queue&) = delete;

  // Opens an empty queue for `capacity` items (0: 32767). False when already
  // open or for a negative capacity.
  bool open(int capacity) {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_bOpen || capacity < 0) return false;
    m_list.clear();
    m_count = 0;
    m_capacity = capacity == 0 ? kDefaultCapacity : static_cast<unsigned int>(capacity);
    m_bOpen = true;
    return true;
  }

  // Waits up to timeout_ms (kInfiniteMs: no limit) for a free slot, then puts
  // the value at the back (back) or the front (taken next). Answers 0 queued,
  // 1 time-out, -1 closed (also when closed during the wait).
  int push_timedwait(const T& value, unsigned int timeout_ms, bool back) {
    std::unique_lock<std::mutex> lk(m_mutex);
    int rc = wait_for(lk, m_notFull, timeout_ms, [this] { return m_count < m_capacity; });
    if (rc != 0) return rc;
    if (back) m_list.push_back(value);
    else m_list.push_front(value);
    ++m_count;
    lk.unlock();  // the woken reader need not wait for our lock
    m_notEmpty.notify_one();
    return 0;
  }

  // Waits up to timeout_ms (kInfiniteMs: no limit) for an item and moves the
  // front one to `out`. Answers 0 taken, 1 time-out, -1 closed.
  int pop_timedwait(T& out, unsigned int timeout_ms) {
    std::unique_lock<std::mutex> lk(m_mutex);
    int rc = wait_for(lk, m_notEmpty, timeout_ms, [this] { return m_count > 0; });
    if (rc != 0) return rc;
    take_front(out);
    lk.unlock();
    m_notFull.notify_one();
    return 0;
  }

  // Takes (removes) the front item without waiting; false when closed or empty.
  bool peek(T& out) {
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (!m_bOpen || m_count == 0) return false;
      take_front(out);
    }
    m_notFull.notify_one();
    return true;
  }

  // Threads inside a wait now, for a slot or an item.
  unsigned int waiting() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_waiters;
  }

  // Wakes every waiter, drops the queued items and marks the queue closed;
  // returns once no waiter is left inside. Answers 0; open() may follow.
  int close() {
    std::deque<T> dropped;
    {
      std::unique_lock<std::mutex> lk(m_mutex);
      if (!m_bOpen) return 0;
      m_bOpen = false;
      ++m_generation;
      dropped.swap(m_list);
      m_count = 0;
      m_notEmpty.notify_all();
      m_notFull.notify_all();
      m_idle.wait(lk, [this] { return m_waiters == 0; });
    }
    return 0;  // items are destroyed here, outside the lock
  }

 private:
  void take_front(T& out) {
    out = std::move(m_list.front());
    m_list.pop_front();
    --m_count;
  }

  // Waits until ready() holds. 0 ready, 1 time-out, -1 closed (or closed and
  // reopened meanwhile: a waiter of the old opening never takes new items).
  template <class Ready>
  int wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, unsigned int timeout_ms, Ready ready) {
    if (!m_bOpen) return -1;
    if (ready()) return 0;
    if (timeout_ms == 0) return 1;
    const unsigned long generation = m_generation;
    auto woken = [&] { return m_generation != generation || ready(); };
    ++m_waiters;
    bool ok;
    if (timeout_ms == kInfiniteMs) {
      cv.wait(lk, woken);
      ok = true;
    } else {
      ok = cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), woken);
    }
    if (--m_waiters == 0) m_idle.notify_all();
    if (m_generation != generation) return -1;
    return ok ? 0 : 1;
  }

  std::mutex m_mutex;
  unsigned int m_count = 0;  // items in m_list
  std::deque<T> m_list;
  unsigned int m_capacity = 0;
  bool m_bOpen = false;
  unsigned long m_generation = 0;  // bumped by close(); tells waiters their opening ended
  unsigned int m_waiters = 0;      // threads inside a wait; close() waits for 0
  std::condition_variable m_notFull;
  std::condition_variable m_notEmpty;
  std::condition_variable m_idle;
};
