#include "remote/endpoint/remt_ctrl_handler.h"

#include <algorithm>

void CRemtCtrlHandler::AddStream(IBaseStream* tunnel) {
  if (!tunnel) return;
  std::lock_guard<std::mutex> hold(m_lock);
  m_tunnels.emplace_back(tunnel);
}

void CRemtCtrlHandler::EraseStream(IBaseStream* tunnel) {
  CRefObj<IBaseStream> gone;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = std::find_if(m_tunnels.begin(), m_tunnels.end(),
                           [tunnel](const CRefObj<IBaseStream>& t) { return t.get() == tunnel; });
    if (it == m_tunnels.end()) return;
    gone = std::move(*it);
    m_tunnels.erase(it);
  }
  gone->Disconnect(0);
}

size_t CRemtCtrlHandler::StreamCount() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_tunnels.size();
}
