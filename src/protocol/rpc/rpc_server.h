// The JSON RPC server: rpc::server (the service map and the dispatch of
// calls, directory requests and event subscriptions), rpc::server_default
// (the two acceptors and the reactor they run on), rpc::callee_server with
// its request connections and rpc::queue_server with its event connections.
// Threading: services are registered before start. After start one reactor
// work thread runs every accept, every connection's notifications, every call
// into a service and the removal timer. Events are pushed from any thread
// (queue_handler::invoke); the event connections' key map is guarded by its
// own lock.
#pragma once

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_stream.h"
#include "protocol/rpc/rpc_message.h"
#include "protocol/rpc/rpc_message_handler.h"
#include "protocol/rpc/rpc_service.h"

namespace rpc {

class server_default;

// How long a closed event connection stays findable by its key.
constexpr unsigned long kRemoveClientDelayMs = 100;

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

// The request-port acceptor.
class callee_server : public CSockAcceptor {
 public:
  // One request connection; it is also the session the services see.
  class callee_handler : public http_request_handler, public services::session {
   public:
    callee_handler(IBaseStream& stream, server_default* owner);
    ~callee_handler() override;

    void on_connect() override;
    void on_disconnect() override;
    // Answers one request envelope (a failure as type 1, channel -1,
    // {"message": text}).
    void on_message(const std::string& text) override;
    idispatch* get_dispatch(std::string key) override;
    void note_subscription(int channel, unsigned cookie) override;
    bool made_subscription(int channel, unsigned cookie) override;
    void forget_subscription(int channel, unsigned cookie) override;

   private:
    server_default* m_owner;  // outlives every connection it accepted (see ~server_default)
    // (channel, cookie) of the subscriptions made here; reactor thread only.
    std::set<std::pair<int, unsigned>> m_subscriptions;
  };

  explicit callee_server(server_default* owner) : m_owner(owner) {}
  bool OnAccept(CRefObj<CSockStream> stream) override;

 private:
  server_default* m_owner;
};

// The event-port acceptor: keeps every live event connection under its key.
class queue_server : public CSockAcceptor {
 public:
  class queue_handler : public http_request_handler, public idispatch {
   public:
    queue_handler(IBaseStream& stream, server_default* owner, std::string key);
    ~queue_handler() override;

    // Writes the greeting (type 1, channel -1, body the key) and starts reading.
    void on_connect() override;
    // Asks the owner to forget this connection after kRemoveClientDelayMs.
    void on_disconnect() override;
    // Whatever the client sends on the event port is ignored.
    void on_message(const std::string& text) override {}
    // Pushes {"action": 2, "cookie", "id", "key", "parameters"}; any thread.
    void invoke(int event_id, const Json::Value& parameters, int cookie) override;

    const std::string& key() const { return m_key; }
    // Ends the connection (server teardown).
    void close();

   private:
    std::string m_key;
    server_default* m_owner;  // outlives the connection's open life: teardown closes it first
  };

  explicit queue_server(server_default* owner) : m_owner(owner) {}
  bool OnAccept(CRefObj<CSockStream> stream) override;

  // The live connection with `key`, or null; not a counted reference.
  queue_handler* get(const std::string& key);
  // Forgets `handler` (the first entry that holds it).
  void remove(queue_handler* handler);
  // Forgets every connection and closes it (server teardown).
  void close_all();

 private:
  // A fresh random key (32 hexadecimal digits) that no live connection has;
  // called under m_lock.
  std::string new_key();

  server_default* m_owner;
  CMutexLock m_lock;  // guards m_handlers
  std::map<std::string, CRefObj<queue_handler>> m_handlers;
};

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
