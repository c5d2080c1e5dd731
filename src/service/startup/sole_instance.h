// One quorvad of each kind at a time: before a starting service (or screen
// agent) touches its local socket, its log or its configuration, it asks
// whether a quorvad of the same kind already serves that socket's path. Only
// a socket file itself (never a link to one) owned by a trusted user, whose
// server's peer credentials show a trusted user too, counts as one; anything
// else at the path (a socket file left by a crash, a link, a directory, a
// server of another local user) is the starting process's to replace
// (core/socket/socket_path.h), so that no local user can keep quorvad from
// starting.
// Called on the main thread during start-up, before the log is open.
#pragma once

#include <sys/types.h>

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
    // A socket file of root's that the caller, not root, may not connect to
    // (a root screen agent's is owner-only), so cannot tell who serves it,
    // nor remove it from a sticky folder.
    kRootsBarred,
  };
  Kind kind = Kind::kNothing;
  platform::PeerCredentials server;  // the server that answered, if any
  std::string description;
};

// Looks at the file at `path` without following a link; only when it is a
// socket file of a user `trusted` accepts does it connect to that very file
// (through its descriptor, so that nothing put at the path meanwhile is
// reached) and ask who answered (SO_PEERCRED): a server of a trusted user is
// a quorvad of the caller's kind. Changes nothing at the path.
SocketPathOccupant FindSocketPathOccupant(const std::string& path, const std::function<bool(uid_t)>& trusted,
                                          int timeout_ms = kSoleInstanceProbeTimeoutMs);

// The service's test: root.
bool IsServiceUser(uid_t uid);
// The screen agent's: root or a local admin (platform/local_admin.h: the
// admin group must be set first), as an agent may run as either.
bool IsAgentUser(uid_t uid);

}  // namespace quorv
