/*
 * Sends a single SOCKS4 CONNECT request for the destination's IPv4 address. It then reads the
 * fixed 8-byte reply and hands over only when the status grants the request.
 */
#include "core/proxy/socks4_proxy_connector.h"

#include <arpa/inet.h>

#include <cassert>
#include <cstdint>
#include <cstring>

#include "core/proxy/proxy_address.h"
#include "core/wire_constants.h"

using namespace quorv;

void CSocks4ProxyConnector::StartHandshake() {
  std::string host;
  int port = 0;
  if (!UsableDestination(m_dest) || !GetAddress(m_dest.c_str(), host, port)) {
    return Refuse("socks4", "unusable destination");
  }
  // inet_addr already gives network byte order, so the four bytes are copied as they are.
  uint32_t address = inet_addr(host.c_str());  // network order; a name that did not resolve gives all ones
  uint8_t request[kSocks4RequestBytes] = {kSocks4Version, kSocksCommandConnect};
  // The port goes high byte first: 1080 is sent as 4, then 56.
  request[2] = static_cast<uint8_t>(port >> 8);
  request[3] = static_cast<uint8_t>(port);
  std::memcpy(request + 4, &address, 4);
  request[8] = 0;  // empty user id
  // The reply is read only after the request was accepted for writing.
  if (Send(request, sizeof request)) ReadBytes(sizeof(SOCKS4_RES));
}

void CSocks4ProxyConnector::OnReply(IBuffer* buffer) {
  assert(buffer && buffer->GetSize() >= sizeof(SOCKS4_RES) && "pBuf->GetSize() >= sizeof(SOCKS4_RES)");
  const SOCKS4_RES* reply = reinterpret_cast<const SOCKS4_RES*>(buffer->GetPointer());
  // Any status other than granted ends the handshake; the reply's port and address are ignored.
  if (reply->status != kSocks4Granted) return Refuse("socks4", "request not granted");
  HandOver();
}
