// The bounds each local server any user reaches (the tray socket, the setup
// page, the RPC call and event ports) takes from the process's descriptor
// limit: at every limit, high or low, the users who are not admins together
// hold at most half of the server's connections, so that root and the admins
// always find room, and they hold some.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/stream/descriptor_budget.h"
#include "protocol/rpc/rpc_callee_server.h"
#include "protocol/rpc/rpc_queue_server.h"
#include "service/ipc/remote_service.h"
#include "service/listener/mac_client_event_listener.h"
#include "service/setup/website_notify_server.h"
#include "support/temp_dir.h"

namespace {

// Puts the soft descriptor limit back as it was.
class SoftLimit {
 public:
  SoftLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;
  bool Set(rlim_t soft) {
    rlimit limit = saved_;
    limit.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

 private:
  rlimit saved_{};
};

struct Bounds {
  int cap = 0;
  int others = 0;
};

Bounds Of(const quorv::ConnectionCensus& census) { return {census.max_connections(), census.others_total()}; }

// Each server as it comes up under the limit in force.
struct Server {
  const char* name;
  quorv::ListenerShare share;
  int most;  // the server's own ceiling on its cap (0: none)
  std::function<Bounds(const quorv::test::TempDir&)> bounds;
};

const std::vector<Server>& Servers() {
  static const std::vector<Server> servers = {
      {"tray socket", quorv::ListenerShare::kTray, kIpcDefaultMaxConnections,
       [](const quorv::test::TempDir& dir) {
         quorv::CDorvanelRemoteService tray(nullptr, nullptr);
         if (!tray.Open(dir.file("tray.sock").c_str())) return Bounds{};
         return Of(tray.census());
       }},
      {"setup page", quorv::ListenerShare::kSetupPage, 0,
       [](const quorv::test::TempDir&) {
         WebsiteNotifyServer page{CRefObj<IRemoteClient>(), CRefObj<CMacClientEventListener>()};
         return Of(page.census());
       }},
      {"RPC call port", quorv::ListenerShare::kRpcCall, 0,
       [](const quorv::test::TempDir&) {
         rpc::callee_server calls(nullptr);
         return Of(calls.census());
       }},
      {"RPC event port", quorv::ListenerShare::kRpcEvent, 0,
       [](const quorv::test::TempDir&) {
         rpc::queue_server events(nullptr);
         return Of(events.census());
       }},
  };
  return servers;
}

TEST(AdmissionShares, OthersHoldHalfOfEachLocalServerAtEveryDescriptorLimit) {
  // Descriptor limits giving these servers caps of 4 (the floor), 8, 16, 24,
  // 32, then above 64 (the tray's own ceiling) and far above.
  const rlim_t limits[] = {80, 128, 192, 256, 341, 1024, 4096, 65536};
  quorv::test::TempDir dir;
  SoftLimit soft;
  for (const rlim_t limit : limits) {
    rlimit hard{};
    ::getrlimit(RLIMIT_NOFILE, &hard);
    if (limit > hard.rlim_max) continue;
    ASSERT_TRUE(soft.Set(limit)) << limit;
    for (const Server& server : Servers()) {
      SCOPED_TRACE(std::string(server.name) + " at a limit of " + std::to_string(limit) + " descriptors");
      int cap = quorv::listener_connection_cap(server.share);
      if (server.most > 0) cap = std::min(cap, server.most);
      const Bounds bounds = server.bounds(dir);
      EXPECT_EQ(bounds.cap, cap);
      // Half for the others, the rest (at least as much) kept for admins.
      EXPECT_EQ(bounds.others, cap / 2);
      EXPECT_GE(bounds.cap - bounds.others, 2);
    }
  }
}

}  // namespace
