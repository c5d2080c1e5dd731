// CMultiplexAcceptor: the host's end of a forward tunnel that the
// registration channel opened to a forward server: every virtual stream the
// server opens on it carries one controller and is classified like a direct
// connection, named after the controller the server announced, and marked
// as relayed (the maker's server vouched for the controller).
// Built with StreamDecorator over the tunnel's stream by the registration
// handler, which then sets name and endpoint. Runs on the tunnel's reactor
// thread.
#pragma once

#include <string>

#include "core/mux/multiplex_handler.h"
#include "core/stream/stream.h"

class CRemtCtrlClient;

class CMultiplexAcceptor : public CMultiplexHandler {
 public:
  explicit CMultiplexAcceptor(IBaseStream& carrier);

  // Set by the creator before the tunnel connects.
  void SetName(const std::string& name) { m_name = name; }
  void SetEndpoint(CRemtCtrlClient* endpoint) { m_pCore = endpoint; }

 protected:
  bool OnConnect() override;
  bool OnAccept(IBaseStream* stream) override;
  bool OnDisconnect() override;
  using CMultiplexHandler::OnConnect;
  using CMultiplexHandler::OnDisconnect;

 private:
  std::string m_name;
  CRemtCtrlClient* m_pCore = nullptr;  // outlives every tunnel
};
