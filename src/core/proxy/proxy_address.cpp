/*
 * Builds and splits the "host:port" texts of the proxy connectors. GetAddress cuts at the first
 * colon and swaps a non-dotted host for the resolver's first IPv4 address; Separater cuts any text
 * once.
 */
#include "core/proxy/proxy_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "core/socket/dns_resolver.h"

namespace {

constexpr size_t kAddressTextMax = 127;

}  // namespace

std::string IpUnionPort(const char* address, int port) {
  if (!address) return std::string();
  return std::string(address) + ":" + std::to_string(port);
}

bool GetAddress(const char* text, std::string& ip, int& port) {
  if (!text) return false;
  std::string address(text, strnlen(text, kAddressTextMax));
  size_t colon = address.find(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  // atoi reads the leading digits: "proxy:8080" gives 8080, while "proxy:" or "proxy:x" gives 0
  // and the call still succeeds.
  port = std::atoi(address.c_str() + colon + 1);
  in_addr dotted;
  // Only a host that is not dotted IPv4 is looked up; without an IPv4 answer the name is kept as
  // given.
  if (inet_pton(AF_INET, host.c_str(), &dotted) != 1) {
    hostent* entry = thread_dns_resolver::v_gethostbyname(host.c_str());
    if (entry && entry->h_addrtype == AF_INET && entry->h_addr_list && entry->h_addr_list[0]) {
      char buf[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, entry->h_addr_list[0], buf, sizeof buf)) host = buf;
    }
  }
  ip = host;
  return true;
}

void Separater(std::string text, std::string& left, std::string& right, char c) {
  size_t at = text.find(c);
  if (at == std::string::npos) {
    left = text;
    right = text;
    return;
  }
  left = text.substr(0, at);
  right = text.substr(at + 1);
}
