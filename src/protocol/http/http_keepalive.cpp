/*
 * Holds the process's keep-alive pool; each operation goes through its timer list.
 */
#include "protocol/http/http_keepalive.h"

#include <stdio.h>

#include "core/base/immortal.h"

namespace http {

namespace {

// Never destroyed: threads still running while the process ends make calls.
quorv::Immortal<connection_keepalive> g_pool;

}  // namespace

connection_keepalive& g_keepalive = g_pool.value;

void connection_keepalive::keepalive_task::done() {
  if (!stream) return;
  printf("[http_call] timeout -> shutdown %d\r\n", stream->fd());
  stream->disconnect(0);
  stream = nullptr;
}

CRefObj<velk::istream> connection_keepalive::get(const std::string& key) {
  keepalive_task wanted{key, nullptr};
  // When no entry has the key, this empty-stream probe comes back, so the result is empty.
  return timer_.take_timer(wanted).stream;
}

void connection_keepalive::insert(const std::string& key, velk::istream* stream, int timeout_ms) {
  keepalive_task task{key, stream};
  timer_.kill_timer(task);
  // Old entries of the key go first, keeping one connection per key; zero or less expires at the
  // next check.
  timer_.set_timer(task, timeout_ms > 0 ? static_cast<uint64_t>(timeout_ms) : 0);
}

void check_keepalive() { g_keepalive.check_timeout(); }

}  // namespace http
