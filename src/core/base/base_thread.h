// CBaseThread: the base of every long-running worker thread.
// Run/RunOnce/Stop are called by the owner (one thread at a time); ThreadLoop,
// OnBegin and OnExit run on the worker thread. Stop does not interrupt a
// ThreadLoop that blocks: the subclass must return from it.
// A thread cannot join itself: a Stop on the worker thread only asks it to
// end, and the thread stays joinable until a Stop from another thread (at the
// latest the owner's destructor's) joins it. The object must therefore never
// be destroyed on its own worker thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

class CBaseThread {
 public:
  CBaseThread() = default;
  virtual ~CBaseThread() = default;
  CBaseThread(const CBaseThread&) = delete;
  CBaseThread& operator=(const CBaseThread&) = delete;

  // Starts a joinable thread that calls ThreadLoop until it answers false or a
  // stop is requested. True when started or already running.
  virtual bool Run() { return Run_(false); }
  // Starts a detached thread that calls ThreadLoop once. A run-once thread is
  // never waited for (do not Stop it while it runs).
  virtual bool RunOnce() { return Run_(true); }
  // Requests the stop and joins the thread; answers true. Called on the
  // worker thread itself it only requests the stop: the thread ends when
  // ThreadLoop returns and is joined by the next Stop from another thread.
  // Nothing happens when no thread runs.
  virtual bool Stop();
  virtual bool Run_(bool once);
  // Answers true to go on calling it.
  virtual bool ThreadLoop() = 0;
  // Requests the stop and joins the thread; the argument is not used.
  virtual bool WaitForStop(unsigned long timeout_ms);
  virtual void OnExit() {}
  virtual void OnBegin() {}

  // Running and the loop not yet left.
  bool IsRunning() const { return m_bRunning && !m_bExited; }
  // True when called on this object's (joinable) worker thread.
  bool IsCurrentThread();

 protected:
  bool IsStopRequested() const { return m_bStopRequested; }

 private:
  static void* ThreadProc(void* self);

  std::mutex m_handleLock;  // guards m_hThread and m_bHaveThread; never held while joining
  pthread_t m_hThread{};
  bool m_bHaveThread = false;
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bStopRequested{false};
  std::atomic<bool> m_bExited{false};
  std::atomic<bool> m_bRunOnce{false};
};
