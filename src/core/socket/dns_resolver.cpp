#include "core/socket/dns_resolver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace thread_dns_resolver {

namespace {

// What the hostent of one thread points into.
struct ResultStorage {
  hostent entry{};
  std::string name;
  std::vector<in_addr> addresses;
  std::vector<char*> address_list;
  char* aliases[1] = {nullptr};
};

}  // namespace

hostent* v_gethostbyname(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return nullptr;

  thread_local ResultStorage storage;
  storage.name = found->ai_canonname != nullptr ? found->ai_canonname : name;
  storage.addresses.clear();
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    in_addr a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    bool seen = std::any_of(storage.addresses.begin(), storage.addresses.end(),
                            [&](const in_addr& b) { return b.s_addr == a.s_addr; });
    if (!seen) storage.addresses.push_back(a);
  }
  freeaddrinfo(found);
  if (storage.addresses.empty()) return nullptr;

  storage.address_list.clear();
  for (auto& a : storage.addresses) storage.address_list.push_back(reinterpret_cast<char*>(&a));
  storage.address_list.push_back(nullptr);
  storage.entry.h_name = storage.name.data();
  storage.entry.h_aliases = storage.aliases;
  storage.entry.h_addrtype = AF_INET;
  storage.entry.h_length = sizeof(in_addr);
  storage.entry.h_addr_list = storage.address_list.data();
  return &storage.entry;
}

}  // namespace thread_dns_resolver
