// Host-name lookup for code that turns a name into IPv4 addresses outside the socket
// connector. Blocks for as long as the system resolver takes.
// Thread-safe: each thread has its own result storage.
#pragma once

#include <netdb.h>

namespace thread_dns_resolver {

// The IPv4 addresses of `name` as a hostent (official name, no aliases, AF_INET,
// length 4, addresses in network order, null-terminated list); null when the name
// cannot be resolved. Nothing is cached. The entry lives in storage of the calling
// thread until that thread's next lookup: copy what is needed before then.
hostent* v_gethostbyname(const char* name);

}  // namespace thread_dns_resolver
