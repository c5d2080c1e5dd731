// velk::MonitorManager: the process's list of display heads, shared by every
// screen-agent connection. Refreshed from a connection's capturer (when the
// agent enumerates the heads, and on first use); read by all under its lock.
#pragma once

#include <mutex>
#include <vector>

#include "platform/screen_capture.h"

namespace velk {

class MonitorManager {
 public:
  static MonitorManager& Instance();

  // Reads the heads anew through `capturer`; answers their count.
  size_t Refresh(quorv::platform::ScreenCapturer& capturer);
  // Refreshes through `capturer` when the list was never read.
  void EnsureLoaded(quorv::platform::ScreenCapturer& capturer);
  size_t Count();
  // The head at `index`; false (and an all-zero head) for an index not below
  // the count.
  bool Head(size_t index, quorv::platform::ScreenHead& head);

 private:
  MonitorManager() = default;

  std::mutex m_lock;  // guards m_heads and m_loaded
  std::vector<quorv::platform::ScreenHead> m_heads;
  bool m_loaded = false;
};

}  // namespace velk
