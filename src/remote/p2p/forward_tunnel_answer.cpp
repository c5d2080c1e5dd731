/*
 * Parses a forward-tunnel request body and, when it is valid, asks the acceptor to start the
 * tunnel, turning the outcome into the respond message; an invalid body gets no answer.
 */
#include "remote/p2p/forward_tunnel_answer.h"

#include "remote/p2p/p2p_acceptor_tcp.h"

std::optional<_FORWARD_TUNNEL_RESPOND_MESSAGE> AnswerForwardTunnelRequest(P2PAcceptor_TCP* acceptor, const void* body,
                                                                          size_t length) {
  const quorv::P2PForwardTunnelRequest request = quorv::ParseP2PForwardTunnelRequest(body, length);
  if (!request.valid) return std::nullopt;
  // A null acceptor counts as a refusal without calling CreateForwardTunnel.
  const bool created =
      acceptor && acceptor->CreateForwardTunnel(request.server.c_str(), request.query.c_str(), request.tls,
                                              request.controller);
  return _FORWARD_TUNNEL_RESPOND_MESSAGE{created ? 0u : 0xFFFFFFFFu};
}
