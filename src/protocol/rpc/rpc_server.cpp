/*
 * Routes decoded envelopes: handle_message copies the channel into the reply and dispatches by
 * type to calls or to event subscriptions, answering any other type with an unacceptable-result
 * body. Calls on the server channel get the service directory; calls on a registered channel go to
 * that service's process, and any exception becomes a failed result in the same response. Event
 * messages add or remove a listener bound to the event connection the session finds by key, and
 * each subscription is recorded on the session so it can be removed only through that session.
 * Channels are numbered by add_service in registration order.
 */
#include "protocol/rpc/rpc_server.h"

#include <cstdio>
#include <string>

#include "protocol/rpc/rpc_exception.h"
#include "protocol/wire_constants.h"

namespace rpc {

int server::add_service(services::iservice* service) {
  // Example: after two services hold channels 0 and 1, the third gets 2.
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
    // Tested before the negative-channel check, which would otherwise reject the server channel.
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
    // Keeps what the service already put in the response and adds the failure on top.
    response.put_result_code(quorv::kRpcResultFailed);
    response["message"] = e.what();
  }
  reply.body = protocol::styled_text(response);
}

void server::handle_event_message(protocol::message__& request, protocol::message__& reply,
                                  CRefObj<services::session> session) {
  Json::Value body;
  protocol::parse_json(request.body, body);
  // Unlike calls, a failure here is not caught, so the exception leaves handle_message and reaches
  // its caller.
  services::iservice* service = request.channel < 0 ? nullptr : find_service(request.channel);
  if (service == nullptr) throw exception("unknow service id:" + std::to_string(request.channel));
  const Json::Value& in = body;
  std::string key = in["key"].asString();
  // With no session, or no event connection under `key`, the listener is added with a null
  // dispatch.
  idispatch* dispatch = session ? session->get_dispatch(key) : nullptr;
  int action = in["action"].asInt();
  if (action == quorv::kRpcEventAdd) {
    unsigned cookie = service->addListener(dispatch);
    // Recorded so that only this session can later remove the cookie.
    if (session) session->note_subscription(request.channel, cookie);
    std::fprintf(stderr, "call event add: cookie: %u\n", cookie);
    Json::Value answer(Json::objectValue);
    answer["cookie"] = cookie;
    reply.body = protocol::styled_text(answer);
  } else if (action == quorv::kRpcEventRemove) {
    // Read wide and then cast: -1 becomes 4294967295 and matches no subscription unless one has
    // that cookie.
    unsigned cookie = static_cast<unsigned>(in["cookie"].asLargestInt());
    // A cookie this session never subscribed is left in place, yet the reply is still a null body.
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
    // The method table ends at a null pointer or the first entry whose id is zero or less.
    for (; f != nullptr && f->id > 0; ++f) {
      Json::Value func(Json::objectValue);
      func["id"] = f->id;
      // A null name is listed as an empty string.
      func["name"] = f->name ? f->name : "";
      funcs.append(func);
    }
    list.append(service);
  }
  return info;
}

}  // namespace rpc
