// A JSON RPC server bound to loopback is not reachable from another network
// namespace over a link between them; bound to every interface it is (the
// control). Needs root for the namespaces; skips without.
#include <gtest/gtest.h>

#include <string>

#include "protocol/rpc/rpc_server_default.h"
#include "protocol/rpc/rpc_test_service.h"
#include "protocol/wire_constants.h"
#include "support/child_process.h"
#include "support/net_namespace.h"

using quorv::test::ListenerNamespace;
using quorv::test::shell;

namespace {

// True when a TCP connection from the peer namespace to `ip`:`port` completes.
bool reachable_from(const ListenerNamespace& peer, const std::string& ip, int port) {
  return peer.shell("timeout 5 bash -c \"exec 3<>/dev/tcp/" + ip + "/" + std::to_string(port) + "\"");
}

TEST(RpcServerNamespace, LoopbackBoundPortsAreNotReachableFromAnotherNamespace) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to create network namespaces";
  if (!quorv::test::have_program("nsenter") || !quorv::test::have_program("ip")) GTEST_SKIP() << "needs iproute2";
  int status = quorv::test::run_in_net_namespace([] {
    ListenerNamespace peer(9);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(shell("ip link add r0 type veth peer name r1 netns " + std::to_string(peer.pid()) +
                      " && ip addr add 10.200.9.1/24 dev r0 && ip link set r0 up"));
    ASSERT_TRUE(peer.shell("ip addr add 10.200.9.2/24 dev r1 && ip link set r1 up && ip link set lo up"));
    const int ports[] = {quorv::kRpcRequestPort, quorv::kRpcEventPort};

    quorv::test::TestVpnService service;
    {
      rpc::server_default server;
      server.add_service(&service);
      ASSERT_TRUE(server.start("127.0.0.1", quorv::kRpcRequestPort, quorv::kRpcEventPort));
      for (int port : ports) {
        EXPECT_TRUE(shell("timeout 5 bash -c \"exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "\""));
        EXPECT_FALSE(reachable_from(peer, "10.200.9.1", port)) << port;
      }
    }
    {
      rpc::server_default server;
      server.add_service(&service);
      ASSERT_TRUE(server.start("0.0.0.0", quorv::kRpcRequestPort, quorv::kRpcEventPort));
      for (int port : ports) EXPECT_TRUE(reachable_from(peer, "10.200.9.1", port)) << port;
    }
  });
  EXPECT_EQ(0, status);
}

}  // namespace
