// CSockItem: what the reliable-UDP engine tells its owners about one
// connection. Hooks get the connection's own item, valid during the call.
#pragma once

#include <cstdint>

#include "remote/rudp/udp_datagram.h"

struct CSockItem {
  SOCK_INDEX index;         // the connection's key
  uint16_t peer_port = 0;   // UDP port the connection sends to (host order)
  bool connecting = false;  // made by SendConnectMsg (else by a peer's request)
  unsigned state = UDP_STATE_NEW;
  uint32_t last_send = 0;  // seconds of talk_base::Time()
  uint32_t last_recv = 0;
  uint64_t received = 0;  // message bytes delivered
  uint64_t sent = 0;      // message bytes sent and done
};
