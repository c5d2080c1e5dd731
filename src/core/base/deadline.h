// Deadline: the moment on the process's millisecond clock (gettickcount)
// after which a blocking wait gives up, so that a wait made of several steps
// (connect, then handshake, then read) keeps one limit in total.
// A value type; safe to copy between threads.
#pragma once

#include <climits>
#include <cstdint>

#include "core/base/tick.h"

class Deadline {
 public:
  // `timeout_ms` from now; kInfiniteMs (all bits set) or more never passes.
  static Deadline After(uint64_t timeout_ms) {
    return timeout_ms >= kInfiniteMs ? Never() : Deadline(gettickcount() + timeout_ms);
  }
  static Deadline Never() { return Deadline(kNever); }
  // Whichever of the two passes first.
  static Deadline Earlier(Deadline a, Deadline b) { return a.at_ < b.at_ ? a : b; }

  bool IsNever() const { return at_ == kNever; }
  bool Passed() const { return !IsNever() && gettickcount() >= at_; }

  // What is left as a time-out: kInfiniteMs for a deadline that never
  // passes, 0 once it has passed, otherwise below kInfiniteMs.
  unsigned long LeftMs() const {
    if (IsNever()) return kInfiniteMs;
    uint64_t now = gettickcount();
    if (now >= at_) return 0;
    uint64_t left = at_ - now;
    return left >= kInfiniteMs ? kInfiniteMs - 1 : static_cast<unsigned long>(left);
  }

  // What is left as poll()'s time-out: -1 for none, 0 once passed, at most
  // INT_MAX.
  int PollMs() const {
    if (IsNever()) return -1;
    uint64_t now = gettickcount();
    if (now >= at_) return 0;
    uint64_t left = at_ - now;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }

 private:
  static constexpr uint64_t kNever = UINT64_MAX;
  explicit Deadline(uint64_t at) : at_(at) {}
  uint64_t at_;
};
