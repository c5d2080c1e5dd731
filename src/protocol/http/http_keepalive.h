// The keep-alive pool of the HTTP client engine: idle connections that a
// server allowed to stay open, one per connection key (scheme "://"
// authority), each with an expiry, so that the next call to the same server
// reuses the connection.
// Threading: every operation takes the pool's lock once; any thread may call.
#pragma once

#include <sys/time.h>

#include <cassert>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/socket/velk_stream.h"

namespace http {

class connection_keepalive {
 public:
  // How long an idle connection is kept by default.
  static constexpr int kDefaultKeepTimeMs = 300000;

  // One pooled connection. Two tasks are the same when their keys are equal.
  struct keepalive_task {
    std::string key;
    CRefObj<velk::istream> stream;  // may be empty

    bool same(const keepalive_task& other) const { return key == other.key; }
    // The keep time is over: closes the connection and drops it.
    void done();
  };

  // Entries with a wall-clock expiry, kept in order of insertion.
  template <class T>
  class timer {
   public:
    struct task {
      int32_t sec;
      int32_t usec;
      T item;
    };

    // Adds a copy of `item` that expires `timeout_ms` from now.
    void set_timer(const T& item, uint64_t timeout_ms) {
      timeval now;
      int r = gettimeofday(&now, nullptr);
      assert(r == 0);
      (void)r;
      uint64_t usec = static_cast<uint64_t>(now.tv_usec) + (timeout_ms % 1000) * 1000;
      task t{static_cast<int32_t>(now.tv_sec + static_cast<time_t>(timeout_ms / 1000 + usec / 1000000)),
             static_cast<int32_t>(usec % 1000000), item};
      std::lock_guard<CMutexLock> hold(lock_);
      tasks_.push_back(std::move(t));
    }
    // Removes every entry with the item's key.
    void kill_timer(const T& item) {
      std::list<task> dropped;  // released after the lock
      std::lock_guard<CMutexLock> hold(lock_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->item.same(item)) dropped.splice(dropped.end(), tasks_, it);
        it = next;
      }
    }
    // A copy of the first entry with the item's key, else of the item.
    T get_timer(const T& item) {
      std::lock_guard<CMutexLock> hold(lock_);
      for (const task& t : tasks_) {
        if (t.item.same(item)) return t.item;
      }
      return item;
    }
    // Takes the first entry with the item's key out, with every other one of
    // that key; the item itself when there is none.
    T take_timer(const T& item) {
      std::list<task> dropped;
      std::lock_guard<CMutexLock> hold(lock_);
      T found = item;
      bool have = false;
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->item.same(item)) {
          if (!have) found = it->item;
          have = true;
          dropped.splice(dropped.end(), tasks_, it);
        }
        it = next;
      }
      return found;
    }
    // Finishes (T::done) and removes every entry whose expiry has come.
    void check_timeout() {
      timeval now;
      int r = gettimeofday(&now, nullptr);
      assert(r == 0);
      (void)r;
      std::list<task> expired;
      {
        std::lock_guard<CMutexLock> hold(lock_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
          auto next = std::next(it);
          if (it->sec < now.tv_sec || (it->sec == now.tv_sec && it->usec <= now.tv_usec)) {
            expired.splice(expired.end(), tasks_, it);
          }
          it = next;
        }
      }
      for (task& t : expired) t.item.done();
    }
    size_t size() {
      std::lock_guard<CMutexLock> hold(lock_);
      return tasks_.size();
    }

   private:
    CMutexLock lock_;  // guards tasks_
    std::list<task> tasks_;
  };

  // Takes the connection kept under `key` out of the pool (with any other of
  // that key); empty when there is none. The expiry is not looked at.
  CRefObj<velk::istream> get(const std::string& key);
  // Keeps `stream` under `key` for `timeout_ms`, replacing what was there.
  void insert(const std::string& key, velk::istream* stream, int timeout_ms);
  // Closes and drops every connection whose keep time is over.
  void check_timeout() { timer_.check_timeout(); }
  // Idle connections in the pool.
  size_t size() { return timer_.size(); }

  int keep_time_ms() const { return keep_time_ms_; }
  void set_keep_time_ms(int ms) { keep_time_ms_ = ms; }
  bool disabled() const { return disabled_; }
  void set_disabled(bool disabled) { disabled_ = disabled; }

 private:
  timer<keepalive_task> timer_;
  // Read and set by the engine under its process-wide lock.
  int keep_time_ms_ = kDefaultKeepTimeMs;
  bool disabled_ = false;
};

// The process's pool.
extern connection_keepalive& g_keepalive;  // never destroyed

// Closes the pooled connections whose keep time is over.
void check_keepalive();

}  // namespace http
