// A service shaped like the VPN client's RPC service, for the JSON RPC tests:
// the same name and function table, the same process() (result code 0, then
// the handler of the request's action), a connection_point listener list
// under its own lock, events fired from a thread of its own, and calls that
// can be held (and with them the server's thread).
#pragma once

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "protocol/rpc/rpc_service.h"

namespace quorv::test {

class TestVpnService : public rpc::services::iservice, public rpc::connection_point<TestVpnService> {
 public:
  using request = rpc::protocol::request;
  using response = rpc::protocol::response;
  using session_ref = CRefObj<rpc::services::session>;

  const char* name() override { return "VPNClientRpcService"; }

  const rpc::services::function_entry* methods() override {
    static const rpc::services::function_entry kTable[] = {
        {1, "Login", &TestVpnService::Login},
        {2, "Logout", &TestVpnService::Logout},
        {3, "GetGrps", &TestVpnService::GetGrps},
        {4, "GetGrpMbrs", &TestVpnService::GetGrpMbrs},
        {0, "", nullptr},
    };
    return kTable;
  }

  void process(request& call, response& answer, session_ref session) override {
    {
      std::unique_lock<std::mutex> gate(m_gateLock);
      ++m_waiting;
      m_gateChanged.notify_all();
      m_gateChanged.wait(gate, [this] { return !m_held; });
      --m_waiting;
    }
    answer.put_result_code(0);
    {
      std::lock_guard<std::mutex> lock(m_seen);
      m_lastRequest = call;
      ++m_calls;
    }
    if (!preprocess(call, answer, session)) return;
    const Json::Value& in = call;
    if (!in.isObject()) return;
    int action = in["action"].asInt();
    for (const rpc::services::function_entry* f = methods(); f->id > 0; ++f) {
      if (f->id == action) {
        f->handler(*this, call, answer, session);
        return;
      }
    }
  }

  unsigned addListener(rpc::idispatch* dispatch) override { return append(dispatch); }
  void removeListener(rpc::idispatch* dispatch, unsigned cookie) override { remove(dispatch, cookie); }
  void install() override {}
  void uninstall() override {}
  void lock() { m_listenerLock.lock(); }
  void unlock() { m_listenerLock.unlock(); }

  // Fires `count` events with `event_id` and {"seq": 1..count} from a new
  // thread; the caller joins it.
  std::thread fire_from_thread(int event_id, int count) {
    return std::thread([this, event_id, count] {
      for (int i = 1; i <= count; ++i) {
        Json::Value parameters(Json::objectValue);
        parameters["seq"] = i;
        fire(event_id, parameters);
      }
    });
  }

  // While held, every call waits in process() until released: on the
  // server's one reactor thread, which meanwhile accepts and reads nothing.
  void hold_calls() {
    std::lock_guard<std::mutex> gate(m_gateLock);
    m_held = true;
  }
  void release_calls() {
    std::lock_guard<std::mutex> gate(m_gateLock);
    m_held = false;
    m_gateChanged.notify_all();
  }
  // Waits (at most `ms`) until a call is waiting to be released.
  bool wait_for_held_call(int ms) {
    std::unique_lock<std::mutex> gate(m_gateLock);
    return m_gateChanged.wait_for(gate, std::chrono::milliseconds(ms), [this] { return m_waiting > 0; });
  }

  Json::Value last_request() {
    std::lock_guard<std::mutex> lock(m_seen);
    return m_lastRequest;
  }
  int calls() {
    std::lock_guard<std::mutex> lock(m_seen);
    return m_calls;
  }
  // Listeners whose subscription named no live event connection.
  size_t listeners_without_connection() {
    std::lock_guard<std::recursive_mutex> lock(m_listenerLock);
    size_t n = 0;
    for (const rpc::c_& entry : m_listeners) n += entry.dispatch ? 0 : 1;
    return n;
  }

 private:
  static void Login(rpc::services::iservice&, request& call, response& answer, session_ref) {
    answer["user"] = call["parameters"]["user"];
  }
  static void Logout(rpc::services::iservice&, request&, response&, session_ref) {
    throw std::runtime_error("not logged in");
  }
  static void GetGrps(rpc::services::iservice&, request&, response& answer, session_ref) {
    Json::Value groups(Json::arrayValue);
    groups.append("alpha");
    groups.append("beta");
    answer["groups"] = groups;
  }
  static void GetGrpMbrs(rpc::services::iservice&, request& call, response& answer, session_ref) {
    answer["group"] = call["parameters"]["group"];
  }

  std::mutex m_gateLock;  // guards m_held and m_waiting
  std::condition_variable m_gateChanged;
  bool m_held = false;
  int m_waiting = 0;
  std::recursive_mutex m_listenerLock;  // guards the connection_point's list
  std::mutex m_seen;                    // guards m_lastRequest and m_calls
  Json::Value m_lastRequest;
  int m_calls = 0;
};

}  // namespace quorv::test
