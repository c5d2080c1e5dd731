// The caller's side of the VPN RPC service: IVPNClientEx (what the host event
// listener drives), IVPNClientListener (what it is told) and
// VPNClientImpl_RPC, which calls "VPNClientRpcService" over the JSON RPC
// client, subscribes to its events on the process's event channel and keeps
// caches of the groups and their members from those events.
//
// Threading: Login, Logout and the destructor block their caller; notify and
// the status callback run on the event channel's thread (the only writer of
// the caches); GetGroups and GetGrpMbrs may run on any thread. Lock order:
// group lock, then member lock; the listener is called with neither held.
// The destructor returns only once no notify or status callback of this
// object is running, and none starts afterwards.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/mutex_lock.h"
#include "protocol/rpc/rpc_client.h"
#include "protocol/rpc/rpc_message.h"
#include "protocol/rpc/rpcclient_default.h"
#include "vpn/webapi/vpn_records.h"

class IVPNClientListener {
 public:
  virtual ~IVPNClientListener() = default;
  virtual void OnVPNClientError(const std::string& status) = 0;
  virtual void OnVPNClientLogin(const VpnClientSession& session) = 0;
  virtual void OnVPNClientLoginError(const std::string& cause) = 0;
  virtual void OnVPNClientLogout() = 0;
  virtual void OnVPNClientGrpInfoUpdate(const std::vector<VpnGroupItem>& groups, const std::string& json) = 0;
  virtual void OnVPNClientGrpMbrInfoUpdate(const VpnGroupItem& group, const std::vector<VPNGroupMember>& members,
                                           const std::string& json) = 0;
};

class IVPNClientEx {
 public:
  virtual ~IVPNClientEx() = default;
  virtual bool Init(IVPNClientListener* listener) { return true; }
  virtual bool IsValid() const = 0;
  virtual void Login(const std::string& smc_address, unsigned short smc_port, const std::string& host_id,
                     const std::string& code, const std::string& auth) = 0;
  virtual void Logout() = 0;
  virtual void GetGroups(std::vector<VpnGroupItem>& out) const = 0;
  virtual bool GetGrpMbrs(int groupId, std::vector<VPNGroupMember>& out) const = 0;
};

class VPNClientImpl_RPC : public IVPNClientEx, public rpc::client::ievent {
 public:
  static const char* const kServiceName;  // "VPNClientRpcService"

  VPNClientImpl_RPC(const std::string& address, unsigned short callPort, unsigned short eventPort);
  ~VPNClientImpl_RPC() override;
  VPNClientImpl_RPC(const VPNClientImpl_RPC&) = delete;
  VPNClientImpl_RPC& operator=(const VPNClientImpl_RPC&) = delete;

  bool Init(IVPNClientListener* listener) override;
  bool IsValid() const override;
  void Login(const std::string& smc_address, unsigned short smc_port, const std::string& host_id,
             const std::string& code, const std::string& auth) override;
  void Logout() override;
  void GetGroups(std::vector<VpnGroupItem>& out) const override;
  bool GetGrpMbrs(int groupId, std::vector<VPNGroupMember>& out) const override;

  int notify(int event_id, const Json::Value& body) override;
  // The framework's references never free this object: its owner does.
  long AddRef() override { return 10; }
  long Release() override { return 10; }

  // The wait before "Login" is sent (10 s); tests shorten it.
  void SetLoginDelayMs(int ms) { m_loginDelayMs = ms; }

  // One call of the service's `method`; throws rpc::exception.
  void _callRpc(const std::string& method, const Json::Value& parameters, rpc::protocol::response& response);

 private:
  static void StatusCallback(const char* status, void* context);
  void OnStatus(const std::string& status);
  void OnGroupList(const Json::Value& body);
  void OnMembers(const Json::Value& body);

  std::atomic<bool> m_valid{false};
  std::string m_address;
  unsigned short m_callPort;
  unsigned short m_eventPort;
  int m_timeoutMs = 5000;
  int m_loginDelayMs = 10000;
  std::atomic<unsigned> m_cookie{0};  // 0: no subscription on the channel
  std::mutex m_setupLock;  // serialises the event-channel set-up of the callers
  // The connection the subscription was made on: the server removes a
  // subscription only on the connection that made it. Guarded by m_setupLock.
  rpc::rpcclient_default m_eventClient;
  IVPNClientListener* m_listener = nullptr;

  mutable CMutexLock m_groupLock;
  std::vector<VpnGroupItem> m_groups;
  mutable CMutexLock m_memberLock;
  std::map<int, std::vector<VPNGroupMember>> m_members;
};
