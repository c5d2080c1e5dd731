// The records the VPN web API fills and the rest of the VPN client passes on:
// the host's identity in the VPN (VpnClientSession), one group of the host
// (VpnGroupItem) and one member as the web API or a member list tells it
// (VPNGroupMember).
// Plain values: copy them freely; no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vpn/base/mac_addr.h"

struct VpnClientSession {
  uint32_t ip = 0;                  // the host's VPN address, network byte order
  uint32_t mask = 0;                // network byte order
  uint32_t dhcp = 0;                // the VPN's DHCP server, network byte order
  uint32_t id = 0;                  // the host's numeric remote id
  unsigned char key[16] = {};       // the session key (an MD5 digest)
  unsigned char reserved[12] = {};  // always zero; the group logon sends them as they are
  _MACADDR mac;                     // the host's virtual card
  int type = 1;
  std::string server;  // the router: host ":" port
  std::string p2p_address;
  std::string p2p_key;
};

struct VpnGroupItem {
  VpnGroupItem() = default;
  VpnGroupItem(int id, int type, const std::string& name, const std::string& memo, const std::string& server,
               const std::string& p2p_address, const std::string& p2p_key)
      : id(id), type(type), name(name), memo(memo), server(server), p2p_address(p2p_address), p2p_key(p2p_key) {}

  int id = 0;    // the group (network) id
  int type = 0;  // the network type; 2 gives the group a card of its own
  std::string name;
  std::string memo;
  std::string server;
  std::string p2p_address;
  std::string p2p_key;
};

struct VPNGroupMember {
  std::string type;
  std::string name;
  std::string ip;
  std::string remoteid;
  std::string osname;
  std::string description;
  bool isvpn = false;
  bool isonline = false;
};

// The members of each group as the group-list answer gives them, by group id.
using VpnGroupMembers = std::map<int, std::vector<VPNGroupMember>>;
