/*
 * Turns host names into IPv4 hostent entries in two ways: the system resolver through getaddrinfo,
 * and an HTTP query to a lookup server whose plain-text body lists addresses. Both paths end in
 * FillEntry, which copies the name and addresses into one thread_local ResultStorage and points
 * its hostent at them, so an entry stays valid only until the same thread's next lookup. The HTTP
 * path connects a velk stream, writes one GET request, reads a bounded head up to its blank line,
 * then reads exactly Content-Length bytes of body, each read limited to kWaitMs.
 */
#include "core/socket/dns_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/base/reference.h"
#include "core/base/tick.h"
#include "core/socket/velk_stream.h"

namespace thread_dns_resolver {

namespace {

// What the hostent of one thread points into.
struct ResultStorage {
  // Every pointer of the hostent leads into the members below, so keeping them in the same object
  // ties their lifetimes to the entry's.
  hostent entry{};
  std::string name;
  std::vector<in_addr> addresses;
  std::vector<char*> address_list;
  char* aliases[1] = {nullptr};
};

// Points the calling thread's hostent at `name` and `addresses` (not empty).
hostent* FillEntry(const std::string& name, const std::vector<in_addr>& addresses) {
  // One storage per thread: a second lookup on the same thread overwrites the strings and vectors
  // the previous hostent pointed into.
  thread_local ResultStorage storage;
  storage.name = name;
  storage.addresses = addresses;
  storage.address_list.clear();
  // address_list is rebuilt only after the addresses are assigned, since that assignment may
  // reallocate and move them; the trailing nullptr ends the list as hostent requires.
  for (auto& a : storage.addresses) storage.address_list.push_back(reinterpret_cast<char*>(&a));
  storage.address_list.push_back(nullptr);
  storage.entry.h_name = storage.name.data();
  // aliases holds only a null pointer, so the alias list is always empty.
  storage.entry.h_aliases = storage.aliases;
  storage.entry.h_addrtype = AF_INET;
  storage.entry.h_length = sizeof(in_addr);
  storage.entry.h_addr_list = storage.address_list.data();
  return &storage.entry;
}

}  // namespace

hostent* v_gethostbyname(const char* name) {
  if (name == nullptr || *name == '\0') return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  // AI_CANONNAME asks getaddrinfo to fill ai_canonname of the first entry; when it is absent the
  // asked name becomes the official one.
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return nullptr;

  const std::string official = found->ai_canonname != nullptr ? found->ai_canonname : name;
  std::vector<in_addr> addresses;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    in_addr a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    // Repeated addresses are dropped, keeping first-seen order: answers A, B, A give the list A,
    // B.
    bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const in_addr& b) { return b.s_addr == a.s_addr; });
    if (!seen) addresses.push_back(a);
  }
  // The official name was copied into a std::string, so the result list can be freed before the
  // entry is filled.
  freeaddrinfo(found);
  if (addresses.empty()) return nullptr;
  return FillEntry(official, addresses);
}

}  // namespace thread_dns_resolver

namespace {

bool IsHostName(const std::string& name) {
  // Only these characters may go into the request line, so a name holding a space, '&' or CR LF is
  // never sent.
  return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") ==
                              std::string::npos;
}

// One read of up to `length` bytes, waiting at most kWaitMs: the byte count,
// 0 at the end of the stream, -1 on error or time-out.
int ReadSome(velk::istream* stream, char* buffer, int length) {
  // Each read gets a fresh deadline, so a whole exchange can last several kWaitMs periods when
  // data arrives slowly.
  stream->set_deadline(gettickcount() + velk_resolve::kWaitMs);
  return stream->read(buffer, length);
}

// The value of the "Content-Length" line of `head` (lines ending CR LF); -1
// without one or when it is not a number.
long ContentLength(const std::string& head) {
  static const char kName[] = "content-length:";
  for (size_t start = 0; start < head.size();) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    // The name must be followed by at least one character and is compared case-insensitively; a
    // line holding only the name is skipped.
    if (line.size() > sizeof kName - 1 && strncasecmp(line.c_str(), kName, sizeof kName - 1) == 0) {
      const std::string value = line.substr(sizeof kName - 1);
      const size_t digits = value.find_first_not_of(' ');
      // Leading spaces are skipped; more than 9 digits or any other character (trailing spaces
      // too) gives -1, which also keeps std::stol from overflowing or throwing. For
      // "Content-Length: 42" the value is " 42", digits is 1 and the answer 42.
      if (digits == std::string::npos || value.size() - digits > 9 ||
          value.find_first_not_of("0123456789", digits) != std::string::npos) {
        return -1;
      }
      return std::stol(value.substr(digits));
    }
    // Steps over the CR LF; after the last line start exceeds the size and ends the loop.
    start = end + 2;
  }
  return -1;
}

}  // namespace

velk_resolve::velk_resolve(const std::string& server) : m_server(server) {}

std::vector<std::string> velk_resolve::resolve(const std::string& name) const {
  std::vector<std::string> addresses;
  in_addr server{};
  // The server must already be a dotted IPv4 address; a host name there is not looked up.
  if (!IsHostName(name) || inet_pton(AF_INET, m_server.c_str(), &server) != 1) return addresses;
  CRefObj<velk::istream> stream(new velk::tcp_stream);
  if (velk::connect(stream.get(), m_server.c_str(), kPort, kWaitMs) != 0) return addresses;
  const std::string request = "GET /d?dn=" + name + "&ttl=1 HTTP/1.1\r\n" + "User-Agent: vdns 0.1\r\n" + "\r\n";
  stream->set_deadline(gettickcount() + kWaitMs);
  if (stream->write(request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
    stream->disconnect(0);
    return addresses;
  }
  // The head, up to its empty line (bounded), then exactly the body.
  constexpr size_t kMaxHead = 8192;
  std::string data;
  size_t head_end = std::string::npos;
  char chunk[1024];
  // Reads until the blank line ending the head appears or 8192 bytes have come; data may already
  // hold part of the body, which is kept below.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxHead) {
    const int n = ReadSome(stream.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  // The head is passed with its last CR LF so every line ends in CR LF; without a blank line the
  // length is -1 and the answer is rejected.
  const long length = head_end == std::string::npos ? -1 : ContentLength(data.substr(0, head_end + 2));
  std::string body = head_end == std::string::npos ? std::string() : data.substr(head_end + 4);
  // A missing or zero length, a body over kMaxBody, or more body bytes already read than announced
  // all give an empty answer.
  if (length < 1 || static_cast<size_t>(length) > kMaxBody || body.size() > static_cast<size_t>(length)) {
    stream->disconnect(0);
    return addresses;
  }
  while (body.size() < static_cast<size_t>(length)) {
    // Asks for no more than the bytes still missing, so nothing past the announced body is read.
    const int n = ReadSome(stream.get(), chunk, static_cast<int>(std::min(sizeof chunk, length - body.size())));
    if (n <= 0) break;
    body.append(chunk, static_cast<size_t>(n));
  }
  stream->disconnect(0);
  if (body.size() != static_cast<size_t>(length)) return addresses;

  // addresses joined by ';', then ',' and the time-to-live
  const std::string list = body.substr(0, body.find(','));
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string text = list.substr(start, end - start);
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) == 1) addresses.push_back(text);
    start = end + 1;
  }
  return addresses;
}

hostent* velk_resolve::v_gethostbyname(const char* name, int& source, bool http_only) const {
  if (name == nullptr || *name == '\0') return nullptr;
  // The system resolver comes first; the HTTP server is asked only when it fails or http_only is
  // set.
  if (!http_only) {
    if (hostent* found = thread_dns_resolver::v_gethostbyname(name)) {
      source = kSourceSystem;
      return found;
    }
  }
  // Longer names never reach the server: null, with source unchanged.
  if (std::strlen(name) > kMaxName) return nullptr;
  std::vector<in_addr> addresses;
  for (const std::string& text : resolve(name)) {
    in_addr a{};
    // resolve kept only texts inet_pton accepted, so this conversion succeeds for each.
    inet_pton(AF_INET, text.c_str(), &a);
    addresses.push_back(a);
  }
  if (addresses.empty()) return nullptr;
  // Each thread seeds its own generator once; the shuffle spreads callers over the answered
  // addresses before the list is cut to kMaxAddresses.
  thread_local std::mt19937 random{std::random_device{}()};
  std::shuffle(addresses.begin(), addresses.end(), random);
  if (addresses.size() > kMaxAddresses) addresses.resize(kMaxAddresses);
  source = kSourceHttp;
  // The asked name becomes the official name, since the HTTP answer carries none.
  return thread_dns_resolver::FillEntry(name, addresses);
}
