// The listeners' shares of the process's descriptors, for a table of limits:
// the reserve is kept back from all of them together, the controllers'
// listener gets its half of the rest and no more, and every listener keeps
// enough to serve however low the limit.
#include "core/stream/descriptor_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

using quorv::ListenerShare;

constexpr ListenerShare kListeners[] = {ListenerShare::kRemote, ListenerShare::kTray, ListenerShare::kSetupPage,
                                        ListenerShare::kRpcCall, ListenerShare::kRpcEvent};

long long Reserve(long long limit) { return std::max<long long>(quorv::kDescriptorReserveMin, limit / 4); }

TEST(DescriptorBudget, ListenersShareWhatTheReserveLeaves) {
  for (int limit : {256, 300, 512, 1024, 4096, 65536, 524288, 1048576, INT_MAX}) {
    SCOPED_TRACE(limit);
    const long long part = limit - Reserve(limit);
    long long total = 0;
    for (ListenerShare who : kListeners) {
      const int cap = quorv::listener_connection_cap(who, limit);
      EXPECT_GE(cap, quorv::kListenerMinConnections);
      total += cap;
    }
    EXPECT_LE(total, part) << "the listeners together reach into the reserve";
    // The controllers' listener: half of the listeners' part, not the limit.
    const long long remote = quorv::listener_connection_cap(ListenerShare::kRemote, limit);
    EXPECT_LE(remote, part / 2);
    EXPECT_GE(remote, part / 2 - 1);
    // Each local server an eighth.
    for (ListenerShare who : {ListenerShare::kTray, ListenerShare::kSetupPage, ListenerShare::kRpcCall,
                              ListenerShare::kRpcEvent}) {
      EXPECT_LE(quorv::listener_connection_cap(who, limit), part / 8);
    }
  }
}

TEST(DescriptorBudget, EveryListenerStillServesUnderATinyLimit) {
  for (int limit : {0, 16, 64, 100, 128}) {
    SCOPED_TRACE(limit);
    for (ListenerShare who : kListeners) {
      EXPECT_EQ(quorv::kListenerMinConnections, quorv::listener_connection_cap(who, limit));
    }
  }
}

TEST(DescriptorBudget, TheCapsFollowTheProcesssLimit) {
  // In a child: the limit is lowered for good.
  EXPECT_EXIT(
      {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = 256;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(2);
        if (quorv::descriptor_limit() != 256) std::_Exit(3);
        for (ListenerShare who : kListeners) {
          if (quorv::listener_connection_cap(who) != quorv::listener_connection_cap(who, 256)) std::_Exit(4);
        }
        std::_Exit(quorv::listener_connection_cap(ListenerShare::kRemote) == 64 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
