// The service's remote client, made on its configuration file, and the
// controller sessions of its endpoint (the listener's login pages issue
// sessions from them).
#pragma once

#include <memory>
#include <string>

#include "core/base/reference.h"
#include "remote/client/remote_client.h"

class CControllerSessions;

namespace quorv {

// Null when the client cannot be made (an empty path).
CRefObj<IRemoteClient> CreateServiceRemoteClient(const std::string& config_path,
                                                 std::shared_ptr<CControllerSessions>* sessions);

}  // namespace quorv
