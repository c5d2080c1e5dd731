#include "core/base/base_thread.h"

#include <cassert>

#include "core/base/tick.h"

bool CBaseThread::Run_(bool once) {
  std::lock_guard<std::mutex> g(m_handleLock);
  if (m_bRunning) return true;
  m_bRunOnce = once;
  m_bRunning = true;
  m_bStopRequested = false;
  m_bExited = false;
  // The handle is stored under m_handleLock before the thread can Stop itself.
  if (pthread_create(&m_hThread, nullptr, &CBaseThread::ThreadProc, this) != 0) {
    m_bRunning = false;
    m_bHaveThread = false;
    m_hThread = pthread_t{};
    return false;
  }
  m_bHaveThread = !once;
  return true;
}

void* CBaseThread::ThreadProc(void* arg) {
  auto* self = static_cast<CBaseThread*>(arg);
  // Wait until Run_ has finished writing the object: a run-once thread may
  // delete its object in OnExit, which must not happen while Run_ still uses it.
  { std::lock_guard<std::mutex> started(self->m_handleLock); }
  if (self->m_bRunOnce) pthread_detach(pthread_self());
  self->OnBegin();
  while (!self->m_bStopRequested && self->ThreadLoop() && !self->m_bRunOnce) {
  }
  self->m_bExited = true;
  self->OnExit();
  return nullptr;
}

bool CBaseThread::Stop() {
  if (m_bRunning) {
    if (IsCurrentThread()) {
      // The owner's next Stop from another thread joins it; until then the
      // object stays running, so Run does not start a second thread on it.
      m_bStopRequested = true;
      return true;
    }
    WaitForStop(kInfiniteMs);
    std::lock_guard<std::mutex> g(m_handleLock);
    m_bHaveThread = false;
    m_hThread = pthread_t{};
    m_bRunning = false;
  }
  return true;
}

bool CBaseThread::IsCurrentThread() {
  std::lock_guard<std::mutex> g(m_handleLock);
  return m_bHaveThread && pthread_equal(m_hThread, pthread_self());
}

bool CBaseThread::WaitForStop(unsigned long /*timeout_ms*/) {
  if (!m_bRunning) return true;
  m_bStopRequested = true;
  assert(!m_bRunOnce && "run_once == false");
  pthread_t thread;
  {
    std::lock_guard<std::mutex> g(m_handleLock);
    if (!m_bHaveThread) return true;  // run-once (detached) or already joined
    // A thread cannot join itself: it stays joinable for a stopper elsewhere.
    if (pthread_equal(m_hThread, pthread_self())) return true;
    thread = m_hThread;
    m_bHaveThread = false;
  }
  pthread_join(thread, nullptr);
  return true;
}
