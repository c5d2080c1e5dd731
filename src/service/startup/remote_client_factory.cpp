#include "service/startup/remote_client_factory.h"

// The facade lands beside this file's users; until it is in the tree the
// service cannot be made and says so.
#if __has_include("service/remote_client/remote_client.h")
#include "service/remote_client/remote_client.h"
#define QUORV_HAVE_REMOTE_CLIENT 1
#endif

namespace quorv {

CRefObj<IRemoteClient> CreateServiceRemoteClient(const std::string& config_path,
                                                 std::shared_ptr<CControllerSessions>* sessions) {
#ifdef QUORV_HAVE_REMOTE_CLIENT
  IRemoteClient* made = nullptr;
  if (!CreateRemoteClient(&made, config_path.c_str())) return nullptr;
  CRefObj<IRemoteClient> client;
  client.Attach(made);  // the factory's reference
  if (sessions) *sessions = static_cast<CRemoteClient*>(made)->Endpoint().Sessions();
  return client;
#else
  (void)config_path;
  (void)sessions;
  return nullptr;
#endif
}

}  // namespace quorv
