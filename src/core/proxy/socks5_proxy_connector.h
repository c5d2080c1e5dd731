// CSocks5ProxyConnector: opens a tunnel through a SOCKS5 proxy, offering no
// authentication and user/password (RFC 1929); the destination goes as an
// IPv4 address when it is a dotted one, else as a domain name. The CONNECT
// reply is read by its address type.
// Threading: see core/proxy_connector.h.
#pragma once

#include <cstdint>
#include <string>

#include "core/proxy/proxy_connector.h"

// The proxy's method reply.
struct sock5ans1 {
  uint8_t version;
  uint8_t method;
};
// The proxy's answer to the user/password request.
struct authans {
  uint8_t version;
  uint8_t status;  // 0x00: success
};

class CSocks5ProxyConnector : public IProxyConnector {
 public:
  // Where the handshake stands; the next read_completed is read by it.
  enum State {
    kGreetingSent = 0,  // waiting for the method reply
    kAuthSent = 1,      // waiting for the user/password answer
    kConnectSent = 3,   // waiting for the CONNECT reply's first 4 bytes
    kReplyNameLength,   // waiting for the length of a domain name in the reply
    kReplyAddress,      // waiting for the rest of the reply's bound address
  };

  explicit CSocks5ProxyConnector(IBaseStream& inner) : IProxyConnector(inner) {}

 private:
  void StartHandshake() override;
  // Reads the reply by the state the handshake is in.
  void OnReply(IBuffer* buffer) override;
  void OnMethodReply(IBuffer* buffer);
  void OnAuthReply(IBuffer* buffer);
  void SendConnect();
  void OnReplyHead(IBuffer* buffer);
  void OnReplyNameLength(IBuffer* buffer);
  void OnReplyAddress();

  int m_state = kGreetingSent;
};
