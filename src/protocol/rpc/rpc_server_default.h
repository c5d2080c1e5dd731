// The listening JSON RPC server: rpc::server_default runs a reactor with
// one work thread and listens on the request port (rpc_callee_server.h) and
// the event port (rpc_queue_server.h), dispatching through rpc::server.
// Threading: services are registered before start. After start the one
// reactor work thread runs every accept, every connection's notifications,
// every call into a service and the removal timer.
#pragma once

#include <atomic>
#include <string>

#include "core/reactor/reactor.h"
#include "protocol/rpc/rpc_callee_server.h"
#include "protocol/rpc/rpc_queue_server.h"
#include "protocol/rpc/rpc_server.h"

namespace rpc {

class server_default : public server {
 public:
  server_default();
  // Stops accepting, stops the reactor and closes every event connection.
  // Services that still hold listeners keep their (closed) connections until
  // they remove them or go.
  ~server_default() override;

  // Runs the reactor and listens on `address` (dotted IPv4; the owner gives
  // the address it means to serve, normally 127.0.0.1) for requests and,
  // when `event_port` is not 0, for event connections. True only when every
  // listener asked for started; the reactor keeps running after a failure.
  bool start(const std::string& address, unsigned short request_port, unsigned short event_port);

  // The time limits of callers not identified as admins (callee_server.h,
  // queue_server.h): a request within `request_ms` of connecting, the next
  // within `idle_ms` of the last reply, an event connection `idle_ms` in all.
  // Before start.
  void set_time_limits(unsigned long request_ms, unsigned long idle_ms);

  idispatch* get_dispatch(std::string key);
  // Removes the handler from the key map kRemoveClientDelayMs from now, on
  // the reactor thread.
  void add_remove_client_task(queue_server::queue_handler* handler);

  // The bound addresses ("ip:port"), for the owner's log and tests.
  const char* request_address() const { return m_callee.GetAddress(); }
  const char* event_address() const { return m_queue.GetAddress(); }

 private:
  callee_server m_callee;
  queue_server m_queue;
  CReactor m_reactor;
  std::atomic<bool> m_stopping{false};
};

}  // namespace rpc
