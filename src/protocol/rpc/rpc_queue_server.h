// The event port of the JSON RPC server: rpc::queue_server accepts event
// connections, greets each with a fresh random key and keeps it findable by
// that key, so that a subscription made on a request connection can name the
// event connection its events go to.
// Any local user reaches the port, so connections are admitted as
// CAdmissionAcceptor says: a share of the process's descriptors, the users
// who are not admins half of it, each of them kLocalPerUidConnections. Event
// clients listen rather than send, so the connection of a caller not
// identified as an admin is closed kLocalIdleTimeoutMs after it connected
// (server_default::set_time_limits); an admin's stays as long as it likes
// (the service's own VPN client holds one for as long as it runs).
// Threading: accepts and notifications run on the server's reactor work
// thread; events are pushed from any thread (queue_handler::invoke); the key
// map is guarded by its own lock.
#pragma once

#include <map>
#include <string>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/stream/admission_acceptor.h"
#include "core/stream/sock_stream.h"
#include "protocol/rpc/rpc_message_handler.h"
#include "protocol/rpc/rpc_service.h"

namespace rpc {

class server_default;

// How long a closed event connection stays findable by its key.
constexpr unsigned long kRemoveClientDelayMs = 100;

// The event-port acceptor: keeps every live event connection under its key.
class queue_server : public CAdmissionAcceptor {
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

  explicit queue_server(server_default* owner);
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

}  // namespace rpc
