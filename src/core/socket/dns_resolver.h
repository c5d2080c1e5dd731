// Host-name lookup for code that turns a name into IPv4 addresses outside the socket
// connector, and velk_resolve, a lookup over HTTP at a server of its own. Block for
// as long as the system resolver (or the HTTP server, 5 s per wait) takes.
// Thread-safe: each thread has its own result storage.
#pragma once

#include <netdb.h>

#include <string>
#include <vector>

namespace thread_dns_resolver {

// The IPv4 addresses of `name` as a hostent (official name, no aliases, AF_INET,
// length 4, addresses in network order, null-terminated list); null when the name
// cannot be resolved. Nothing is cached. The entry lives in storage of the calling
// thread until that thread's next lookup: copy what is needed before then.
hostent* v_gethostbyname(const char* name);

}  // namespace thread_dns_resolver

// A name-lookup client that asks an HTTP server (TCP port 80 of an IPv4 address):
// "GET /d?dn=<name>&ttl=1", answered by a body of 1 to 1024 bytes: addresses joined
// by ';', then ',' and a time-to-live. Nothing in the service uses it.
class velk_resolve {
 public:
  static constexpr unsigned short kPort = 80;
  static constexpr int kWaitMs = 5000;          // the connect and every wait
  static constexpr size_t kMaxBody = 1024;      // bytes of an answer's body
  static constexpr size_t kMaxName = 66;        // characters of a name asked over HTTP
  static constexpr size_t kMaxAddresses = 35;   // addresses of one hostent
  static constexpr int kSourceSystem = 0;
  static constexpr int kSourceHttp = 1;

  // `server`: the dotted IPv4 address of the lookup server.
  explicit velk_resolve(const std::string& server);

  // The dotted IPv4 addresses the server answers for `name`, in its order;
  // empty when it cannot be asked or gives no usable answer. Only host names
  // (letters, digits, '-', '_' and '.') are asked: another text would change
  // the request.
  std::vector<std::string> resolve(const std::string& name) const;

  // The system lookup first (source kSourceSystem) unless `http_only`; otherwise,
  // for names of at most kMaxName characters, a hostent of the HTTP answer's
  // addresses in random order, at most kMaxAddresses (source kSourceHttp). Null
  // when neither answers; `source` is then unchanged. The hostent lives in the
  // calling thread's storage until its next lookup.
  hostent* v_gethostbyname(const char* name, int& source, bool http_only) const;

 private:
  std::string m_server;
};
