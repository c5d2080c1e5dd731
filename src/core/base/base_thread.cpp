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
    WaitForStop(kInfiniteMs);
    std::lock_guard<std::mutex> g(m_handleLock);
    m_bHaveThread = false;
    m_hThread = pthread_t{};
    m_bRunning = false;
  }
  return true;
}

bool CBaseThread::WaitForStop(unsigned long /*timeout_ms*/) {
  if (!m_bRunning) return true;
  m_bStopRequested = true;
  assert(!m_bRunOnce && "run_once == false");
  pthread_t thread;
  {
    std::lock_guard<std::mutex> g(m_handleLock);
    if (!m_bHaveThread) return true;  // run-once (detached) or already joined
    thread = m_hThread;
    m_bHaveThread = false;
    if (pthread_equal(thread, pthread_self())) {
      // A thread cannot join itself: let it end on its own.
      pthread_detach(thread);
      return true;
    }
  }
  pthread_join(thread, nullptr);
  return true;
}
