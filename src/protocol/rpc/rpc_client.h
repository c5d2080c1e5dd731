// rpc::client: the request side of the JSON RPC client, independent of the
// transport: the service directory (rpc::client::iservice_proxy per
// service), calls, and the adding and removing of event listeners
// (rpc::client::ievent). The transport (send_request, recv_response) is the
// derived class's.
// Threading: one client serves one caller at a time, on the caller's thread.
#pragma once

#include <json/json.h>

#include <map>
#include <memory>
#include <string>

#include "core/base/reference.h"
#include "protocol/rpc/rpc_message.h"

namespace rpc {

class client {
 public:
  // A remote service as the directory describes it.
  class iservice_proxy {
   public:
    virtual ~iservice_proxy() = default;
    virtual int channel() const = 0;
    virtual const char* name() const = 0;
    // The function's id, or -1 when the service has no such function.
    virtual int func(const std::string& function) const = 0;
  };

  class service_proxy : public iservice_proxy {
   public:
    service_proxy(int channel, std::string name, std::map<std::string, int> functions)
        : m_channel(channel), m_name(std::move(name)), m_functions(std::move(functions)) {}
    int channel() const override { return m_channel; }
    const char* name() const override { return m_name.c_str(); }
    int func(const std::string& function) const override;

   private:
    int m_channel;
    std::string m_name;
    std::map<std::string, int> m_functions;
  };

  // Receiver of pushed events; called on the event channel's reactor thread.
  class ievent : public virtual IReference {
   public:
    virtual int notify(int event_id, const Json::Value& parameters) = 0;
  };

  client() = default;
  virtual ~client() = default;
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Transport. Both throw rpc::exception on failure.
  virtual void send_request(protocol::message__& message, int timeout_ms) = 0;
  virtual void recv_response(protocol::message__& message, int timeout_ms) = 0;
  // The key of the process's event channel; empty here.
  virtual std::string queue_client_key() { return std::string(); }

  // Calls `function` with `parameters` and parses the reply's body into
  // `response` (a body that is not JSON leaves what was read). Throws
  // rpc::exception for a null proxy or an unknown function (nothing is sent)
  // and for transport failures.
  void call(iservice_proxy* proxy, const std::string& function, const Json::Value& parameters,
            protocol::response& response, int timeout_ms);
  // Subscribes the event channel's key; the reply's "cookie" goes to `cookie`.
  void add_listener(iservice_proxy* proxy, ievent* sink, unsigned& cookie, int timeout_ms);
  void remove_listener(iservice_proxy* proxy, const unsigned& cookie, int timeout_ms);
  // Replaces the proxies of the services the directory lists (a later
  // service of the same name replaces an earlier one). Throws rpc::exception
  // for a directory whose members have the wrong types.
  void handler_services_proxy(const std::string& directory_text);

 protected:
  // The proxy of `service`, or null when the directory did not list it.
  iservice_proxy* find_service(const std::string& service) const;

 private:
  // Sends one envelope and waits for its reply.
  void exchange(protocol::message__& message, int timeout_ms);
  // Sends a subscription body (with the event channel's key added) on the
  // proxy's channel and answers the reply's parsed body.
  Json::Value subscription(iservice_proxy* proxy, Json::Value body, int timeout_ms);

  std::map<std::string, std::unique_ptr<iservice_proxy>> m_services;
};

}  // namespace rpc
