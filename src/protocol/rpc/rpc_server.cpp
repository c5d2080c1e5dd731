#include "protocol/rpc/rpc_server.h"

#include <cstdio>
#include <random>
#include <vector>

#include "core/base/task_bind.h"
#include "core/stream/stream_decorator.h"
#include "protocol/rpc/rpc_exception.h"
#include "protocol/wire_constants.h"

namespace rpc {

namespace {

void write_reply(message_handler& handler, protocol::message__& reply) {
  reply.type = quorv::kRpcTypeReply;
  handler.write_message(reply);
}

}  // namespace

// ---- server -----------------------------------------------------------------

int server::add_service(services::iservice* service) {
  int channel = static_cast<int>(m_services.size());
  m_services[channel] = service;
  return channel;
}

services::iservice* server::find_service(int channel) {
  auto it = m_services.find(channel);
  return it == m_services.end() ? nullptr : it->second;
}

void server::handle_message(protocol::message__& request, protocol::message__& reply,
                            CRefObj<services::session> session) {
  reply.channel = request.channel;
  if (request.type == quorv::kRpcTypeEvent) {
    handle_event_message(request, reply, session);
  } else if (request.type == quorv::kRpcTypeCall) {
    handle_request_message(request, reply, session);
  } else {
    Json::Value body(Json::objectValue);
    body["message"] = "un acceptable message";
    body["result_code"] = quorv::kRpcResultUnacceptable;
    reply.body = protocol::styled_text(body);
  }
}

void server::handle_request_message(protocol::message__& request, protocol::message__& reply,
                                    CRefObj<services::session> session) {
  protocol::request call;
  protocol::parse_json(request.body, call);  // an empty or broken body leaves what was read
  protocol::response response;
  try {
    if (request.channel == quorv::kRpcServerChannel) {
      response = dump_services_info();
    } else if (request.channel < 0) {
      throw exception("unknow service request:" + std::to_string(request.channel));
    } else {
      services::iservice* service = find_service(request.channel);
      if (service == nullptr) throw exception("unknow service id:" + std::to_string(request.channel));
      service->process(call, response, session);
    }
  } catch (const std::exception& e) {
    // A response the service left as something other than an object cannot
    // carry the failure's members.
    if (!response.isObject()) response = Json::Value(Json::objectValue);
    response.put_result_code(quorv::kRpcResultFailed);
    response["message"] = e.what();
  }
  reply.body = protocol::styled_text(response);
}

void server::handle_event_message(protocol::message__& request, protocol::message__& reply,
                                  CRefObj<services::session> session) {
  Json::Value body;
  protocol::parse_json(request.body, body);
  services::iservice* service = request.channel < 0 ? nullptr : find_service(request.channel);
  if (service == nullptr) throw exception("unknow service id:" + std::to_string(request.channel));
  const Json::Value& in = body;
  std::string key = in["key"].asString();
  idispatch* dispatch = session ? session->get_dispatch(key) : nullptr;
  int action = in["action"].asInt();
  if (action == quorv::kRpcEventAdd) {
    unsigned cookie = service->addListener(dispatch);
    if (session) session->note_subscription(request.channel, cookie);
    std::fprintf(stderr, "call event add: cookie: %u\n", cookie);
    Json::Value answer(Json::objectValue);
    answer["cookie"] = cookie;
    reply.body = protocol::styled_text(answer);
  } else if (action == quorv::kRpcEventRemove) {
    unsigned cookie = static_cast<unsigned>(in["cookie"].asLargestInt());
    if (session && session->made_subscription(request.channel, cookie)) {
      service->removeListener(dispatch, cookie);
      session->forget_subscription(request.channel, cookie);
    } else {
      std::fprintf(stderr, "event remove refused: cookie %u not subscribed on this connection\n", cookie);
    }
    reply.body = protocol::styled_text(Json::Value());
  } else {
    throw exception("unacceptable event action");
  }
}

Json::Value server::dump_services_info() {
  Json::Value info(Json::objectValue);
  info["action"] = quorv::kRpcDirectoryAction;
  Json::Value& list = info["services"] = Json::Value(Json::arrayValue);
  for (const auto& entry : m_services) {
    if (entry.second == nullptr) continue;
    Json::Value service(Json::objectValue);
    service["id"] = entry.first;
    service["name"] = entry.second->name();
    Json::Value& funcs = service["funcs"] = Json::Value(Json::arrayValue);
    const services::function_entry* f = entry.second->methods();
    for (; f != nullptr && f->id > 0; ++f) {
      Json::Value func(Json::objectValue);
      func["id"] = f->id;
      func["name"] = f->name ? f->name : "";
      funcs.append(func);
    }
    list.append(service);
  }
  return info;
}

// ---- callee_server ----------------------------------------------------------

callee_server::callee_handler::callee_handler(IBaseStream& stream, server_default* owner)
    : http_request_handler(stream), m_owner(owner) {
  std::fprintf(stderr, "callee_handler()\n");
  limit_unsent_replies();
}

callee_server::callee_handler::~callee_handler() { std::fprintf(stderr, "~callee_handler()\n"); }

void callee_server::callee_handler::on_connect() { request_read(kFirstRequestReadBytes); }

void callee_server::callee_handler::on_disconnect() { std::fprintf(stderr, "caller client disconnect\n"); }

void callee_server::callee_handler::on_message(const std::string& text) {
  protocol::message__ reply;
  try {
    protocol::message__ request;
    json_iarchiver(text) >> request;
    m_owner->handle_message(request, reply, CRefObj<services::session>(this));
  } catch (const std::exception& e) {
    // Method and length only: the request may carry a password.
    std::fprintf(stderr, "recv invalid request %s, %zu bytes\n", request_method(), text.size());
    Json::Value body(Json::objectValue);
    body["message"] = e.what();
    reply.channel = quorv::kRpcServerChannel;
    reply.body = protocol::styled_text(body);
  } catch (...) {
    std::fprintf(stderr, "recv invalid request %s, %zu bytes\n", request_method(), text.size());
    Json::Value body(Json::objectValue);
    body["message"] = "unknown failure";
    reply.channel = quorv::kRpcServerChannel;
    reply.body = protocol::styled_text(body);
  }
  write_reply(*this, reply);
}

idispatch* callee_server::callee_handler::get_dispatch(std::string key) { return m_owner->get_dispatch(key); }

void callee_server::callee_handler::note_subscription(int channel, unsigned cookie) {
  m_subscriptions.emplace(channel, cookie);
}

bool callee_server::callee_handler::made_subscription(int channel, unsigned cookie) {
  return m_subscriptions.count({channel, cookie}) != 0;
}

void callee_server::callee_handler::forget_subscription(int channel, unsigned cookie) {
  m_subscriptions.erase({channel, cookie});
}

bool callee_server::OnAccept(CRefObj<CSockStream> stream) {
  if (StreamDecorator<callee_handler>(stream.get(), m_owner) == nullptr) return true;
  return CSockAcceptor::OnAccept(stream);
}

// ---- queue_server -----------------------------------------------------------

queue_server::queue_handler::queue_handler(IBaseStream& stream, server_default* owner, std::string key)
    : http_request_handler(stream), m_key(std::move(key)), m_owner(owner) {}

queue_server::queue_handler::~queue_handler() { std::fprintf(stderr, "~queue_handler()\n"); }

void queue_server::queue_handler::on_connect() {
  std::fprintf(stderr, "new queue client connected\n");
  protocol::message__ greeting;
  greeting.type = quorv::kRpcTypeReply;
  greeting.channel = quorv::kRpcServerChannel;
  greeting.body = m_key;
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
      uint32_t word = source();
      for (int j = 0; j < 8; ++j) key += kHex[(word >> (4 * j)) & 15];
    }
    if (m_handlers.count(key) == 0) return key;
  }
}

bool queue_server::OnAccept(CRefObj<CSockStream> stream) {
  std::string key;
  {
    std::lock_guard<CMutexLock> lock(m_lock);
    key = new_key();
    queue_handler* handler = StreamDecorator<queue_handler>(stream.get(), m_owner, key);
    if (handler == nullptr) return true;
    m_handlers[key] = handler;
  }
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
    handlers.swap(m_handlers);
  }
  for (auto& entry : handlers) entry.second->close();
}

// ---- server_default ---------------------------------------------------------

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

idispatch* server_default::get_dispatch(std::string key) { return m_queue.get(key); }

void server_default::add_remove_client_task(queue_server::queue_handler* handler) {
  if (m_stopping.load()) return;
  queue_server* queue = &m_queue;
  // The handler stays in the key map (which holds it) until this task runs;
  // the pointer is only compared.
  m_reactor.SetTimer(ITaskBind([queue, handler] { queue->remove(handler); }), kRemoveClientDelayMs, true);
}

}  // namespace rpc
