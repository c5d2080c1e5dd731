/*
 * Hands out process-wide subscription cookies from an atomic counter that starts at 1, and logs
 * each session's destruction.
 */
#include "protocol/rpc/rpc_service.h"

#include <atomic>
#include <cstdio>

namespace rpc {

namespace {
std::atomic<unsigned> g_cookie_count{1};
}  // namespace

unsigned buy_new_cookie() { return g_cookie_count.fetch_add(1, std::memory_order_relaxed); }

namespace services {
session::~session() { std::fprintf(stderr, "rpc::services::session::~session\n"); }
}  // namespace services

}  // namespace rpc
