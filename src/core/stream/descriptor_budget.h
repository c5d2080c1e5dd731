// The process's descriptors shared out among its listeners. Every connection a
// listener accepts holds a descriptor until it closes; left unbounded, the
// connections of one listener (any local user's, or the network's) can take
// every descriptor the process may open, and then the logon connection, the
// files, the tray and the admins get none. So a part of the limit
// (getrlimit RLIMIT_NOFILE, as it stands when asked) is kept back, and the
// rest is shared among the listeners by fixed shares that add up to at most
// the whole: whatever each listener lets in, together they stay within it.
// Stateless; safe from any thread.
#pragma once

namespace quorv {

// Who shares the listeners' part, and their shares of it in sixteenths.
enum class ListenerShare {
  kRemote,     // the remote-control endpoint's TCP listener
  kTray,       // the tray's local socket
  kSetupPage,  // the setup web page
  kRpcCall,    // the VPN client's RPC request port
  kRpcEvent,   // the VPN client's RPC event port
};

// The descriptors kept back from the listeners: a quarter of the limit, and
// at least this many. The host's own connections (the logon, P2P logons and
// their tunnels, the VPN's routers, the RPC client) and its files do not
// shrink with a low limit: at 256 this leaves the listeners half, the
// controllers' listener 64 of it.
constexpr int kDescriptorReserveMin = 128;
// The fewest connections a listener is given however low the limit, so that
// it still serves.
constexpr int kListenerMinConnections = 4;

// The soft RLIMIT_NOFILE (bounded to what an int holds).
int descriptor_limit();
// The connections the listener `who` may hold at once: under the process's
// limit as it stands, or under `limit` descriptors.
int listener_connection_cap(ListenerShare who);
int listener_connection_cap(ListenerShare who, int limit);

}  // namespace quorv
