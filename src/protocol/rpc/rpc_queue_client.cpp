/*
 * Keeps the client's event channel: queue_map_impl holds the listeners by cookie and routes each
 * pushed event to its listener, while queue_client opens one socket connection on its own reactor
 * and blocks in connect until the server's greeting brings the channel key. A handler's on_connect
 * marks the client connected and starts reading. Its on_message takes the first envelope as the
 * greeting (on_key stores the key and sets the event connect waits on) and every later one as an
 * event. Handler callbacks check is_current first, so a connection replaced by a later connect
 * cannot set the key, mark the client connected or report a status. m_stateLock guards the shared
 * handler, stream, key and callback, and m_connectLock serialises connect with the destructor.
 */
#include "protocol/rpc/rpc_queue_client.h"

#include <cstdio>

#include "core/base/tick.h"
#include "core/stream/sock_connector.h"
#include "core/stream/stream_decorator.h"
#include "protocol/rpc/rpc_exception.h"
#include "protocol/wire_constants.h"

namespace rpc {

// ---- queue_map_impl ---------------------------------------------------------

void queue_map_impl::add_message(const unsigned& cookie, client::ievent* sink) {
  std::lock_guard<CMutexLock> lock(m_lock);
  m_sinks[cookie] = sink;
}

void queue_map_impl::remove_message(const unsigned& cookie) {
  CRefObj<client::ievent> released;  // dropped after the lock
  // The guard is built after `released`, so it unlocks first: the listener's last reference is
  // dropped outside m_lock.
  std::lock_guard<CMutexLock> lock(m_lock);
  auto it = m_sinks.find(cookie);
  if (it == m_sinks.end()) return;
  released = std::move(it->second);
  m_sinks.erase(it);
}

bool queue_map_impl::on_message_process(protocol::message__& message) {
  Json::Value body;
  // A body that is not an object yields action -1 below, so it is logged and the connection is
  // kept.
  protocol::parse_json(message.body, body);
  try {
    int action = body.isObject() ? body["action"].asInt() : -1;
    if (action != quorv::kRpcEventPush) {
      std::fprintf(stderr, "[queue client] unknow action %d\n", action);
      return true;
    }
    // Read as a wide signed value so the server-exit cookie is compared before the cast to
    // unsigned used for the lookup.
    Json::Value::LargestInt cookie = body["cookie"].asLargestInt();
    int id = body["id"].asInt();
    // False makes the handler call on_exit, if its connection is still the current one.
    if (cookie == quorv::kRpcCookieServerExit) return false;
    // Held across notify, so remove_message waits for a running notify; after it returns, that
    // listener cannot be reached.
    std::lock_guard<CMutexLock> lock(m_lock);
    auto it = m_sinks.find(static_cast<unsigned>(cookie));
    if (it != m_sinks.end() && it->second) it->second->notify(id, body["parameters"]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[queue client] invalid event %s\n", e.what());
  }
  return true;
}

// ---- queue_client::queue_handler --------------------------------------------

queue_client::queue_handler::queue_handler(IBaseStream& stream, queue_client* owner, std::string trace_name)
    : http_response_handler(stream), m_owner(owner), m_trace(std::move(trace_name)) {}

void queue_client::queue_handler::on_connect() {
  std::fprintf(stderr, "[rpc]queue trace name %s\n", m_trace.c_str());
  m_owner->on_connected(this);
  // No read time-out: events may be far apart.
  stream().Read(nullptr, kEventReadBytes, kInfiniteMs);
}

void queue_client::queue_handler::on_disconnect() {
  if (!m_owner->is_current(this)) return;  // a connection that was replaced
  m_owner->on_disconnect();
  std::fprintf(stderr, "[rpcclient]queue client service unavaible\n");
}

void queue_client::queue_handler::on_message(const std::string& text) {
  protocol::message__ message;
  try {
    json_iarchiver(text) >> message;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[queue client] not an envelope: %s\n", e.what());
    return;
  }
  // The flag belongs to the handler, so each new connection expects its own greeting first.
  if (!m_keyReceived.load()) {
    m_keyReceived.store(true);
    m_owner->on_key(this, message.body);
    return;
  }
  if (!m_owner->on_message_process(message) && m_owner->is_current(this)) m_owner->on_exit();
}

// ---- queue_client -----------------------------------------------------------

queue_client::queue_client() : m_keyEvent(event_create(false, false)) {}

queue_client::~queue_client() {
  // A caller may be waiting in connect for a greeting: wake it and let it
  // leave before the reactor and the key event go away; no connect starts
  // the reactor again afterwards.
  m_closing.store(true);
  event_set(m_keyEvent);
  // Waits until a connect woken above has thrown and left before the reactor and the event are
  // torn down.
  std::lock_guard<std::mutex> serial(m_connectLock);
  m_reactor.Stop();
  CRefObj<CSockStream> stream;
  CRefObj<queue_handler> handler;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    stream = std::move(m_stream);
    handler = std::move(m_handler);
  }
  // Status reports are already suppressed by m_closing, so this close is not reported.
  if (stream) stream->Disconnect(0);
  event_destroy(m_keyEvent);
}

void queue_client::connect(const std::string& host, unsigned short port, int timeout_ms, std::string trace_name) {
  std::lock_guard<std::mutex> serial(m_connectLock);
  if (m_closing.load()) throw exception("message queue server is invalid");
  // A failed reactor start returns without connecting and without throwing.
  if (!m_reactor.Run(1)) {
    std::fprintf(stderr, "[rpcclient] queue_client::queue_client() reactor faield\n");
    return;
  }
  std::fprintf(stderr, "[rpcclient] queue_client::queue_client() reactor ok\n");

  CRefObj<CSockStream> old_stream;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    // A live connection that already brought its key is reused as it is.
    if (m_stream && m_stream->IsConnect() && m_handler && m_handler->key_received()) {
      std::fprintf(stderr, "queue had connected!\n");
      return;
    }
    // The previous attempt, if any, stops counting before it is closed.
    old_stream = std::move(m_stream);
    // With m_handler cleared, the old handler is no longer current, so its disconnect below
    // reports nothing.
    m_handler = nullptr;
  }
  if (old_stream) old_stream->Disconnect(0);

  m_exit.store(false);
  m_connected.store(false);
  // Clears a set left by an earlier greeting, so only this attempt's greeting ends the wait.
  event_reset(m_keyEvent);
  // Checked after the reset: a destructor that began since sets the event
  // after it, so the wait below ends at once.
  if (m_closing.load()) throw exception("message queue server is invalid");

  CRefObj<CSockStream> stream(new CSockStream(IBaseStream::connecting));
  CRefObj<queue_handler> handler(StreamDecorator<queue_handler>(stream.get(), this, std::move(trace_name)));
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_stream = stream;
    m_handler = handler;
  }
  CSockConnector::Connect(stream, host.c_str(), port, &m_reactor, kInfiniteMs, 0, kInfiniteMs);
  // A negative time-out waits zero milliseconds. On failure the stream stays in m_stream and may
  // still connect and greet later.
  if (event_timedwait(m_keyEvent, timeout_ms < 0 ? 0 : timeout_ms) != kEventOk || m_closing.load()) {
    throw exception("message queue server is invalid");
  }
}

void queue_client::set_status_callback(status_callback callback, void* user_data) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  m_callback = callback;
  m_userData = user_data;
}

std::string queue_client::key() {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_key;
}

bool queue_client::is_current(const queue_handler* handler) {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_handler.get() == handler;
}

void queue_client::on_connected(const queue_handler* handler) {
  if (is_current(handler)) m_connected.store(true);
}

void queue_client::on_key(const queue_handler* handler, const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (m_handler.get() != handler) return;
    m_key = key;
  }
  event_set(m_keyEvent);
}

void queue_client::report(const char* status) {
  if (m_closing.load()) return;
  status_callback callback;
  void* user_data;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    callback = m_callback;
    user_data = m_userData;
  }
  // Called outside m_stateLock, so the callback may call set_status_callback without deadlocking.
  if (callback != nullptr) callback(status, user_data);
}

void queue_client::on_disconnect() {
  std::fprintf(stderr, "[rpcclient] queue client disconnect\n");
  // Example: after on_exit set m_exit, "servicestop" was already reported, so no "exceptstop"
  // follows; a connection that never came up is not reported either.
  if (m_exit.load() || !m_connected.load()) {
    std::fprintf(stderr, "[rpcclient] exit from service stop\n");
  } else {
    report(quorv::kRpcStatusExceptStop);
  }
  m_connected.store(false);
}

void queue_client::on_exit() {
  std::fprintf(stderr, "[rpcclient]queue server exit\n");
  m_exit.store(true);
  CRefObj<CSockStream> stream;
  {
    std::lock_guard<std::mutex> lock(m_stateLock);
    stream = m_stream;
  }
  // Closed outside m_stateLock; the copy keeps the stream alive meanwhile.
  if (stream) stream->Disconnect(0);
  report(quorv::kRpcStatusServiceStop);
}

}  // namespace rpc
