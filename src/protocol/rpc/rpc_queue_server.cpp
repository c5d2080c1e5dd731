/*
 * Runs the event port: queue_server admits each accepted socket through its connection census,
 * wraps it in a queue_handler with a fresh random key, and keeps the handler in m_handlers so that
 * get(key) can find it for subscriptions. Each handler greets its client with the key on connect,
 * ignores what the client sends and pushes events with invoke. On disconnect it hands itself to
 * the owner's removal task, which ends in remove. m_lock guards the key map; close_all empties it
 * under the lock and closes the connections outside it.
 */
#include "protocol/rpc/rpc_queue_server.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

#include "core/stream/descriptor_budget.h"
#include "core/stream/stream_decorator.h"
#include "protocol/rpc/rpc_server_default.h"
#include "protocol/wire_constants.h"

namespace rpc {

queue_server::queue_handler::queue_handler(IBaseStream& stream, server_default* owner, std::string key)
    : http_request_handler(stream), m_key(std::move(key)), m_owner(owner) {}

queue_server::queue_handler::~queue_handler() { std::fprintf(stderr, "~queue_handler()\n"); }

void queue_server::queue_handler::on_connect() {
  std::fprintf(stderr, "new queue client connected\n");
  protocol::message__ greeting;
  greeting.type = quorv::kRpcTypeReply;
  greeting.channel = quorv::kRpcServerChannel;
  greeting.body = m_key;
  // The greeting is this connection's first write, so the client's first envelope carries the key.
  write_message(greeting);
  request_read(kEventReadBytes);
}

void queue_server::queue_handler::on_disconnect() {
  std::fprintf(stderr, "queue client disconnected\n");
  m_owner->add_remove_client_task(this);
}

void queue_server::queue_handler::invoke(int event_id, const Json::Value& parameters, int cookie) {
  protocol::event body(Json::objectValue);
  body.set_action(quorv::kRpcEventPush);
  // The client matches this against its listener map; cookie values are those the service's
  // addListener gave.
  body["cookie"] = cookie;
  body["id"] = event_id;
  body["key"] = m_key;
  body["parameters"] = parameters;
  protocol::message__ message;
  message.type = quorv::kRpcTypeReply;
  message.channel = quorv::kRpcServerChannel;  // receivers do not read it
  message.body = protocol::styled_text(body);
  write_message(message);
}

void queue_server::queue_handler::close() { stream().Disconnect(0); }

std::string queue_server::new_key() {
  // Unpredictable, so a local client cannot guess another client's event
  // connection and subscribe it.
  static const char kHex[] = "0123456789abcdef";
  std::random_device source;
  for (;;) {
    std::string key;
    for (int i = 0; i < 4; ++i) {
      // Example: word 0x1234abcd appends "dcba4321", low nibble first; four words give 32 digits.
      uint32_t word = source();
      for (int j = 0; j < 8; ++j) key += kHex[(word >> (4 * j)) & 15];
    }
    // A clash with a live key draws again; m_lock is held, so no other accept can take the same
    // key meanwhile.
    if (m_handlers.count(key) == 0) return key;
  }
}

queue_server::queue_server(server_default* owner) : CAdmissionAcceptor("[rpc events]"), m_owner(owner) {
  const int cap = quorv::listener_connection_cap(quorv::ListenerShare::kRpcEvent);
  census().set_max_connections(cap);
  // Example: a cap of 64 lets the users who are not admins hold 32 together.
  census().set_others_bounds(cap / 2, kLocalPerUidConnections);
  SetTimeLimits(kLocalIdleTimeoutMs, kWatchNoIdleRearm);
}

bool queue_server::OnAccept(CRefObj<CSockStream> stream) {
  std::unique_ptr<quorv::ConnectionCensus::Seat> seat = TakeSeat(*stream);
  // No seat within the census bounds: the socket is closed and the accept counts as handled.
  if (!seat) {
    stream->Disconnect(0);
    return true;
  }
  std::string key;
  {
    std::lock_guard<CMutexLock> lock(m_lock);
    key = new_key();
    queue_handler* handler = StreamDecorator<queue_handler>(stream.get(), m_owner, key);
    // The seat is released when `seat` goes out of scope; nothing was registered.
    if (handler == nullptr) return true;
    m_handlers[key] = handler;
  }
  // The seat passes to the stream only after the handler is registered under its key.
  Seat(*stream, std::move(seat));
  return CSockAcceptor::OnAccept(stream);
}

queue_server::queue_handler* queue_server::get(const std::string& key) {
  std::lock_guard<CMutexLock> lock(m_lock);
  auto it = m_handlers.find(key);
  return it == m_handlers.end() ? nullptr : it->second.get();
}

void queue_server::remove(queue_handler* handler) {
  std::fprintf(stderr, "queue_handler removed\n");
  CRefObj<queue_handler> released;  // dropped after the lock
  std::lock_guard<CMutexLock> lock(m_lock);
  // The map is keyed by key, so the handler is found by a linear scan of pointers.
  for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it) {
    if (it->second.get() == handler) {
      released = std::move(it->second);
      m_handlers.erase(it);
      return;
    }
  }
}

void queue_server::close_all() {
  std::map<std::string, CRefObj<queue_handler>> handlers;
  {
    std::lock_guard<CMutexLock> lock(m_lock);
    // Emptied first, so a later remove of these handlers finds nothing; the local map keeps each
    // one referenced while close runs.
    handlers.swap(m_handlers);
  }
  for (auto& entry : handlers) entry.second->close();
}

}  // namespace rpc
