// An endpoint whose listeners serve on loopback only, at ports the system
// picks, as every test that starts one needs.
#pragma once

#include <gtest/gtest.h>

#include "remote/endpoint/remt_ctrl_client.h"
#include "session/logon/connect_manager.h"

namespace quorv::test {

// The UDP listener and the control port on 127.0.0.1; port 0 for both.
inline quorv::EndpointParams LoopbackEndpointParams() {
  quorv::EndpointParams params;
  params.udp_listen = "127.0.0.1:0";
  params.tcp_listen_ip = "127.0.0.1";
  return params;
}

// `endpoint` started on those through `manager`, so that its listeners
// serve; the manager has nothing stored to register. Wrap the call in
// ASSERT_NO_FATAL_FAILURE.
inline void StartOnLoopback(CRemtCtrlClient& endpoint, CConnectManager& manager) {
  endpoint.SetParams(LoopbackEndpointParams());
  ASSERT_TRUE(manager.Start());
  endpoint.Logon();
  ASSERT_TRUE(endpoint.IsStarted());
}

}  // namespace quorv::test
