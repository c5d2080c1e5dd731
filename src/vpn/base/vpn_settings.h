// The VPN client's settings: the P2P rendezvous server and the credential it
// logs on with, the router connection's keep-alive and P2P request window,
// and the cap on router bytes waiting to be written. Each has the value the
// client ships with; the configuration ([vpn] section) and tests change them.
// A plain value: copy it freely.
#pragma once

#include <cstdint>
#include <string>

#include "remote/rudp/udp_stack_params.h"

class IConfigManagerRaw;

// The credential every host logs on to the rendezvous server with unless its
// VPN identity brings its own: the scheme word, an account, ";" and a base64
// SHA-1 digest.
constexpr const char kDefaultP2PCredential[] = "SHA1:mubolexa;Kd3PqZs8WvN1yTcHf6LrA0gEiXo=";

constexpr const char kVpnSection[] = "vpn";
constexpr const char kVpnP2PServerKey[] = "p2p_server";
constexpr const char kVpnP2PCredentialKey[] = "p2p_credential";

struct VpnSettings {
  // host ":" port of the rendezvous server; empty: the built-in host.
  std::string p2p_server;
  // host ":" port of the pub/sub server that announces group changes;
  // empty: the built-in host.
  std::string pubsub_server;
  std::string p2p_credential = kDefaultP2PCredential;
  // A router connection whose last echo is older than this is closed.
  uint32_t echo_timeout_ms = 120000;
  // A member is asked for a link at most once per window; the window doubles
  // whenever the host's own P2P address cannot be learnt, up to the cap.
  uint32_t request_window_s = 300;
  uint32_t request_window_max_s = 86400;
  // Router frames are dropped while this many bytes wait to be written.
  uint64_t router_write_cap = 4u << 20;
  // The VPN session client's timers (ms): the first logon attempt after
  // Logon, the next one after a failure, the keep-alive pass over the router
  // connections, a group refresh after a failed one, and a web-API call.
  uint32_t logon_delay_ms = 0;
  uint32_t logon_retry_ms = 60000;
  uint32_t keepalive_ms = 30000;
  uint32_t refresh_retry_ms = 60000;
  int webapi_timeout_ms = 30000;
  // The P2P stack's timers; the stack's own keep-alive (10 s) unless set.
  bool p2p_params_set = false;
  quorv::rudp::UdpStackParams p2p_params;
};

// The rendezvous server in force for `settings`: its own or the built-in one.
std::string RendezvousServer(const VpnSettings& settings);
// The pub/sub server in force for `settings`: its own or the built-in one.
std::string PubSubServer(const VpnSettings& settings);

// Reads [vpn] p2p_server and p2p_credential over the defaults; an absent or
// empty value keeps the default.
VpnSettings ReadVpnSettings(IConfigManagerRaw* config);
