// VPNClientRpcService: the VPN session client offered as the JSON RPC service
// "VPNClientRpcService": the actions Login (1), Logout (2), GetGrps (3) and
// GetGrpMbrs (4), and the client's hooks pushed as events to every
// subscribed RPC client (1 login, 2 login error, 101 group list, 102 a
// group's members, 103 a group left or lost).
// The actions reach the logon half of the client (stop, run, logon, the
// group list) through IVpnLogonOps: the service's own session client unless
// the owner gives another (tests script it).
//
// Threading: the RPC server's thread runs process (and so the actions);
// the client's reactor and subscriber threads raise the hooks that fire
// events. m_serviceLock guards the listener list and is held while an event
// is pushed.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "core/base/mutex_lock.h"
#include "protocol/rpc/rpc_service.h"
#include "vpn/client/base_vpn_client.h"
#include "vpn/webapi/vpn_records.h"

// Where the service listens: loopback only (the service asks no login of
// its callers), request and event ports.
constexpr const char* kVpnRpcAddress = "127.0.0.1";
constexpr unsigned short kVpnRpcCallPort = 16072;
constexpr unsigned short kVpnRpcEventPort = 16073;

// Event numbers of the service.
enum : int {
  kVpnEventLogin = 1,
  kVpnEventLoginError = 2,
  kVpnEventLogout = 3,  // understood by the client, never sent
  kVpnEventGroups = 101,
  kVpnEventMembers = 102,
  kVpnEventGroupGone = 103,
};

// The session client's logon operations the actions drive.
class IVpnLogonOps {
 public:
  virtual ~IVpnLogonOps() = default;
  // Ends the session completely (connections, timers, reactor).
  virtual void Stop() = 0;
  virtual bool Run() = 0;
  // An empty `dvapi` means the built-in web-API host.
  virtual bool Logon(const std::string& host_id, const std::string& code, const std::string& auth,
                     const std::string& dvapi) = 0;
  // The groups of the session, in list order.
  virtual std::vector<VpnGroupItem> GroupList() = 0;
};

// A session client's logon operations as IVpnLogonOps.
class VpnClientLogonOps : public IVpnLogonOps {
 public:
  explicit VpnClientLogonOps(CBaseVpnClient& client) : m_client(client) {}
  void Stop() override { m_client.Stop(); }
  bool Run() override { return m_client.Run(); }
  bool Logon(const std::string& host_id, const std::string& code, const std::string& auth,
             const std::string& dvapi) override {
    return m_client.Logon(host_id, code, auth, dvapi);
  }
  std::vector<VpnGroupItem> GroupList() override { return m_client.Groups(); }

 private:
  CBaseVpnClient& m_client;
};

class VPNClientRpcService : public rpc::services::iservice,
                            public rpc::connection_point<VPNClientRpcService>,
                            public CBaseVpnClient {
 public:
  using request = rpc::protocol::request;
  using response = rpc::protocol::response;
  using session_ref = CRefObj<rpc::services::session>;

  // `logon` (not owned) outlives the service; null: the service's own client.
  explicit VPNClientRpcService(IVpnLogonOps* logon = nullptr);
  ~VPNClientRpcService() override;

  unsigned addListener(rpc::idispatch* dispatch) override;
  void removeListener(rpc::idispatch* dispatch, unsigned cookie) override;
  const char* name() override;
  const rpc::services::function_entry* methods() override;
  void process(request& call, response& answer, session_ref session) override;
  void install() override {}
  void uninstall() override {}
  void lock() { m_serviceLock.Lock(); }
  void unlock() { m_serviceLock.Unlock(); }

  void OnJoinGroup(CClientRouterHandler* group) override {}
  void OnLeaveGroup(CClientRouterHandler* group) override;
  void OnDisconnectGroup(CClientRouterHandler* group) override;
  void OnVPNLogin(const VpnClientSession& session) override;
  void OnVPNLoginError(const std::string& error) override;
  void OnGroupInfoUpdate(const std::vector<VpnGroupItem>& groups) override;
  void OnGroupMemberInfoUpdate(CClientRouterHandler* group) override;

  // Restarts the session and logs on with the built-in web-API host; the
  // address and port are not used. No action calls it.
  void DoLogin(const std::string& smc_address, unsigned short smc_port, const std::string& host_id,
               const std::string& code, const std::string& auth);

  // The event-1 number of an address kept in network byte order: the address
  // bytes, least significant first.
  static uint32_t IpEventNumber(uint32_t network_order_ip);

 private:
  static void Login(rpc::services::iservice& service, request& call, response& answer, session_ref session);
  static void Logout(rpc::services::iservice& service, request& call, response& answer, session_ref session);
  static void GetGrps(rpc::services::iservice& service, request& call, response& answer, session_ref session);
  static void GetGrpMbrs(rpc::services::iservice& service, request& call, response& answer, session_ref session);

  void _fireEvent(int id, const Json::Value& body);

  VpnClientLogonOps m_ownLogon{*this};
  IVpnLogonOps* m_logon;
  CMutexLock m_serviceLock;
};
