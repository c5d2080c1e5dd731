/*
 * Implements the transport-independent request side of the RPC client. Each call or subscription
 * builds an envelope on the proxy's channel, sends it through the derived class's send_request and
 * recv_response by way of exchange, and parses the reply body as JSON. The proxies are kept by
 * service name and built from a directory text by handler_services_proxy; the call and listener
 * methods take a proxy looked up from that map. Type errors that jsoncpp throws while reading
 * replies or the directory are rethrown as rpc::exception, so callers catch one exception type.
 */
#include "protocol/rpc/rpc_client.h"

#include "protocol/rpc/rpc_exception.h"
#include "protocol/wire_constants.h"

namespace rpc {

int client::service_proxy::func(const std::string& function) const {
  auto it = m_functions.find(function);
  // The -1 is the value call() checks, so an unknown function is refused before anything is sent.
  return it == m_functions.end() ? -1 : it->second;
}

client::iservice_proxy* client::find_service(const std::string& service) const {
  auto it = m_services.find(service);
  return it == m_services.end() ? nullptr : it->second.get();
}

void client::exchange(protocol::message__& message, int timeout_ms) {
  // The same envelope is reused: the reply overwrites `message` in place, and callers read the
  // reply body from the object they sent.
  send_request(message, timeout_ms);
  recv_response(message, timeout_ms);
}

void client::call(iservice_proxy* proxy, const std::string& function, const Json::Value& parameters,
                  protocol::response& response, int timeout_ms) {
  if (proxy == nullptr) throw exception("invalid argument iservice_proxy*");
  int id = proxy->func(function);
  if (id == -1) throw exception(std::string(proxy->name()) + "have no methods: " + function + "\n");
  // The body takes the form {"action": id, "parameters": ...}, which is how a service reads a
  // call.
  protocol::request body;
  body.set_action(id);
  body["parameters"] = parameters;
  protocol::message__ message;
  message.type = quorv::kRpcTypeCall;
  message.channel = proxy->channel();
  message.body = protocol::styled_text(body);
  exchange(message, timeout_ms);
  protocol::parse_json(message.body, response);
}

Json::Value client::subscription(iservice_proxy* proxy, Json::Value body, int timeout_ms) {
  if (proxy == nullptr) throw exception("invalid argument iservice_proxy*");
  // The key tells the server which event channel receives the pushes; it overwrites any "key" the
  // caller's body already held.
  body["key"] = queue_client_key();
  protocol::message__ message;
  // Subscriptions travel as event-type envelopes on the service's channel, not as calls.
  message.type = quorv::kRpcTypeEvent;
  message.channel = proxy->channel();
  message.body = protocol::styled_text(body);
  exchange(message, timeout_ms);
  Json::Value answer;
  protocol::parse_json(message.body, answer);
  return answer;
}

void client::add_listener(iservice_proxy* proxy, ievent* sink, unsigned& cookie, int timeout_ms) {
  Json::Value body(Json::objectValue);
  body["action"] = quorv::kRpcEventAdd;
  Json::Value answer = subscription(proxy, body, timeout_ms);
  try {
    // A reply that is not an object gives cookie 0, and a missing "cookie" also reads as 0. A
    // non-numeric one makes jsoncpp throw. The value is narrowed to unsigned, so 4294967301
    // becomes 5.
    cookie = answer.isObject() ? static_cast<unsigned>(answer["cookie"].asLargestInt()) : 0;
  } catch (const std::exception& e) {
    // Rewrapped so that the caller only ever sees rpc::exception.
    throw exception(e.what());
  }
}

void client::remove_listener(iservice_proxy* proxy, const unsigned& cookie, int timeout_ms) {
  Json::Value body(Json::objectValue);
  body["action"] = quorv::kRpcEventRemove;
  // The cookie that add_listener returned names the subscription to drop.
  body["cookie"] = cookie;
  subscription(proxy, body, timeout_ms);  // the answer's content is not used
}

void client::handler_services_proxy(const std::string& directory_text) {
  Json::Value directory;
  protocol::parse_json(directory_text, directory);
  try {
    // A directory that does not read as an object leaves the existing proxies as they were.
    if (!directory.isObject()) return;
    for (const Json::Value& service : directory["services"]) {
      std::map<std::string, int> functions;
      // A missing "funcs" is null and iterates as empty, so the service gets an empty map. A
      // repeated function name keeps the last id.
      for (const Json::Value& f : service["funcs"]) functions[f["name"].asString()] = f["id"].asInt();
      std::string name = service["name"].asString();
      // Assigning by name frees any earlier proxy of that name, so a pointer that find_service
      // returned for it is no longer valid.
      m_services[name] = std::make_unique<service_proxy>(service["id"].asInt(), name, std::move(functions));
    }
  } catch (const std::exception& e) {
    throw exception(e.what());
  }
}

}  // namespace rpc
