// The JSON RPC server's dispatch: rpc::server keeps the service map and
// answers calls, directory requests and event subscriptions. The listening
// server that feeds it is rpc::server_default (rpc_server_default.h).
// Threading: services are registered before start; after that every call
// comes from the one reactor work thread of the listening server.
#pragma once

#include <map>

#include "core/base/reference.h"
#include "protocol/rpc/rpc_message.h"
#include "protocol/rpc/rpc_service.h"

namespace rpc {

class server {
 public:
  server() = default;
  virtual ~server() = default;
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Registers `service` (not owned; it outlives the server) under the next
  // channel number, the count of services registered so far, and answers
  // that number. The caller then calls the service's install(). Only before
  // start.
  int add_service(services::iservice* service);

  // Answers the request envelope into `reply` (its channel is the request's):
  // type 0 goes to handle_request_message, type 2 to handle_event_message,
  // any other type is refused with result code -2. Throws rpc::exception for
  // a subscription to an unknown service or of an unknown action. A removal
  // of a subscription that `session` did not make changes nothing (answered
  // null, as an unknown cookie).
  void handle_message(protocol::message__& request, protocol::message__& reply, CRefObj<services::session> session);
  // A directory request (channel -1) or a call; every failure is answered in
  // the reply's body with "result_code" -1 and "message".
  void handle_request_message(protocol::message__& request, protocol::message__& reply,
                              CRefObj<services::session> session);
  void handle_event_message(protocol::message__& request, protocol::message__& reply,
                            CRefObj<services::session> session);
  // {"action": "serviceinfo", "services": [{"id", "name", "funcs": [{"id", "name"}...]}...]}.
  Json::Value dump_services_info();

 private:
  services::iservice* find_service(int channel);

  std::map<int, services::iservice*> m_services;  // written before start, then only read
};

}  // namespace rpc
