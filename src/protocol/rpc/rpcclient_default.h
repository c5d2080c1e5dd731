// rpc::rpcclient_default: the JSON RPC client over a blocking TCP connection
// to a server's request port, and the process's one event channel
// (rpcclient_default::queue_client_) shared by every client.
// Threading: a client object serves one caller at a time and blocks that
// caller's thread; the event channel is described in rpc_queue_client.h.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "core/socket/velk_stream.h"
#include "protocol/rpc/rpc_client.h"
#include "protocol/rpc/rpc_queue_client.h"

namespace rpc {

// Time-out of the subscription requests.
constexpr int kListenerRequestTimeoutMs = 30000;

class rpcclient_default : public client {
 public:
  // The process's event channel. Built by static initialisation without a
  // thread; its reactor starts with initialize.
  static queue_client queue_client_;

  rpcclient_default() = default;
  ~rpcclient_default() override;

  // Connects the process's event channel to `host`:`port` (trace name
  // "notify"); see queue_client::connect.
  static void initialize(const std::string& host, unsigned short port, int timeout_ms);

  // Opens the request connection and loads the directory. Throws
  // rpc::exception: "[rpcclient]rpcclient_default::connect is error" for an
  // empty host, "...is timeout" when the connect did not complete in time, and
  // the transport's failures of the directory request (a refused connection
  // surfaces as "[rpcclient] request write failed"). `name` is not used.
  void connect(const std::string& host, unsigned short port, int timeout_ms, std::string name);
  // Throws "get rpc service failed" for a service the directory did not list.
  void call(const std::string& service, const std::string& function, Json::Value parameters,
            protocol::response& response, int timeout_ms);
  // Subscribes `sink` to the service's events on the event channel; throws
  // "get rpc service failed" for an unknown service.
  void add_listener(const std::string& service, ievent* sink, unsigned& cookie);
  // Throws "remove_listener rpc service is invalid" for an unknown service.
  void remove_listener(const std::string& service, const unsigned& cookie);
  // Closes the request connection (the event channel stays).
  void stop();

  std::string queue_client_key() override;
  // One write of the envelope's HTTP text. Throws "[rpcclient] request write
  // failed: peer close the connection" or "[rpcclient] request write failed".
  void send_request(protocol::message__& message, int timeout_ms) override;
  // Reads the reply within `timeout_ms` in all. Throws "[rpcclient]recv
  // response error" on a socket error, "[rpcclient]recv response timeout" when
  // the time ran out or the server closed the connection, "serialize error"
  // for a content that is not an envelope.
  void recv_response(protocol::message__& message, int timeout_ms) override;

 private:
  void query_services_info(int timeout_ms);

  CRefObj<velk::tcp_stream> m_stream;  // null when not connected
  std::string m_host;
};

}  // namespace rpc
