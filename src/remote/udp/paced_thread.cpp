#include "remote/udp/paced_thread.h"

#include <chrono>
#include <thread>

namespace {
// How often a stopper repeats its interrupt while the worker has not left:
// an interrupt that lands between the worker's stop check and the start of
// its sleep would otherwise be lost.
constexpr auto kInterruptRepeat = std::chrono::milliseconds(1);
}  // namespace

bool CPacedThread::Pause(unsigned ms) {
  if (m_stop.load()) return false;
  m_timer.sleep(static_cast<unsigned long long>(ms) * 1000ull * CTimer::getCPUFrequency());
  return !m_stop.load();
}

void CPacedThread::StopNow() {
  m_stop.store(true);
  std::lock_guard<std::mutex> g(m_joinLock);
  while (IsRunning()) {
    m_timer.interrupt();
    std::this_thread::sleep_for(kInterruptRepeat);
  }
  Stop();  // joins; the loop has already been left
}
