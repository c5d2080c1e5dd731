// One quorvad of each kind at a time: before a starting service (or screen
// agent) touches its local socket, its log or its configuration, it asks
// whether a quorvad of the same kind already serves that socket's path. Only
// a server whose peer credentials show a trusted user counts as one; anything
// else at the path (a socket file left by a crash, a server of another local
// user) is the starting process's to replace, so that no local user can keep
// quorvad from starting.
// Called on the main thread during start-up, before the log is open.
#pragma once

#include <functional>
#include <string>

#include "platform/peer_credentials.h"

namespace quorv {

// How long the question waits for a server whose queue of connections is full.
constexpr int kSoleInstanceProbeTimeoutMs = 3000;

struct SocketPathOccupant {
  enum class Kind {
    kNothing,   // no file at the path
    kSameKind,  // a trusted server answered: `server` says who
    kOther,     // something else: `description` says what, for the log
  };
  Kind kind = Kind::kNothing;
  platform::PeerCredentials server;  // the server that answered, if any
  std::string description;
};

// Connects to the Unix socket at `path` and asks who answered (SO_PEERCRED);
// `same_kind` decides whether that server is a quorvad of the caller's kind.
// Changes nothing at the path.
SocketPathOccupant FindSocketPathOccupant(const std::string& path,
                                          const std::function<bool(const platform::PeerCredentials&)>& same_kind,
                                          int timeout_ms = kSoleInstanceProbeTimeoutMs);

// The service's test: the server runs as root.
bool IsServiceServer(const platform::PeerCredentials& server);
// The screen agent's: the server runs as root or as a local admin
// (platform/local_admin.h: the admin group must be set first), as an agent may.
bool IsAgentServer(const platform::PeerCredentials& server);

}  // namespace quorv
