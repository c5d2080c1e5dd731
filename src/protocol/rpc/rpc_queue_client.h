// The event channel of the JSON RPC client: rpc::queue_map_impl (the
// listeners by cookie) and rpc::queue_client (one connection to a server's
// event port on a reactor of its own, the greeting that brings the channel's
// key, and the status callback that reports the loss of the server).
// Threading: connect, add_message and remove_message come from callers'
// threads; the connection, its handler, every notify and the status callback
// run on the queue client's reactor thread. notify is called with the
// listener map's lock held: a listener must not add or remove listeners from
// inside notify, and once remove_message returned its listener is not called
// again. The reactor's thread starts with the first connect, never during
// static initialisation.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_stream.h"
#include "protocol/rpc/rpc_client.h"
#include "protocol/rpc/rpc_event.h"
#include "protocol/rpc/rpc_message.h"
#include "protocol/rpc/rpc_message_handler.h"

namespace rpc {

class queue_map_impl {
 public:
  queue_map_impl() = default;
  virtual ~queue_map_impl() = default;
  queue_map_impl(const queue_map_impl&) = delete;
  queue_map_impl& operator=(const queue_map_impl&) = delete;

  // Stores or replaces the listener of `cookie`.
  void add_message(const unsigned& cookie, client::ievent* sink);
  void remove_message(const unsigned& cookie);
  // Delivers a pushed event to the listener of its cookie (none: dropped).
  // False when the event says the server is leaving (cookie -1).
  bool on_message_process(protocol::message__& message);

 private:
  CMutexLock m_lock;  // guards m_sinks; held while a listener is notified
  std::map<unsigned, CRefObj<client::ievent>> m_sinks;
};

class queue_client : public queue_map_impl {
 public:
  // Receives "exceptstop" (the connection was lost) or "servicestop" (the
  // server said it is leaving) and the user data it was set with.
  using status_callback = void (*)(const char* status, void* user_data);

  // The event connection's handler; counted through its decorator (a
  // reference also holds the connection's stream).
  class queue_handler : public http_response_handler, public virtual IReference {
   public:
    queue_handler(IBaseStream& stream, queue_client* owner, std::string trace_name);

    void on_connect() override;
    void on_disconnect() override;
    // The first envelope is the greeting with the key; later ones are events.
    // A text that is not an envelope is reported and skipped.
    void on_message(const std::string& text) override;

    bool key_received() const { return m_keyReceived.load(); }

   private:
    queue_client* m_owner;  // outlives the handler's connection (see ~queue_client)
    std::string m_trace;
    std::atomic<bool> m_keyReceived{false};
  };

  queue_client();
  // Wakes a connect that waits for its greeting (it throws) and waits for it
  // to return, then stops the reactor and closes the connection without
  // calling the status callback. Other calls must not overlap it.
  ~queue_client() override;

  // Starts the reactor (first use), connects to `host`:`port` unless a
  // connection with a key is up, and waits up to `timeout_ms` for the
  // greeting. Throws rpc::exception "message queue server is invalid" when no
  // greeting came in time (the attempt goes on in the background), or when
  // the queue client is being destroyed.
  void connect(const std::string& host, unsigned short port, int timeout_ms, std::string trace_name);
  void set_status_callback(status_callback callback, void* user_data);

  // The key of the last greeting (empty before the first); it stays after a
  // disconnection until the next greeting replaces it.
  std::string key();
  bool connected() const { return m_connected.load(); }

  // The connection was lost: "exceptstop" unless the server said it was
  // leaving or the connection never came up.
  void on_disconnect();
  // The server said it is leaving: closes the connection, "servicestop".
  void on_exit();

 private:
  bool is_current(const queue_handler* handler);
  void on_connected(const queue_handler* handler);
  void on_key(const queue_handler* handler, const std::string& key);
  void report(const char* status);

  std::mutex m_connectLock;  // serialises connect; taken before m_stateLock
  std::mutex m_stateLock;    // guards m_handler, m_stream, m_key, m_callback, m_userData
  CRefObj<queue_handler> m_handler;
  CRefObj<CSockStream> m_stream;
  std::string m_key;
  status_callback m_callback = nullptr;
  void* m_userData = nullptr;

  CReactor m_reactor;
  event_t* m_keyEvent;  // automatic reset; set when a greeting arrives
  std::atomic<bool> m_exit{false};
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_closing{false};  // in the destructor: no more status reports
};

}  // namespace rpc
