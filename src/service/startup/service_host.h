// Service mode of quorvad: the configuration's write test, then the remote
// client, the host event listener on the main reactor, the tray IPC service,
// the setup page and the VPN client's RPC server, wired to each other; the
// main thread then serves the tray's socket for the life of the process.
#pragma once

#include "session/config/ini_document.h"

struct DORVANEL_ARG_VALUES;

namespace quorv {

// Where the service's local interfaces listen. The VPN client's RPC service
// asks no login of its callers, so it listens on the loopback only.
constexpr const char* kRpcListenAddress = "127.0.0.1";

// Returns only when a step fails (statuses of main_proc.h); a stop signal
// ends the process while it serves.
int RunServiceMode(DORVANEL_ARG_VALUES& args, CIniDocument& document, CIniDocument::LoadResult loaded);

}  // namespace quorv
