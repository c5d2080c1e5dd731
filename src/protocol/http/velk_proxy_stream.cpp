/*
 * Proxy handshakes layered over an inner stream. proxy_stream passes read, write and fd straight
 * through and, on connect, runs the subclass's handshake before telling the upper stream. A
 * failing step disconnects with an error code. Each step writes one message and waits up to
 * kProxyAnswerTimeoutMs for an answer, which read_at_least completes when it arrives in pieces.
 * http1proxy_stream sends an HTTP CONNECT, socks5proxy_stream negotiates SOCKS5 with optional user
 * and password, and socks4proxy_stream sends a SOCKS4 connect request.
 */
#include "protocol/http/velk_proxy_stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstring>

#include "core/buffer/mem_alloctor.h"
#include "core/codec/base64.h"
#include "core/socket/velk_socket.h"
#include "protocol/http/url_parser.h"

namespace velk {

namespace {

// Network-order IPv4 address when `host` is a dotted address other than
// 255.255.255.255; INADDR_NONE otherwise.
in_addr_t dotted_address(const std::string& host) {
  // Only digits and dots reach inet_addr, so any host name is sent to the proxy as a name.
  if (host.empty() || host.find_first_not_of("0123456789.") != std::string::npos) return INADDR_NONE;
  return inet_addr(host.c_str());
}

void append_port(std::string& out, unsigned short port) {
  // High byte first: 8080 (0x1F90) becomes 0x1F, 0x90.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

// One exchange of a handshake with plain texts; empty answer on failure.
std::string exchange(proxy_stream& stream, const std::string& data, int& result) {
  // Callers test result rather than the answer to learn whether the step worked, since an empty
  // text is also what a failure returns.
  CRefObj<IBuffer> answer = stream.request(cpy2buf(data.data(), static_cast<unsigned long>(data.size())), result);
  if (!answer) return std::string();
  return std::string(answer->GetPointer(), answer->GetSize());
}

}  // namespace

// ---- proxy_stream

proxy_stream::proxy_stream(istream* inner) { stack_over(inner); }

int proxy_stream::read(void* data, int length) {
  assert(inner() != nullptr);
  return inner()->read(data, length);
}

int proxy_stream::write(const void* data, int length) {
  assert(inner() != nullptr);
  return inner()->write(data, length);
}

int proxy_stream::fd() {
  assert(inner() != nullptr);
  return inner()->fd();
}

int proxy_stream::on_connect() {
  // A refused handshake answers -1 and the upper stream is never told of the connection.
  if (!handshake()) return -1;
  return upper() != nullptr ? upper()->on_connect() : 0;
}

CRefObj<IBuffer> proxy_stream::request(CRefObj<IBuffer> data, int& result) {
  // A null buffer counts as a failed write with result -1.
  result = data ? write(data->GetPointer(), static_cast<int>(data->GetSize())) : -1;
  if (result <= 0) return nullptr;
  // On every early return result holds the failing step's value, so callers treat 0 and negatives
  // alike as no answer.
  result = readable(fd(), wait_ms(kProxyAnswerTimeoutMs));
  if (result <= 0) return nullptr;
  char buffer[kProxyReadBytes] = {};
  // One read only: the answer may hold less than the whole reply, which callers complete with
  // read_at_least.
  result = read(buffer, sizeof buffer);
  if (result <= 0) return nullptr;
  return cpy2buf(buffer, static_cast<unsigned long>(result));
}

bool proxy_stream::read_at_least(std::string& got, size_t need, int& result) {
  char buffer[kProxyReadBytes];
  while (got.size() < need) {
    result = readable(fd(), wait_ms(kProxyAnswerTimeoutMs));
    if (result <= 0) return false;
    // Asks for no more than the bytes still missing, so nothing beyond `need` is taken from the
    // stream; what follows belongs to the tunnel's user.
    result = read(buffer, static_cast<int>(std::min(sizeof buffer, need - got.size())));
    if (result <= 0) return false;
    got.append(buffer, static_cast<size_t>(result));
  }
  return true;
}

bool proxy_stream::fail(int code) {
  // disconnect comes first, so every failing handshake path closes the stream with its code before
  // answering false.
  disconnect(code);
  return false;
}

// ---- http1proxy_stream

http1proxy_stream::http1proxy_stream(istream* inner, const std::string& host, unsigned short port,
                                     const std::string& user, const std::string& password)
    : proxy_stream(inner), port_(port), host_(host), user_(user), password_(password) {}

CRefObj<http1proxy_stream> http1proxy_stream::decorate(istream* inner, const std::string& host, unsigned short port,
                                                       const std::string& user, const std::string& password) {
  return stream_decorate<http1proxy_stream>(inner, host, port, user, password);
}

std::string http1proxy_stream::connect_request(bool for_display) const {
  // A default port of 0 always puts the port in the target: "h:443", or "[::1]:443" for an IPv6
  // literal.
  const std::string target = UrlAuthority(host_, port_, 0);
  std::string text = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n";
  // Credentials are sent only when both user and password are non-empty.
  if (!user_.empty() && !password_.empty()) {
    if (for_display) {
      text += "Proxy-Authorization: Basic ********\r\n";
    } else {
      std::string pair = user_ + ":" + password_;
      // Base64 takes 4 characters per 3 bytes, rounded up, plus one for the terminator: "u:pw" (4
      // bytes) needs 8 + 1; the resize then drops unused NULs.
      std::string encoded((pair.size() + 2) / 3 * 4 + 1, '\0');
      base64_encode(pair.data(), static_cast<unsigned long>(pair.size()), &encoded[0],
                    static_cast<unsigned long>(encoded.size()));
      encoded.resize(strlen(encoded.c_str()));
      text += "Proxy-Authorization: Basic " + encoded + "\r\n";
    }
  }
  return text + "\r\n";
}

bool http1proxy_stream::handshake() {
  printf("[http] send request ...");
  // The printed copy has the credential masked; the copy that is sent is built separately.
  printf(">>>%s\n", connect_request(true).c_str());
  int result = 0;
  std::string answer = exchange(*this, connect_request(false), result);
  if (result <= 0) return fail(errno);
  printf("[http] parse response ...");
  // The head may come in pieces; it is taken whole, up to a bound.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    if (answer.size() >= kMaxAnswerHeadBytes) return fail(0);
    // Asking for one byte more than is held reads a single byte at a time, so reading stops right
    // at the blank line.
    if (!read_at_least(answer, answer.size() + 1, result)) return fail(result < 0 ? errno : 0);
  }
  printf("<<<%s\n", answer.c_str());
  std::string lower = answer;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The statuses are matched case-insensitively anywhere in the head; any other status fails with
  // code 0.
  for (const char* ok : {"http/1.0 200", "http/1.1 200", "http/1.1 206"}) {
    if (lower.find(ok) != std::string::npos) return true;
  }
  return fail(0);
}

// ---- socks5proxy_stream

socks5proxy_stream::socks5proxy_stream(istream* inner, const std::string& host, unsigned short port,
                                       const std::string& further, const std::string& user, const std::string& password)
    : proxy_stream(inner), port_(port), host_(host), further_(further), user_(user), password_(password) {}

CRefObj<socks5proxy_stream> socks5proxy_stream::decorate(istream* inner, const std::string& host, unsigned short port,
                                                         const std::string& further, const std::string& user,
                                                         const std::string& password) {
  return stream_decorate<socks5proxy_stream>(inner, host, port, further, user, password);
}

bool socks5proxy_stream::handshake() {
  printf("[socks5]send request...\r");
  static const char kGreeting[] = {0x05, 0x02, 0x00, 0x02};  // version 5; methods: none, user/password
  int result = 0;
  std::string answer = exchange(*this, std::string(kGreeting, sizeof kGreeting), result);
  if (result <= 0) return fail(errno);
  printf("[socks5]auth...\r");
  // The exchange may deliver fewer than the two bytes of the method answer; they are completed
  // before indexing.
  if (answer.size() < 2 && !read_at_least(answer, 2, result)) return fail(0);
  unsigned char version = static_cast<unsigned char>(answer[0]);
  unsigned char method = static_cast<unsigned char>(answer[1]);
  if (method == 0x02) {
    if (!authenticate()) return false;
  } else if (method == 0xFF || (method != 0x00 && version != 0x05)) {
    return fail(0);  // no offered method is acceptable to the proxy
  }
  return connect_target();
}

bool socks5proxy_stream::authenticate() {
  // Each length is sent as one byte, so texts beyond kMaxFieldBytes are refused with EINVAL before
  // anything is sent.
  if (user_.size() > kMaxFieldBytes || password_.size() > kMaxFieldBytes) return fail(EINVAL);
  // Sub-negotiation version 1, then the user and the password, each prefixed by its length.
  std::string auth(1, '\x01');
  auth.push_back(static_cast<char>(user_.size()));
  auth += user_;
  auth.push_back(static_cast<char>(password_.size()));
  auth += password_;
  int result = 0;
  std::string answer = exchange(*this, auth, result);
  if (result <= 0) return fail(errno);
  printf("[socks5]auth res ...\r");
  if (answer.size() < 2 && !read_at_least(answer, 2, result)) return fail(0);
  // A non-zero status byte means the proxy refused the credentials.
  if (answer[1] != 0) return fail(errno);
  return true;
}

bool socks5proxy_stream::connect_target() {
  printf("[socks5]send ip and port ...\r");
  // Version 5, command 1 (connect), reserved 0; then address type 1 with four network-order bytes
  // for a dotted IPv4 host, or type 3 with a length-prefixed name.
  std::string request("\x05\x01\x00", 3);
  in_addr_t ip = dotted_address(host_);
  if (ip != INADDR_NONE) {
    request.push_back('\x01');
    request.append(reinterpret_cast<const char*>(&ip), 4);
  } else {
    if (host_.empty() || host_.size() > kMaxFieldBytes) return fail(EINVAL);
    request.push_back('\x03');
    request.push_back(static_cast<char>(host_.size()));
    request += host_;
  }
  append_port(request, port_);
  int result = 0;
  std::string answer = exchange(*this, request, result);
  if (result <= 0) return fail(errno);
  printf("[socks5]handshake end ...\r");
  if (answer.size() < 2 && !read_at_least(answer, 2, result)) return fail(0);
  // The version byte must be 5 and the reply code 0 (succeeded); anything else fails the
  // handshake.
  if (answer[0] != 0x05 || answer[1] != 0x00) return fail(errno);
  // The bound address that follows is not used, but it must not be left for
  // the tunnel's user to read.
  if (answer.size() < 5 && !read_at_least(answer, 5, result)) return fail(0);
  size_t length = 0;
  // Whole reply length by address type: IPv4 4+4+2=10, a name 4+1+n+2 (n=9 gives 16), IPv6
  // 4+16+2=22; any other type fails.
  switch (answer[3]) {
    case 0x01:
      length = 10;
      break;
    case 0x03:
      length = 7 + static_cast<unsigned char>(answer[4]);
      break;
    case 0x04:
      length = 22;
      break;
    default:
      return fail(0);
  }
  if (!read_at_least(answer, length, result)) return fail(0);
  return true;
}

// ---- socks4proxy_stream

socks4proxy_stream::socks4proxy_stream(istream* inner, const std::string& host, unsigned short port)
    : proxy_stream(inner), port_(port), host_(host) {}

CRefObj<socks4proxy_stream> socks4proxy_stream::decorate(istream* inner, const std::string& host, unsigned short port) {
  return stream_decorate<socks4proxy_stream>(inner, host, port);
}

bool socks4proxy_stream::handshake() {
  address target(host_.c_str(), port_);
  // The four address bytes come from the sockaddr_in view of `address`, in the order stored in
  // sin_addr.
  const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(static_cast<const sockaddr*>(target));
  // 0.0.0.0 would make the proxy connect to itself.
  if (a->sin_addr.s_addr == 0) return fail(EHOSTUNREACH);
  // Version 4, command 1 (connect), the port high byte first, the address, then the NUL that ends
  // the user id.
  std::string request("\x04\x01", 2);
  append_port(request, port_);
  request.append(reinterpret_cast<const char*>(&a->sin_addr.s_addr), 4);
  request.push_back('\0');  // empty user id
  int result = 0;
  std::string answer = exchange(*this, request, result);
  if (result <= 0) return fail(errno);
  // The reply is 8 bytes; a second byte of 0x5A means granted, and every other code fails with 0.
  if (answer.size() < 8 && !read_at_least(answer, 8, result)) return fail(0);
  if (answer[1] != 0x5A) return fail(0);
  return true;
}

}  // namespace velk
