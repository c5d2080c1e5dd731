// What the host event listener needs of the VPN client's RPC service: log the
// VPN client in when the host comes on line, out when it goes off line, and
// tell the setup page whether the service answers and which groups and
// members the VPN client knows. Implemented over the VPN RPC client
// (VpnRpcLogon); tests put a stand-in in its place.
#pragma once

#include <string>
#include <vector>

#include "vpn/webapi/vpn_records.h"

// Where the VPN client's RPC service listens by default.
struct VpnRpcAddress {
  std::string host = "127.0.0.1";
  unsigned short request_port = 16072;
  unsigned short event_port = 16073;
};

class IVpnLogon {
 public:
  virtual ~IVpnLogon() = default;
  // May block for as long as the service takes to answer.
  virtual void Login(const std::string& pubsub_host, int port, const std::string& remoteid, const std::string& user,
                     const std::string& pass) = 0;
  virtual void Logout() = 0;
  // True once a call reached the service and its event channel still stands.
  virtual bool IsValid() const { return false; }
  // The groups and a group's members as the service's events last told them.
  virtual std::vector<VpnGroupItem> Groups() const { return {}; }
  virtual std::vector<VPNGroupMember> Members(int group) const { return {}; }
};
