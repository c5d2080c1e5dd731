// CBaseVpnClient: the VPN session client as far as the member lists need it:
// the hooks through which it reports what happens in the VPN (a subclass
// overrides them), and the two entry points a member list raises its events
// through.
// Threading: the member list calls OnMemberStatusChange_ and OnMemberJoin_
// (and OnMemberLeave) on the thread that merges a member-list message, with
// the member-list lock held; hooks must not call back into that list's
// writers.
#pragma once

#include <string>
#include <vector>

#include "core/base/mutex_lock.h"
#include "vpn/webapi/vpn_records.h"

class CClientRouterHandler;

class CBaseVpnClient {
 public:
  // `version` is sent as the group-list request's "ver".
  explicit CBaseVpnClient(const std::string& version);
  virtual ~CBaseVpnClient();
  CBaseVpnClient(const CBaseVpnClient&) = delete;
  CBaseVpnClient& operator=(const CBaseVpnClient&) = delete;

  // Hooks, all empty here.
  virtual void OnJoinGroup(CClientRouterHandler* group) {}
  virtual void OnLeaveGroup(CClientRouterHandler* group) {}
  virtual void OnDisconnectGroup(CClientRouterHandler* group) {}
  virtual void OnClientStatusChange(unsigned long status) {}
  virtual void OnGroupStatusChange(unsigned long group, unsigned long status) {}
  virtual void OnMemberStatusChange(unsigned long member, unsigned long group, unsigned long status) {}
  virtual void OnMemberJoin(unsigned long member, unsigned long group) {}
  virtual void OnMemberLeave(unsigned long member, unsigned long group) {}
  virtual void OnVPNLogin(const VpnClientSession& session) {}
  virtual void OnVPNLoginError(const std::string& error) {}
  virtual void OnGroupInfoUpdate(const std::vector<VpnGroupItem>& groups) {}
  virtual void OnGroupMemberInfoUpdate(CClientRouterHandler* group) {}
  virtual void OnEvent_LeaveGroup(std::vector<std::string> groups) {}
  virtual void OnEvent_JoinGroup(std::vector<std::string> groups) {}
  virtual void OnEvent_UpdateGroup(std::vector<std::string> groups) {}

  // Raised by a group's member list: a member reported its status, a member
  // appeared. They raise OnMemberStatusChange and OnMemberJoin.
  void OnMemberStatusChange_(unsigned long member, unsigned long group, unsigned long status);
  void OnMemberJoin_(unsigned long member, unsigned long group);

  const std::string& version() const { return m_version; }

 protected:
  CMutexLock m_lock;  // the client's lock; taken after a member-list lock

 private:
  std::string m_version;
};
