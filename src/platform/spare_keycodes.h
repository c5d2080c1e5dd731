// SpareKeycodes: the spare keycodes of one X display as every injector of
// this process on that display shares them. Texts typed at once take turns on
// them in the order they asked (a ticket queue, so a text that keeps asking
// cannot starve another), and every keycode the set has bound is typed
// through the set: one text never reads another's binding as a layout key.
// What the set records (the bindings in least-recently-used order, each
// keycode's last key event, the keycodes a key message holds down, who had
// the last turn) is read and changed only by the holder of a turn; the turn's
// hand-over orders those accesses between threads.
// The set lives as long as an injector of its display holds it; the last one
// to leave gives the bindings their empty mapping back (inside a turn).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorv::platform {

class SpareKeycodes {
 public:
  using Clock = std::chrono::steady_clock;
  // Who holds a turn or a key down: the injector, by its address.
  using Owner = const void*;

  struct Binding {
    uint32_t sym;
    uint8_t code;
  };

  // The set of `display` (the name as given to the injector), made on first
  // use; joined by the caller, which must Leave it.
  static std::shared_ptr<SpareKeycodes> Join(const std::string& display);
  // Answers whether the caller was the last: it then gives the bindings back
  // (holding a turn) and calls Forget.
  bool Leave();

  // One turn, taken in arrival order. Waiting ends early, with no turn, once
  // `ended` answers true (looked at every kLookMs).
  class Turn {
   public:
    Turn(SpareKeycodes& set, Owner owner, const std::function<bool()>& ended);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return m_held; }
    // Whether another owner had a turn since this owner's last one.
    bool HandedOver() const { return m_handedOver; }

   private:
    SpareKeycodes& m_set;
    uint64_t m_ticket = 0;
    bool m_held = false;
    bool m_handedOver = true;
  };

  // Waits, outside any turn, until a turn has ended since the call or
  // kLookMs passed: for a text that found every spare keycode held down.
  void AwaitChange();

  // How often a wait looks whether it should end.
  static constexpr int kLookMs = 20;

  // Read and changed only within a turn.
  std::list<Binding> bound;                      // least recently used first
  std::map<uint8_t, Clock::time_point> lastUse;  // last key event on each keycode bound
  std::map<uint8_t, Owner> held;                 // keycodes a key message holds down, and whose
  bool IsBound(uint8_t code) const;
  // Tests' seam, set within a turn: called with the keycodes a binding is
  // about to change, between its read of the mapping and the change, while
  // the server carries out no other client's request (so it must not wait on
  // the server without a bound).
  std::function<void(const std::vector<uint8_t>& codes)> beforeChange;
  // Forgets every binding and held key: they are no longer the set's.
  void Forget();

 private:
  std::mutex m_lock;  // guards everything below
  std::condition_variable m_changed;
  std::deque<uint64_t> m_queue;  // tickets waiting, the front one holding the turn
  uint64_t m_nextTicket = 0;
  uint64_t m_turnsEnded = 0;
  Owner m_lastHolder = nullptr;
  int m_members = 0;
};

}  // namespace quorv::platform
