// What the host event listener needs of the VPN client's RPC service: log the
// VPN client in when the host comes on line, out when it goes off line.
// Implemented over the VPN RPC client; tests put a stand-in in its place.
#pragma once

#include <string>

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
};
