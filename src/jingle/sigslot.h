// Signals and slots: a signal<Args...> calls the member functions connected to
// it; an object whose members are connected derives from has_slots, which
// disconnects it from every signal when it is destroyed.
// Threading: connect, disconnect and emit may be called from any thread. A
// signal holds its own recursive lock while it emits, so a slot may connect or
// disconnect on the same signal. The emitting side must keep a slot's object
// alive for the whole emit; an object that is destroyed on another thread
// than the emitter's disconnects first (its has_slots base does this only
// after the derived parts are gone).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace sigslot {

class has_slots;

class _signal_base {
 public:
  virtual ~_signal_base() = default;
  // Called by a has_slots that goes away: forget its slots, tell it nothing.
  virtual void slot_disconnect(has_slots* obj) = 0;

 protected:
  static void attach(has_slots* obj, _signal_base* sig);
  static void detach(has_slots* obj, _signal_base* sig);
};

class has_slots {
 public:
  has_slots() = default;
  has_slots(const has_slots&) = delete;
  has_slots& operator=(const has_slots&) = delete;
  virtual ~has_slots() { disconnect_all(); }

  void disconnect_all() {
    std::set<_signal_base*> senders;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      senders.swap(senders_);
    }
    // Outside our lock: a signal takes its own lock first, then ours.
    for (_signal_base* s : senders) s->slot_disconnect(this);
  }

 private:
  friend class _signal_base;
  std::mutex mutex_;  // guards senders_; taken after a signal's lock
  std::set<_signal_base*> senders_;
};

inline void _signal_base::attach(has_slots* obj, _signal_base* sig) {
  std::lock_guard<std::mutex> lock(obj->mutex_);
  obj->senders_.insert(sig);
}

inline void _signal_base::detach(has_slots* obj, _signal_base* sig) {
  std::lock_guard<std::mutex> lock(obj->mutex_);
  obj->senders_.erase(sig);
}

template <typename... Args>
class signal : public _signal_base {
 public:
  signal() = default;
  signal(const signal&) = delete;
  signal& operator=(const signal&) = delete;
  ~signal() override { disconnect_all(); }

  template <class T>
  void connect(T* obj, void (T::*pmf)(Args...)) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    slots_.push_back(Slot{obj, next_id_++, [obj, pmf](Args... args) { (obj->*pmf)(args...); }});
    attach(obj, this);
  }

  void disconnect(has_slots* obj) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    remove_slots(obj);
    detach(obj, this);
  }

  void disconnect_all() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const Slot& s : slots_) detach(s.obj, this);
    slots_.clear();
  }

  bool is_empty() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return slots_.empty();
  }

  void emit(Args... args) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Slot> snapshot = slots_;
    for (const Slot& s : snapshot) {
      // A slot called earlier in this emit may have disconnected this one.
      bool connected = std::any_of(slots_.begin(), slots_.end(), [&](const Slot& c) { return c.id == s.id; });
      if (connected) s.call(args...);
    }
  }
  void operator()(Args... args) { emit(args...); }

  void slot_disconnect(has_slots* obj) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    remove_slots(obj);
  }

 private:
  struct Slot {
    has_slots* obj;
    uint64_t id;
    std::function<void(Args...)> call;
  };

  void remove_slots(has_slots* obj) {
    slots_.erase(std::remove_if(slots_.begin(), slots_.end(), [obj](const Slot& s) { return s.obj == obj; }),
                 slots_.end());
  }

  mutable std::recursive_mutex mutex_;  // guards slots_ and next_id_; held during emit
  std::vector<Slot> slots_;
  uint64_t next_id_ = 0;
};

template <typename A1>
using signal1 = signal<A1>;
template <typename A1, typename A2>
using signal2 = signal<A1, A2>;

}  // namespace sigslot
