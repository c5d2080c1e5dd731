/*
 * Wraps the client CreateRemoteClient makes on the configuration path in a CRefObj that takes over
 * its reference, and optionally hands back its endpoint's controller sessions.
 */
#include "service/startup/remote_client_factory.h"

#include "service/remote_client/remote_client.h"

namespace quorv {

CRefObj<IRemoteClient> CreateServiceRemoteClient(const std::string& config_path,
                                                 std::shared_ptr<CControllerSessions>* sessions) {
  IRemoteClient* made = nullptr;
  // On failure the caller gets a null reference and `sessions` is left as it was.
  if (!CreateRemoteClient(&made, config_path.c_str())) return nullptr;
  CRefObj<IRemoteClient> client;
  client.Attach(made);  // the factory's reference
  if (sessions) *sessions = static_cast<CRemoteClient*>(made)->Endpoint().Sessions();
  return client;
}

}  // namespace quorv
