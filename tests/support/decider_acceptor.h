// DeciderAcceptor: the endpoint's TCP listener as far as classification
// goes: every accepted connection gets the TCP decider, named after its peer
// and taken as coming from `origin` (a direct connection unless told), which
// installs whatever serves it (plugin stream, multi-channel channel, address
// query, hook or raw HTTP stream).
// Threading: the reactor's thread accepts; the endpoint outlives the listener.
#pragma once

#include <string>

#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "remote/accept/decide_tcp_client_type.h"

namespace quorv::test {

class DeciderAcceptor : public CSockAcceptor {
 public:
  explicit DeciderAcceptor(CRemtCtrlClient* endpoint,
                           CHttpDecideTcpClientType::Origin origin = CHttpDecideTcpClientType::Origin::kDirect)
      : m_endpoint(endpoint), m_origin(origin) {}
  bool OnAccept(CRefObj<CSockStream> stream) override {
    StreamDecorator<CHttpDecideTcpClientType>(stream.get(), m_endpoint, std::string(stream->GetPeerName()), m_origin);
    return CSockAcceptor::OnAccept(stream);
  }
  unsigned short Port() const {
    const std::string address = GetAddress();
    return static_cast<unsigned short>(std::stoi(address.substr(address.find(':') + 1)));
  }

 private:
  CRemtCtrlClient* m_endpoint;
  const CHttpDecideTcpClientType::Origin m_origin;
};

}  // namespace quorv::test
