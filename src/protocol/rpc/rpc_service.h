// What the JSON RPC server offers services and what services offer it:
// rpc::services::iservice (a service with its function table), the request
// connection's rpc::services::session, the event connection's
// rpc::idispatch, and the listener list rpc::connection_point<T> with its
// process-wide cookie counter.
// Threading: the server calls a service's process, addListener and
// removeListener on its reactor thread, one at a time; services fire events
// from threads of their own through idispatch::invoke, which any thread may
// call. A connection_point's list is guarded by its service's lock().
#pragma once

#include <json/json.h>

#include <cstdint>
#include <list>
#include <string>

#include "core/base/reference.h"
#include "protocol/rpc/rpc_message.h"

namespace rpc {

// One client's event connection: pushes one event to that client.
class idispatch : public virtual IReference {
 public:
  virtual void invoke(int event_id, const Json::Value& parameters, int cookie) = 0;
};

namespace services {

// The request connection a call or subscription came on.
class session : public virtual IReference {
 public:
  ~session() override;
  // The live event connection that carries `key`, or null. Not a counted
  // reference: take one to keep it past the current call.
  virtual idispatch* get_dispatch(std::string key) = 0;
  // The server notes each subscription made on this connection, and removes
  // only those: cookies are 1, 2, 3..., so any client could name another
  // client's. A session that keeps no notes owns none.
  virtual void note_subscription(int channel, unsigned cookie) {}
  virtual bool made_subscription(int channel, unsigned cookie) { return false; }
  virtual void forget_subscription(int channel, unsigned cookie) {}
};

class iservice;

// A function of a service; the handler is the service's own business.
using method_handler = void (*)(iservice& service, protocol::request& request, protocol::response& response,
                                CRefObj<session> session);

// One entry of a function table; a table ends with an entry whose id is not
// greater than 0.
struct function_entry {
  int32_t id;
  const char* name;
  method_handler handler;
};

class iservice {
 public:
  virtual ~iservice() = default;
  // Adds an event listener (the dispatch may be null) and answers its cookie.
  virtual unsigned addListener(idispatch* dispatch) = 0;
  virtual void removeListener(idispatch* dispatch, unsigned cookie) = 0;
  virtual const char* name() = 0;
  virtual const function_entry* methods() = 0;
  virtual bool preprocess(protocol::request& request, protocol::response& response, CRefObj<session> session) {
    return true;
  }
  // Fills `response` for `request` ({"action": id, "parameters": ...}, or null
  // for an empty body). May throw std::exception: the server answers the
  // failure with "result_code" -1 and its text.
  virtual void process(protocol::request& request, protocol::response& response, CRefObj<session> session) = 0;
  virtual void install() = 0;
  virtual void uninstall() = 0;
};

}  // namespace services

// One listener: its cookie and its event connection (null when the
// subscription named no live connection).
struct c_ {
  unsigned cookie;
  CRefObj<idispatch> dispatch;
};

// The next cookie of the process: 1, 2, 3, ...; atomic, any thread.
unsigned buy_new_cookie();

// The listener list of a service T, which provides lock() and unlock().
template <class T>
class connection_point {
 public:
  // Appends a listener under T's lock and answers its new cookie.
  unsigned append(idispatch* dispatch) {
    Guard guard(self());
    unsigned cookie = buy_new_cookie();
    m_listeners.push_back(c_{cookie, CRefObj<idispatch>(dispatch)});
    return cookie;
  }

  // Removes the first listener with `cookie` under T's lock (the dispatch is
  // not compared); an unknown cookie changes nothing.
  void remove(idispatch* dispatch, unsigned cookie) {
    CRefObj<idispatch> released;  // dropped after the lock
    Guard guard(self());
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
      if (it->cookie == cookie) {
        released = std::move(it->dispatch);
        m_listeners.erase(it);
        return;
      }
    }
  }

  // Pushes an event to every listener that has an event connection, under
  // T's lock.
  void fire(int event_id, const Json::Value& parameters) {
    Guard guard(self());
    for (const c_& entry : m_listeners) {
      if (entry.dispatch) entry.dispatch->invoke(event_id, parameters, static_cast<int>(entry.cookie));
    }
  }

  size_t listener_count() {
    Guard guard(self());
    return m_listeners.size();
  }

 protected:
  ~connection_point() = default;

  std::list<c_> m_listeners;  // guarded by T's lock()

 private:
  class Guard {
   public:
    explicit Guard(T* service) : m_service(service) { m_service->lock(); }
    ~Guard() { m_service->unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    T* m_service;
  };

  T* self() { return static_cast<T*>(this); }
};

}  // namespace rpc
