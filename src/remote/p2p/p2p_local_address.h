// The host's local IPv4 address as a P2P server client puts it into its
// login and its hole-punch hello. Found without traffic and without waiting
// for anybody: the local end of a UDP socket connected toward a target (the
// routing's choice), so the thread that drives the logon is never held up
// by an outside host.
// No state; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quorv::p2p {

// The address as dotted text, tried in this order: the routing's local
// address toward `target` (host:port; a name is looked up), unless that
// fails or is a loopback address; `fallback` (network order, e.g. the
// connection manager's address; 0 or all bits set: none); the first
// interface address that is not loopback; the routing's loopback answer;
// "0.0.0.0".
std::string FindLocalAddress(const std::string& target, uint32_t fallback);

}  // namespace quorv::p2p
