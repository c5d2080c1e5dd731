#include "protocol/rpc/rpc_server_default.h"

#include <cstdio>

#include "core/base/task_bind.h"

namespace rpc {

server_default::server_default() : m_callee(this), m_queue(this) {}

server_default::~server_default() {
  m_stopping.store(true);
  m_callee.Stop();
  m_queue.Stop();
  // Joins the work thread; the tasks it drops release the request
  // connections.
  m_reactor.Stop();
  m_queue.close_all();
}

bool server_default::start(const std::string& address, unsigned short request_port, unsigned short event_port) {
  m_reactor.Run(1);
  bool ok = true;
  if (!m_callee.StartListen(address.c_str(), request_port, &m_reactor)) {
    std::fprintf(stderr, "start callee server failed\n");
    ok = false;
  }
  if (event_port > 0 && !m_queue.StartListen(address.c_str(), event_port, &m_reactor)) {
    std::fprintf(stderr, "start queue server failed\n");
    ok = false;
  }
  return ok;
}

void server_default::set_time_limits(unsigned long request_ms, unsigned long idle_ms) {
  m_callee.SetTimeLimits(request_ms, idle_ms);
  m_queue.SetTimeLimits(idle_ms, kWatchNoIdleRearm);
}

idispatch* server_default::get_dispatch(std::string key) { return m_queue.get(key); }

void server_default::add_remove_client_task(queue_server::queue_handler* handler) {
  if (m_stopping.load()) return;
  queue_server* queue = &m_queue;
  // The handler stays in the key map (which holds it) until this task runs;
  // the pointer is only compared.
  m_reactor.SetTimer(ITaskBind([queue, handler] { queue->remove(handler); }), kRemoveClientDelayMs, true);
}

}  // namespace rpc
