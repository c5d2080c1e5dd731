#include "service/startup/remote_client_factory.h"

namespace quorv {

CRefObj<IRemoteClient> CreateServiceRemoteClient(const std::string& config_path,
                                                 std::shared_ptr<CControllerSessions>* sessions) {
  (void)config_path;
  (void)sessions;
  return nullptr;
}

}  // namespace quorv
