// The maker's hosts fixed in the program, in this one place: the web API,
// the logon server, the web site (the destination of the local-address
// test), the VPN's P2P rendezvous server and its pub/sub server. The
// configuration overrides the first two for most uses ([base] dvapi and
// httpsserver); for the rest, and for tests, each can be replaced without
// rebuilding:
//   - the environment variables QUORV_WEBAPI_HOST, QUORV_LOGON_SERVER,
//     QUORV_WEBSITE_HOST, QUORV_RENDEZVOUS_SERVER and QUORV_PUBSUB_SERVER,
//     read once, at the first use;
//   - SetBuiltinHost, which replaces the value for the rest of the process.
// Thread-safe: the values sit behind one lock.
#pragma once

#include <string>

enum class BuiltinHost {
  kWebApi,      // host name [":" port] of the web API (scheme https)
  kLogon,       // host ":" port of the logon server
  kWebSite,     // host name of the web site, reached on port 80
  kRendezvous,  // host ":" port of the VPN's P2P rendezvous server (UDP)
  kPubSub,      // host ":" port of the VPN's group-change pub/sub server (UDP)
};

// The compiled-in values.
constexpr const char kDefaultWebApiHost[] = "webapi.dorvanel.com";
constexpr const char kDefaultLogonServer[] = "login.dorvanel.com:443";
constexpr const char kDefaultWebSiteHost[] = "www.dorvanel.com";
constexpr const char kDefaultRendezvousServer[] = "p2p.dorvanel.com:4118";
constexpr const char kDefaultPubSubServer[] = "notify.dorvanel.com:3000";

// The value in force: set by SetBuiltinHost, else the environment's, else
// the compiled-in one.
std::string GetBuiltinHost(BuiltinHost which);
// Replaces the value for this process; an empty text restores the compiled-in
// value (the environment is not read again).
void SetBuiltinHost(BuiltinHost which, const std::string& value);
