/*
 * Runs the SOCKS5 handshake as a state machine. Each read_completed is routed by m_state, and each
 * step sets the next state before it sends or reads. The steps are method choice, optional
 * user/password, the CONNECT request, then the variable-length bound address of the reply, which
 * is read in pieces. After the bound address, HandOver passes the stream on.
 */
#include "core/proxy/socks5_proxy_connector.h"

#include <arpa/inet.h>

#include <cassert>
#include <cstdlib>

#include "core/proxy/proxy_address.h"
#include "core/wire_constants.h"

using namespace quorv;

void CSocks5ProxyConnector::OnReply(IBuffer* buffer) {
  // A state with no case here ignores the bytes, and no further read is requested.
  switch (m_state) {
    case kGreetingSent:
      OnMethodReply(buffer);
      break;
    case kAuthSent:
      OnAuthReply(buffer);
      break;
    case kConnectSent:
      OnReplyHead(buffer);
      break;
    case kReplyNameLength:
      OnReplyNameLength(buffer);
      break;
    case kReplyAddress:
      OnReplyAddress();
      break;
  }
}

void CSocks5ProxyConnector::StartHandshake() {
  m_state = kGreetingSent;
  // Offers two methods, none and user/password, and lets the proxy choose.
  const uint8_t greeting[] = {kSocks5Version, 2, kSocks5MethodNone, kSocks5MethodUserPassword};
  if (Send(greeting, sizeof greeting)) ReadBytes(sizeof(sock5ans1));
}

void CSocks5ProxyConnector::OnMethodReply(IBuffer* buffer) {
  assert(buffer && buffer->GetSize() >= sizeof(sock5ans1) && "pBuf->GetSize() >= sizeof(sock5ans1)");
  const sock5ans1* reply = reinterpret_cast<const sock5ans1*>(buffer->GetPointer());
  if (reply->method == kSocks5MethodUserPassword) {
    // Each field carries a one-byte length, so longer credentials are refused rather than
    // truncated.
    if (m_user.size() > kSocks5MaxField || m_password.size() > kSocks5MaxField) {
      return Refuse("socks5", "user name or password too long");
    }
    std::string request;
    request.push_back(static_cast<char>(kSocks5AuthVersion));
    request.push_back(static_cast<char>(m_user.size()));
    request += m_user;
    request.push_back(static_cast<char>(m_password.size()));
    request += m_password;
    // The state is set before sending, so the answer is routed to OnAuthReply.
    m_state = kAuthSent;
    if (Send(request.data(), request.size())) ReadBytes(sizeof(authans));
    return;
  }
  // No authentication chosen, or another method from a version-5 proxy: go on
  // to the CONNECT request (the proxy closes the connection if it disagrees).
  if (reply->method != kSocks5MethodNone && reply->version != kSocks5Version) {
    return Refuse("socks5", "not a SOCKS5 proxy");
  }
  SendConnect();
}

void CSocks5ProxyConnector::OnAuthReply(IBuffer* buffer) {
  assert(buffer && buffer->GetSize() >= sizeof(authans) && "pBuf->GetSize() >= sizeof(authans)");
  const authans* reply = reinterpret_cast<const authans*>(buffer->GetPointer());
  // A refused login ends the handshake here; success goes straight on to CONNECT.
  if (reply->status != kSocks5AuthSuccess) return Refuse("socks5", "authentication refused");
  SendConnect();
}

void CSocks5ProxyConnector::SendConnect() {
  // The colon is checked first because Separater without it would give the whole text as both host
  // and port.
  if (!UsableDestination(m_dest) || m_dest.find(':') == std::string::npos) {
    return Refuse("socks5", "unusable destination");
  }
  std::string host, port_text;
  Separater(m_dest, host, port_text, ':');
  int port = std::atoi(port_text.c_str());
  // Version, command and a zero reserved byte; the address type, address and port follow.
  std::string request = {static_cast<char>(kSocks5Version), static_cast<char>(kSocksCommandConnect), 0};
  uint32_t address = inet_addr(host.c_str());
  // A host that inet_addr cannot read as dotted IPv4 is sent as a domain name for the proxy to
  // resolve.
  if (address != INADDR_NONE) {
    request.push_back(static_cast<char>(kSocks5AddressIPv4));
    request.append(reinterpret_cast<const char*>(&address), 4);
  } else {
    if (host.size() > kSocks5MaxField) return Refuse("socks5", "destination name too long");
    request.push_back(static_cast<char>(kSocks5AddressDomain));
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  // Port high byte first, as in the SOCKS4 request.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port));
  m_state = kConnectSent;
  // Only the first kSocks5ReplyHeadBytes are read: the bound address length depends on the address
  // type inside them.
  if (Send(request.data(), request.size())) ReadBytes(kSocks5ReplyHeadBytes);
}

void CSocks5ProxyConnector::OnReplyHead(IBuffer* buffer) {
  // The state is reset first, so after a refusal a stray read would be taken as a method reply,
  // not as more of this reply.
  m_state = kGreetingSent;
  assert(buffer && buffer->GetSize() >= 2 && "pBuf->GetSize() >= 2");
  const uint8_t* reply = reinterpret_cast<const uint8_t*>(buffer->GetPointer());
  if (reply[0] != kSocks5Version || reply[1] != kSocks5ReplySucceeded) return Refuse("socks5", "CONNECT refused");
  // The bound address that follows is read and dropped, so none of it reaches
  // the stream's user.
  switch (reply[3]) {
    case kSocks5AddressIPv4:
      m_state = kReplyAddress;
      ReadBytes(4 + 2);
      break;
    case kSocks5AddressIPv6:
      m_state = kReplyAddress;
      ReadBytes(16 + 2);
      break;
    case kSocks5AddressDomain:
      m_state = kReplyNameLength;
      ReadBytes(1);
      break;
    default:
      Refuse("socks5", "unknown address type in the CONNECT reply");
      break;
  }
}

void CSocks5ProxyConnector::OnReplyNameLength(IBuffer* buffer) {
  assert(buffer && buffer->GetSize() >= 1 && "pBuf->GetSize() >= 1");
  // The length is one unsigned byte: a name of 11 characters makes the next read 13 bytes, with
  // the port.
  unsigned long length = static_cast<uint8_t>(buffer->GetPointer()[0]);
  m_state = kReplyAddress;
  ReadBytes(length + 2);
}

void CSocks5ProxyConnector::OnReplyAddress() {
  // The bound address bytes are not examined; reading them keeps them out of the stream handed
  // over.
  m_state = kGreetingSent;
  HandOver();
}
