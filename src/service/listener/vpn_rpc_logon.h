// VpnRpcLogon: the listener's VPN seam over the VPN RPC client. Logins and
// logouts are calls of the VPN client's RPC service; the service's events,
// on the RPC client's event thread, fill the listener's VPN view.
// Destruction: the RPC client goes first (it waits for a running event and
// lets none start), so no event reaches the view afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/listener/vpn_logon.h"
#include "service/listener/vpn_view.h"

class VPNClientImpl_RPC;

class VpnRpcLogon : public IVpnLogon {
 public:
  // `view` must outlive this object.
  VpnRpcLogon(const VpnRpcAddress& address, VpnView& view);
  ~VpnRpcLogon() override;
  VpnRpcLogon(const VpnRpcLogon&) = delete;
  VpnRpcLogon& operator=(const VpnRpcLogon&) = delete;

  void Login(const std::string& pubsub_host, int port, const std::string& remoteid, const std::string& user,
             const std::string& pass) override;
  void Logout() override;
  bool IsValid() const override;
  std::vector<VpnGroupItem> Groups() const override;
  std::vector<VPNGroupMember> Members(int group) const override;

  // The RPC client waits 10 s before each "Login"; tests shorten it.
  void SetLoginDelayMs(int ms);

 private:
  class ViewListener;
  std::unique_ptr<ViewListener> m_listener;
  std::unique_ptr<VPNClientImpl_RPC> m_client;  // declared last: destroyed first
};
