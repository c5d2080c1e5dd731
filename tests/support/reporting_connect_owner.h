// ReportingConnectOwner: the test owner of the connection manager that, like
// the remote client, passes every state change on to the host event
// listener (after recording it). `before_report`, when set, runs just before
// each report, on the same thread (a benchmark arms its probe there).
// Header-only; a test or benchmark using it links quorv_service and
// quorv_session.
#pragma once

#include <functional>

#include "service/listener/mac_client_event_listener.h"
#include "support/connect_owner.h"

namespace quorv::test {

class ReportingConnectOwner : public TestConnectOwner {
 public:
  explicit ReportingConnectOwner(CMacClientEventListener* listener) : m_listener(listener) {}
  ~ReportingConnectOwner() override { Stop(); }

  // Set before Start.
  std::function<void(int new_state)> before_report;

  void OnStateChanged(_RC_STATUS old_state, _RC_STATUS new_state, _RC_ERROR_CODE code) override {
    TestConnectOwner::OnStateChanged(old_state, new_state, code);
    if (before_report) before_report(new_state);
    m_listener->OnStateChanged(static_cast<unsigned long>(new_state), static_cast<unsigned long>(code));
  }

 private:
  CRefObj<CMacClientEventListener> m_listener;
};

}  // namespace quorv::test
