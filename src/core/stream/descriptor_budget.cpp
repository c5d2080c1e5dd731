/*
 * Works out how many connections each listener may hold from the soft descriptor limit. A quarter
 * of the limit, and at least 128, is kept back. The remainder is split by fixed sixteenths, and
 * the static_assert checks that the shares fit.
 */
#include "core/stream/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace quorv {

namespace {

constexpr int kShareUnits = 16;

constexpr int share_of(ListenerShare who) {
  switch (who) {
    case ListenerShare::kRemote:
      return 8;
    case ListenerShare::kTray:
    case ListenerShare::kSetupPage:
    case ListenerShare::kRpcCall:
    case ListenerShare::kRpcEvent:
      return 2;
  }
  // An enum value outside the cases gets no share, so its cap is kListenerMinConnections.
  return 0;
}

static_assert(share_of(ListenerShare::kRemote) + share_of(ListenerShare::kTray) + share_of(ListenerShare::kSetupPage) +
                      share_of(ListenerShare::kRpcCall) + share_of(ListenerShare::kRpcEvent) <=
                  kShareUnits,
              "the listeners' shares add up to more than their part of the descriptors");

}  // namespace

int descriptor_limit() {
  rlimit limit{};
  // When the limit cannot be read, the result is 1024.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(limit.rlim_cur);
}

int listener_connection_cap(ListenerShare who) { return listener_connection_cap(who, descriptor_limit()); }

// For example, at 1024 descriptors the reserve is 256 and the part is 768, so kRemote gets 384 and
// kTray 96. At 100 descriptors the part is 0, so every listener gets 4.
int listener_connection_cap(ListenerShare who, int descriptors) {
  const long long limit = std::max(0, descriptors);
  const long long reserve = std::max<long long>(kDescriptorReserveMin, limit / 4);
  const long long part = std::max<long long>(0, limit - reserve);
  const long long cap = part * share_of(who) / kShareUnits;
  return static_cast<int>(std::min<long long>(INT_MAX, std::max<long long>(kListenerMinConnections, cap)));
}

}  // namespace quorv
