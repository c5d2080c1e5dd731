// A set of descriptors that the kernel keeps between waits, so that a loop
// watching many idle sockets pays only for the ones that change (epoll on
// Linux). Each socket registration is one-shot: once it reported, it stays
// silent until Arm() is called for it again, so a registration left behind by
// a descriptor closed under it (the kernel keeps it while a duplicate of the
// descriptor lives) reports at most once. Every registration carries a key,
// handed back with its events, by which the owner tells a current
// registration from such a leftover.
// Thread safety: every call may be made from any thread; the owner orders
// them for one descriptor.
#pragma once

#include <cstdint>

namespace quorv::platform {

class WatchSet {
 public:
  // What a registration waits for, and what an event reports.
  static constexpr uint32_t kRead = 1;
  static constexpr uint32_t kWrite = 2;
  static constexpr uint32_t kUrgent = 4;  // out-of-band data (reported always)
  static constexpr uint32_t kError = 8;   // an error or a hang-up (reported always)

  enum class Result {
    kOk,           // done: the registration waits (Add, Arm) or is gone (Remove)
    kClosed,       // the number is not an open descriptor
    kNotWatched,   // Arm, Remove: the number names no registered descriptor (closed and reused, or never added)
    kExists,       // Add: this descriptor is registered already
    kAlwaysReady,  // the descriptor cannot be waited on (a regular file): it is always ready
    kFailed,       // any other failure
  };

  struct Event {
    uint64_t key;
    uint32_t what;
  };

  WatchSet();
  ~WatchSet();
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;

  // False when the kernel gave no set; every other call then fails.
  bool ok() const { return m_fd >= 0; }

  // Registers `fd` under `key`, one-shot, for `what` (kRead, kWrite).
  Result Add(int fd, uint64_t key, uint32_t what);
  // Re-arms the registration of `fd`, now under `key` and for `what`. Also the
  // way to learn whether `fd` still names the descriptor that was added.
  Result Arm(int fd, uint64_t key, uint32_t what);
  // Drops the registration of `fd`. Like Arm, it tells whether `fd` still
  // named the descriptor that was added.
  Result Remove(int fd);
  // Registers a WakeEvent's descriptor under `key`, reported once for each
  // Signal (edge-triggered, not one-shot), so that it needs no Drain.
  Result AddWake(int fd, uint64_t key);

  // Waits up to `timeout_ms` (0: no wait) for events; answers how many were
  // stored in `events` (at most `capacity`), 0 on time-out or interruption,
  // -1 when the wait failed (errno tells why).
  int Wait(Event* events, int capacity, int timeout_ms);

 private:
  int m_fd = -1;
};

}  // namespace quorv::platform
