// CPacedThread: a worker that sends now and then and pauses in between
// (hole punching, the forward handshake). A stop ends the current pause at
// once, so whoever stops it (the UDP stack's thread among them) never sits
// out a pause.
// Threading: the worker runs ThreadLoop; StopNow may be called from any
// other thread, by several at once (each returns once the worker has ended).
#pragma once

#include <atomic>
#include <mutex>

#include "core/base/base_thread.h"
#include "core/base/reference.h"
#include "core/base/timer.h"

class CPacedThread : public CBaseThread, public CReference {
 public:
  CPacedThread() = default;
  // A derived class calls StopNow() in its own destructor: the worker calls
  // its virtuals.
  ~CPacedThread() override = default;

  // Requests the stop, ends the pause in progress and joins the worker.
  // Nothing to do when it never ran or has been joined.
  void StopNow();
  bool StopRequested() const { return m_stop.load(); }

 protected:
  // Worker: pauses `ms` milliseconds; false when a stop came (before or
  // during the pause).
  bool Pause(unsigned ms);

 private:
  CTimer m_timer;
  std::atomic<bool> m_stop{false};
  std::mutex m_joinLock;  // one stopper joins; the others wait for it
};
