// ILogonOwner: what the logon and on-line channel handlers need of the one who
// runs the logon (the connection manager): where the values of a login
// response go, the reports of the connection's life, the timer of the login
// time-out and the configuration store.
// Threading: the reports come on the logon connection's reactor thread, except
// OnDisconnect after a login time-out, which comes on LogonTimer()'s thread;
// the owner serialises them with its own work.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "session/config/config_manager_raw.h"

class CLogonHandler;
class COnlineHandler;

namespace quorv {
// How long a connection may take from connect to a completed logon.
constexpr unsigned long kLoginTimeoutMs = 1800000;
}  // namespace quorv

class ILogonOwner {
 public:
  virtual ~ILogonOwner() = default;

  // Values of a successful login response.
  virtual void set_host_id(const std::string& id) = 0;
  virtual void set_vpn_server(const std::string& server) = 0;
  virtual void set_p2p_server_address(const std::string& list) = 0;
  virtual void set_p2p_sid(const std::string& sid) = 0;

  // The handler's logon completed and its multiplexer exists; told once per
  // connection.
  virtual void OnLogon(CLogonHandler* handler) = 0;
  // The handler's connection ended, failed or timed out; told once per
  // connection.
  virtual void OnDisconnect(CLogonHandler* handler) = 0;
  // The on-line channel's logon was accepted.
  virtual void OnOnline(COnlineHandler* handler) = 0;
  // The host's name and description were stored.
  virtual void OnInfoUpdate() = 0;

  // The timer that runs the login time-out (not the logon connection's
  // reactor); must outlive every handler of this owner.
  virtual ITimer* LogonTimer() = 0;
  virtual unsigned long LoginTimeoutMs() const { return quorv::kLoginTimeoutMs; }

  // The configuration store, or null once it is gone.
  virtual CRefObj<IConfigManagerRaw> ConfigStore() = 0;
};
