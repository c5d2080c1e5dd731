#include "service/desktop/monitor_manager.h"

namespace velk {

MonitorManager& MonitorManager::Instance() {
  static MonitorManager instance;
  return instance;
}

size_t MonitorManager::Refresh(quorv::platform::ScreenCapturer& capturer) {
  std::vector<quorv::platform::ScreenHead> heads = capturer.Heads();  // X round trips outside the lock
  std::lock_guard<std::mutex> hold(m_lock);
  m_heads = std::move(heads);
  m_loaded = true;
  return m_heads.size();
}

void MonitorManager::EnsureLoaded(quorv::platform::ScreenCapturer& capturer) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_loaded) return;
  }
  Refresh(capturer);
}

size_t MonitorManager::Count() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_heads.size();
}

bool MonitorManager::Head(size_t index, quorv::platform::ScreenHead& head) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (index >= m_heads.size()) {
    head = {};
    return false;
  }
  head = m_heads[index];
  return true;
}

}  // namespace velk
