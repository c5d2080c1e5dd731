// A descriptor that a poll() loop watches so that other threads can cut its
// wait short. Signal() may be called from any thread; Drain() by the thread
// that polls.
#pragma once

namespace quorv::platform {

class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // The descriptor to watch for readability; -1 when none could be made
  // (the loop then only wakes at the end of its time-out).
  int fd() const { return m_fd; }
  // Makes fd() readable until the next Drain().
  void Signal();
  // Consumes every pending signal.
  void Drain();

 private:
  int m_fd = -1;
};

}  // namespace quorv::platform
