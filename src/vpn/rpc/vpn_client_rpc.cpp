/*
 * Talks to a VPN RPC service. Login and Logout go through _callRpc, which on first use, and again
 * after the channel failed, registers the status callback, connects the event client and
 * subscribes this object, then makes each call over a connection of its own. Events arrive in
 * notify, which refreshes the cached group and member lists under both locks and passes them to
 * the listener. A channel failure reaches OnStatus through StatusCallback and the live-client
 * registry; OnStatus empties the caches, drops the subscription and clears m_valid. The destructor
 * unsubscribes, stops the event client and waits for running callbacks.
 */
#include "vpn/rpc/vpn_client_rpc.h"

#include <cassert>
#include <chrono>
#include <exception>
#include <map>
#include <thread>

#include "core/base/file_log.h"
#include "protocol/rpc/rpcclient_default.h"
#include "protocol/wire_constants.h"

namespace {

// The status callback gets a bare pointer that the event channel copied
// before calling: the live clients and the callbacks running in each let a
// destructor wait for a running callback and make later ones no-ops.
struct LiveClients {
  std::mutex lock;
  // Notified whenever a callback finishes, for destructors waiting for their client's count to
  // reach 0.
  std::condition_variable idle;
  std::map<const void*, int> running;  // client -> callbacks in progress
};

// Never destroyed: the process-wide event channel's thread may still report
// while the process exits.
LiveClients& Live() {
  static LiveClients* live = new LiveClients;
  return *live;
}

std::string Styled(const Json::Value& body) { return body.toStyledString(); }

}  // namespace

const char* const VPNClientImpl_RPC::kServiceName = "VPNClientRpcService";

VPNClientImpl_RPC::VPNClientImpl_RPC(const std::string& address, unsigned short callPort, unsigned short eventPort)
    : m_address(address), m_callPort(callPort), m_eventPort(eventPort) {
  std::lock_guard<std::mutex> lock(Live().lock);
  // The client is registered with count 0 from construction on. StatusCallback ignores any pointer
  // not in the map, such as that of a destroyed client.
  Live().running[this] = 0;
}

VPNClientImpl_RPC::~VPNClientImpl_RPC() {
  if (m_valid.load()) {
    // Logout needs the live session, so it runs before the subscription and the event client are
    // torn down. These steps run only when a set-up has succeeded.
    Logout();
    if (m_eventPort != 0) {
      try {
        std::lock_guard<std::mutex> setup(m_setupLock);
        unsigned cookie = m_cookie.load();
        if (cookie != 0) m_eventClient.remove_listener(kServiceName, cookie);
      } catch (const std::exception& e) {
        flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[vpn_client_rpc] remove listener error, cause %s", e.what());
      }
      rpc::rpcclient_default::queue_client_.set_status_callback(nullptr, nullptr);
    }
  }
  {
    std::lock_guard<std::mutex> setup(m_setupLock);
    // Held under the set-up lock, so no set-up in _callRpc runs at the same time.
    m_eventClient.stop();
  }
  {
    // Once removed from the channel's map, notify is not called again and
    // no call is in progress (the map's lock is held while notifying).
    unsigned cookie = m_cookie.exchange(0);
    // exchange(0) lets only one of this destructor and OnStatus remove the cookie.
    if (cookie != 0) rpc::rpcclient_default::queue_client_.remove_message(cookie);
  }
  LiveClients& live = Live();
  std::unique_lock<std::mutex> lock(live.lock);
  // Waits until no StatusCallback for this object is in progress. After the erase, later callbacks
  // find no entry and return at once.
  live.idle.wait(lock, [&] { return live.running[this] == 0; });
  live.running.erase(this);
}

bool VPNClientImpl_RPC::Init(IVPNClientListener* listener) {
  m_listener = listener;
  return true;
}

bool VPNClientImpl_RPC::IsValid() const { return m_valid.load(); }

// The set-up runs under m_setupLock, and only while m_valid is false. An event port of 0 skips the
// event channel but still marks the client valid. The call itself runs outside the lock over a
// connection of its own, with a 30000 ms time-out.
void VPNClientImpl_RPC::_callRpc(const std::string& method, const Json::Value& parameters,
                                 rpc::protocol::response& response) {
  {
    std::lock_guard<std::mutex> setup(m_setupLock);
    if (!m_valid.load()) {
      if (m_eventPort != 0) {
        flogger::s_logger.write_log(LOG_LEVEL_INFO, "[vpn_client_rpc] Init connect rpc event address=%s, port=%d",
                                    m_address.c_str(), m_eventPort);
        rpc::rpcclient_default::queue_client_.set_status_callback(&VPNClientImpl_RPC::StatusCallback, this);
        rpc::rpcclient_default::initialize(m_address, m_eventPort, m_timeoutMs);
        // Stops any event client left from an earlier set-up, such as one made before OnStatus
        // cleared m_valid, before connecting again.
        m_eventClient.stop();
        m_eventClient.connect(m_address, m_callPort, m_timeoutMs, "default");
        unsigned cookie = 0;
        m_eventClient.add_listener(kServiceName, this, cookie);
        m_cookie.store(cookie);
      }
      // Reached only when no step above threw. Otherwise m_valid stays false, the next call
      // repeats the set-up, and the exception reaches the handler in Login or Logout.
      m_valid.store(true);
    }
  }
  rpc::rpcclient_default caller;
  caller.connect(m_address, m_callPort, m_timeoutMs, "default");
  caller.call(kServiceName, method, parameters, response, 30000);
  caller.stop();
}

// Waits m_loginDelayMs on the calling thread before the call. The result is only logged, and any
// exception is logged and swallowed, so the caller learns the outcome from the events that notify
// handles.
void VPNClientImpl_RPC::Login(const std::string& smc_address, unsigned short smc_port, const std::string& host_id,
                              const std::string& code, const std::string& auth) {
  Json::Value parameters(Json::objectValue);
  parameters["smc_address"] = smc_address;
  parameters["smc_port"] = smc_port;
  parameters["host_id"] = host_id;
  parameters["code"] = code;
  parameters["auth"] = auth;
  try {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[vpn] sleep 100, then Login");
    std::this_thread::sleep_for(std::chrono::milliseconds(m_loginDelayMs));
    rpc::protocol::response response;
    _callRpc("Login", parameters, response);
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[vpn_client_rpc] login return %s",
                                static_cast<Json::Value&>(response)["return"].asString().c_str());
  } catch (const std::exception& e) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[vpn_client_rpc] Login error, cause %s", e.what());
  } catch (...) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[vpn_client_rpc] Login error");
  }
}

void VPNClientImpl_RPC::Logout() {
  try {
    rpc::protocol::response response;
    _callRpc("Logout", Json::Value(), response);
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[vpn_client_rpc] logout return %s",
                                static_cast<Json::Value&>(response)["return"].asString().c_str());
  } catch (const std::exception& e) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[vpn_client_rpc] Logout error, cause %s", e.what());
  } catch (...) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[vpn_client_rpc] Logout error");
  }
}

void VPNClientImpl_RPC::GetGroups(std::vector<VpnGroupItem>& out) const {
  std::lock_guard<CMutexLock> lock(m_groupLock);
  out = m_groups;
}

// False for a group missing from the last group list; otherwise the list is copied out under the
// member lock.
bool VPNClientImpl_RPC::GetGrpMbrs(int groupId, std::vector<VPNGroupMember>& out) const {
  std::lock_guard<CMutexLock> lock(m_memberLock);
  auto it = m_members.find(groupId);
  if (it == m_members.end()) return false;
  out = it->second;
  return true;
}

// Event ids are 1 login, 2 login error, 3 logout, 101 group list and 102 member list; any other id
// is ignored. A field of the wrong type can make jsoncpp's accessors throw, which is logged here,
// and the result is 0 in every case.
int VPNClientImpl_RPC::notify(int event_id, const Json::Value& body) {
  try {
    switch (event_id) {
      case 1: {
        flogger::s_logger.write_log(LOG_LEVEL_INFO, "[vpn_client_rpc] event login");
        if (m_listener != nullptr) {
          VpnClientSession session;
          session.ip = body["ip"].asUInt();
          m_listener->OnVPNClientLogin(session);
        }
        break;
      }
      case 2:
        flogger::s_logger.write_log(LOG_LEVEL_INFO, "[vpn_client_rpc] event login error");
        if (m_listener != nullptr) m_listener->OnVPNClientLoginError(body["cause"].asString());
        break;
      case 3:
        flogger::s_logger.write_log(LOG_LEVEL_INFO, "[vpn_client_rpc] event logout");
        if (m_listener != nullptr) m_listener->OnVPNClientLogout();
        break;
      case 101:
        flogger::s_logger.write_log(LOG_LEVEL_INFO, "[vpn_client_rpc] event group_info_update");
        OnGroupList(body);
        break;
      case 102:
        flogger::s_logger.write_log(LOG_LEVEL_INFO, "[vpn_client_rpc] event group_member_info_update");
        OnMembers(body);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[vpn_client_rpc] event process error, cause %s", e.what());
  }
  return 0;
}

void VPNClientImpl_RPC::OnGroupList(const Json::Value& body) {
  {
    // The whole event is read before the caches change: a malformed element
    // leaves them as they were.
    std::vector<VpnGroupItem> groups;
    // jsoncpp's lookup by key accepts only objects and null, so any other body counts as having no
    // groups and empties both caches.
    const Json::Value& list = body.isObject() ? body["grps"] : Json::Value::nullSingleton();
    for (const Json::Value& element : list) {
      VpnGroupItem item;
      item.id = element["id"].asInt();
      item.type = element["type"].asInt();
      item.name = element["name"].asString();
      groups.push_back(item);
    }
    std::lock_guard<CMutexLock> groupLock(m_groupLock);
    std::lock_guard<CMutexLock> memberLock(m_memberLock);
    m_groups = std::move(groups);
    m_members.clear();
    // Every member list is reset, and each listed group gets an empty one. For example, groups 3
    // and 7 give {3: [], 7: []}, and a later member event for group 9 is dropped by OnMembers.
    for (const VpnGroupItem& group : m_groups) m_members[group.id];
  }
  // The listener is called after the locks are released, with the whole event as styled JSON.
  if (m_listener != nullptr) m_listener->OnVPNClientGrpInfoUpdate(m_groups, Styled(body));
}

void VPNClientImpl_RPC::OnMembers(const Json::Value& body) {
  const VpnGroupItem* cached = nullptr;
  const std::vector<VPNGroupMember>* list = nullptr;
  {
    int group_id = body["group_id"].asInt();
    std::vector<VPNGroupMember> members;
    for (const Json::Value& element : body["mbrs"]) {
      VPNGroupMember member;
      member.type = element["type"].asString();
      member.name = element["name"].asString();
      member.ip = element["ip_address"].asString();
      member.isonline = element["is_online"].asBool();
      members.push_back(member);
    }
    std::lock_guard<CMutexLock> groupLock(m_groupLock);
    std::lock_guard<CMutexLock> memberLock(m_memberLock);
    auto entry = m_members.find(group_id);
    // The event is dropped unless its group is both in the member map and in the group list.
    if (entry == m_members.end()) return;
    for (const VpnGroupItem& group : m_groups) {
      if (group.id == group_id) cached = &group;
    }
    if (cached == nullptr) return;
    entry->second = std::move(members);
    list = &entry->second;
  }
  if (m_listener != nullptr) m_listener->OnVPNClientGrpMbrInfoUpdate(*cached, *list, Styled(body));
}

// The call is counted under the registry lock before the pointer is used, so the destructor waits
// for it. A pointer whose client has left the registry is ignored.
void VPNClientImpl_RPC::StatusCallback(const char* status, void* context) {
  assert(context != nullptr && "pContext");
  if (context == nullptr) return;
  LiveClients& live = Live();
  {
    std::lock_guard<std::mutex> lock(live.lock);
    auto it = live.running.find(context);
    if (it == live.running.end()) return;  // that client is gone
    ++it->second;
  }
  // A null status becomes empty, and OnStatus logs it as an unknown error.
  static_cast<VPNClientImpl_RPC*>(context)->OnStatus(status != nullptr ? status : "");
  {
    std::lock_guard<std::mutex> lock(live.lock);
    --live.running[context];
  }
  // Wakes a destructor that may be waiting for this count to reach 0.
  live.idle.notify_all();
}

// After the log line, empties both caches, drops the subscription's cookie and clears m_valid so
// the next _callRpc sets up again, then tells the listener.
void VPNClientImpl_RPC::OnStatus(const std::string& status) {
  if (status == quorv::kRpcStatusServiceStop) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[vpn_client_rpc] service unavaible with error:%s", status.c_str());
  } else if (status == quorv::kRpcStatusExceptStop) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[vpn_client_rpc] exception stop");
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[vpn_client_rpc] service unavaible with unknow error:");
  }
  {
    std::lock_guard<CMutexLock> groupLock(m_groupLock);
    std::lock_guard<CMutexLock> memberLock(m_memberLock);
    m_groups.clear();
    m_members.clear();
  }
  {
    // The subscription died with the channel; its cookie may be handed out
    // again by a restarted server, so it must not stay in the channel's map.
    // (Not under the set-up lock: a caller holding it may be waiting for
    // this very thread to bring the channel's greeting.)
    unsigned cookie = m_cookie.exchange(0);
    if (cookie != 0) rpc::rpcclient_default::queue_client_.remove_message(cookie);
    m_valid.store(false);
  }
  if (m_listener != nullptr) m_listener->OnVPNClientError(status);
}
