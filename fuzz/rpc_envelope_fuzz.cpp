// Fuzz target for the JSON RPC envelope: the content of a request as the
// server dispatches it (directory, calls, subscriptions and their faults) and
// a message as the event channel reads it.
#include <cstdint>
#include <exception>
#include <string>

#include "protocol/rpc/rpc_message.h"
#include "protocol/rpc/rpc_queue_client.h"
#include "protocol/rpc/rpc_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  rpc::server server;  // no services: the directory and every fault path
  rpc::protocol::message__ request;
  try {
    rpc::json_iarchiver(text) >> request;
    rpc::protocol::message__ reply;
    server.handle_message(request, reply, nullptr);
  } catch (const std::exception&) {
    // Answered as an invalid request by the connection.
  }
  rpc::queue_map_impl listeners;
  rpc::protocol::message__ event;
  event.body = request.body.empty() ? text : request.body;
  listeners.on_message_process(event);
  return 0;
}
