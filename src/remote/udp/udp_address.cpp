/*
 * Splits "ip:port" text into its parts, turns a strict dotted quad into a network-order address,
 * and turns such an address back into dotted text; each function works only on its arguments and
 * its own local buffers.
 */
#include "remote/udp/udp_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "jingle/socket_address.h"

bool separate_ip_port(const char* addr, char* ip, unsigned& port) {
  port = 0;
  if (!ip) return false;
  ip[0] = '\0';
  if (!addr) return false;
  // Capping the text at kAddressTextMax means the host part can never be longer than ip's
  // kAddressTextMax + 1 bytes, so the memcpy and the NUL below stay inside it.
  const std::string text(addr, strnlen(addr, quorv::udp::kAddressTextMax));
  const size_t colon = text.find(':');
  const std::string host = text.substr(0, colon);
  std::memcpy(ip, host.data(), host.size());
  ip[host.size()] = '\0';
  if (colon == std::string::npos) return true;
  const std::string digits = text.substr(colon + 1);
  // Five digits at most keeps stoul far from overflow; "70000" passes this check and is then
  // refused by the range check below.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned value = unsigned(std::stoul(digits));
  if (value > 65535) return false;
  port = value;
  return true;
}

unsigned address2ip(const char* ip) {
  uint32_t host_order = 0;
  if (!ip || !talk_base::SocketAddress::StringToIP(ip, &host_order)) return 0;
  return htonl(host_order);
}

std::string quorv::udp::IpText(uint32_t ip_network_order) {
  in_addr a{};
  a.s_addr = ip_network_order;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}
