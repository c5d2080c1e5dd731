// What the tray IPC service asks of the rest of the host service: the login
// calls of the remote client and the state, settings, VPN view and control
// list the host event listener keeps. The service holds these two
// interfaces only, so the listener and the remote client plug in as they are
// built and tests drive the service with small fakes.
// Threading: every operation is called from the connection threads at the
// same time; implementations carry their own locking.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/base/reference.h"
#include "remote/client/remote_client.h"

namespace quorv {

class ITrayLoginClient {
 public:
  virtual ~ITrayLoginClient() = default;
  // Blocks until the account login has succeeded.
  virtual bool LoginWithAccount(const char* account, const char* password) = 0;
  // A login with the stored credentials.
  virtual bool Login() = 0;
  virtual int GetLoginError() = 0;
  virtual bool Logout() = 0;
};

class ITrayServiceListener {
 public:
  virtual ~ITrayServiceListener() = default;
  // 0 off line, 1 on line, 2 logging on, 3 waiting to retry.
  virtual uint16_t getClientState() = 0;
  // Error code of the last state report.
  virtual int32_t getClientStateError() = 0;
  // The stored value; empty when missing.
  virtual std::string GetConfig(const std::string& section, const std::string& key) = 0;
  // Stores the value in the configuration file; false for an empty key or a failed write.
  virtual bool SetConfig(const std::string& section, const std::string& key, const std::string& value) = 0;
  // The host's VPN address, the two reserved words and the cached group-list text.
  virtual void GetVPNInfo(std::string& address, uint32_t& word0, uint32_t& word1, std::string& groups) = 0;
  // The cached member-list text of a group; empty when never reported.
  virtual std::string GetVPNMembers(uint32_t group_id) = 0;
  // Forgets the cached group list (the address stays).
  virtual void ClearVPNInfo() = 0;
  // Connected peers by name (ascending, byte-wise) with their connection
  // times in seconds since 1970.
  virtual std::map<std::string, int64_t> getControlList() = 0;
};

// The login calls on the host's remote client.
class CRemoteClientLogin : public ITrayLoginClient {
 public:
  explicit CRemoteClientLogin(CRefObj<IRemoteClient> client) : m_client(std::move(client)) {}
  bool LoginWithAccount(const char* account, const char* password) override {
    return m_client->LoginWithAccount(account, password);
  }
  bool Login() override { return m_client->Login(); }
  int GetLoginError() override { return m_client->GetLoginError(); }
  bool Logout() override { return m_client->Logout(); }

 private:
  CRefObj<IRemoteClient> m_client;
};

}  // namespace quorv
