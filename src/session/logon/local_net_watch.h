// CCheckLocalNetStatus: one tick of the local network watch, run as a
// periodic task (ITaskBind) on the connection manager's third reactor. It
// checks the adapter that holds the watched local address and tells the
// manager when the answer differs from the last one.
// Runs on the third reactor's work thread only; the manager (not referenced)
// stops that reactor before it goes.
#pragma once

#include <string>

class CConnectManager;

class CCheckLocalNetStatus {
 public:
  // Takes the adapter's present state as the last one.
  CCheckLocalNetStatus(CConnectManager* manager, const std::string& local_address);

  // Stores a fresh adapter check as the last state.
  void SetInitState();
  // A fresh adapter check: true when the adapter's link is up.
  bool CheckLocalNet();
  // One tick: on a change, store it and call the manager's
  // OnLocalNetworkChange with the new state.
  void operator()();

 private:
  CConnectManager* m_manager;
  std::string m_localAddress;
  bool m_lastState = false;
};
