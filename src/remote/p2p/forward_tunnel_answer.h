// What a P2P server client answers to a forward-tunnel request 0xF01000,
// shared by the UDP and the TCP client: nothing for a body under 128 bytes
// (ignored), otherwise 0 when the acceptor started the tunnel and -1 when
// there is no acceptor or it refused (bad texts, a connect that could not
// start). A tunnel whose connection fails later is still answered 0.
// Runs on the calling client's thread; the acceptor takes its own lock.
#pragma once

#include <cstddef>
#include <optional>

#include "remote/p2p/p2p_wire.h"

class P2PAcceptor_TCP;

std::optional<_FORWARD_TUNNEL_RESPOND_MESSAGE> AnswerForwardTunnelRequest(P2PAcceptor_TCP* acceptor, const void* body,
                                                                          size_t length);
