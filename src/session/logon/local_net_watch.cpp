#include "session/logon/local_net_watch.h"

#include "platform/adapter_checker.h"
#include "session/logon/connect_manager.h"

CCheckLocalNetStatus::CCheckLocalNetStatus(CConnectManager* manager, const std::string& local_address)
    : m_manager(manager), m_localAddress(local_address) {
  SetInitState();
}

void CCheckLocalNetStatus::SetInitState() { m_lastState = CheckLocalNet(); }

bool CCheckLocalNetStatus::CheckLocalNet() {
  CAdapterChecker_Linux checker(m_localAddress);
  return checker.CheckAdapterAvaliable();
}

void CCheckLocalNetStatus::operator()() {
  if (!m_manager) return;
  bool now = CheckLocalNet();
  if (now == m_lastState) return;
  m_lastState = now;
  m_manager->OnLocalNetworkChange(now);
}
