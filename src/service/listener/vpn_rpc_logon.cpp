#include "service/listener/vpn_rpc_logon.h"

#include <arpa/inet.h>

#include <cstring>

#include "vpn/rpc/vpn_client_rpc.h"

// The VPN client's events as the view keeps them: the address of a login,
// the group-list and member-list texts; errors and logouts change nothing.
class VpnRpcLogon::ViewListener : public IVPNClientListener {
 public:
  explicit ViewListener(VpnView& view) : m_view(view) {}
  void OnVPNClientError(const std::string&) override {}
  void OnVPNClientLogin(const VpnClientSession& session) override {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    memcpy(&address.s_addr, &session.ip, sizeof session.ip);  // network order
    inet_ntop(AF_INET, &address, text, sizeof text);
    m_view.OnLogin(text);
  }
  void OnVPNClientLoginError(const std::string&) override {}
  void OnVPNClientLogout() override {}
  void OnVPNClientGrpInfoUpdate(const std::vector<VpnGroupItem>&, const std::string& text) override {
    m_view.OnGroups(text);
  }
  void OnVPNClientGrpMbrInfoUpdate(const VpnGroupItem& group, const std::vector<VPNGroupMember>&,
                                   const std::string& text) override {
    m_view.OnMembers(static_cast<uint32_t>(group.id), text);
  }

 private:
  VpnView& m_view;
};

VpnRpcLogon::VpnRpcLogon(const VpnRpcAddress& address, VpnView& view)
    : m_listener(new ViewListener(view)),
      m_client(new VPNClientImpl_RPC(address.host, address.request_port, address.event_port)) {
  m_client->Init(m_listener.get());
}

VpnRpcLogon::~VpnRpcLogon() { m_client.reset(); }

void VpnRpcLogon::Login(const std::string& pubsub_host, int port, const std::string& remoteid,
                        const std::string& user, const std::string& pass) {
  m_client->Login(pubsub_host, static_cast<unsigned short>(port), remoteid, user, pass);
}

void VpnRpcLogon::Logout() { m_client->Logout(); }

bool VpnRpcLogon::IsValid() const { return m_client->IsValid(); }

std::vector<VpnGroupItem> VpnRpcLogon::Groups() const {
  std::vector<VpnGroupItem> groups;
  m_client->GetGroups(groups);
  return groups;
}

std::vector<VPNGroupMember> VpnRpcLogon::Members(int group) const {
  std::vector<VPNGroupMember> members;
  m_client->GetGrpMbrs(group, members);
  return members;
}

void VpnRpcLogon::SetLoginDelayMs(int ms) { m_client->SetLoginDelayMs(ms); }
