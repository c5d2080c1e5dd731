/*
 * Picks the IPv4 address this host advertises. It tries the route toward a host:port target if not
 * loopback, then a fallback, then the first interface, then the loopback route, then 0.0.0.0.
 */
#include "remote/p2p/p2p_local_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <list>

#include "core/socket/dns_resolver.h"
#include "core/socket/local_address.h"

namespace quorv::p2p {

namespace {

constexpr size_t kTargetTextMax = 127;

// Compares the top octet in host order, so any 127.x.y.z counts as loopback.
bool IsLoopback(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

std::string Dotted(in_addr a) {
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "0.0.0.0";
}

// The routing's local address toward host:port; false without a colon, for
// a name that does not resolve or without a route.
bool Routed(const std::string& target, in_addr& local) {
  // Only the first 127 characters are used. For example, "h:80" gives host "h" and port 80, and a
  // non-numeric port gives 0 from atoi.
  const std::string text = target.substr(0, kTargetTextMax);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<unsigned short>(std::atoi(text.c_str() + colon + 1)));
  // Dotted text is used directly; anything else goes to the resolver, and its first IPv4 address
  // is taken.
  if (inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) {
    hostent* entry = thread_dns_resolver::v_gethostbyname(host.c_str());
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) return false;
    std::memcpy(&remote.sin_addr, entry->h_addr_list[0], sizeof remote.sin_addr);
  }
  return local_address_toward(remote, local);
}

}  // namespace

std::string FindLocalAddress(const std::string& target, uint32_t fallback) {
  in_addr routed{};
  const bool have_route = Routed(target, routed);
  if (have_route && !IsLoopback(routed)) return Dotted(routed);
  // INADDR_NONE is excluded as well as 0, so a failed inet_addr result passed as the fallback is
  // skipped.
  if (fallback != 0 && fallback != INADDR_NONE) {
    in_addr a{};
    a.s_addr = fallback;
    return Dotted(a);
  }
  std::list<std::string> interfaces;
  if (DetectLocalIPByIOCtrl(interfaces, true) && !interfaces.empty()) return interfaces.front();
  return have_route ? Dotted(routed) : "0.0.0.0";
}

}  // namespace quorv::p2p
