// CDorvanelRemoteService: the service's end of the tray application's local
// IPC. Every accepted connection gets a CRemoteServiceParser on a thread of
// its own, which answers LOGIN, LOGOUT, GET_STATUS, GET_SETTING, SET_SETTING,
// GET_VPN, GET_VPN_MEMBERS and GET_CONTROL_LISTS (records in
// protocol/ipc/ipc_records.h) through the remote client and the listener.
// The socket is open to every local user, so a caller other than root may
// read and write only the tray's own [base] settings, never a credential in
// the clear; requests are logged by command and length, never by content.
// Threading: Open and loop() on one thread; parsers run on their connection
// threads at the same time and share the two backends, which lock for
// themselves. The service keeps no state between requests.
#pragma once

#include <memory>
#include <string>

#include "protocol/ipc/ipc_server.h"
#include "protocol/wire_constants.h"
#include "service/ipc/tray_service_backend.h"

namespace quorv {

class CDorvanelRemoteService : public CIpcServer {
 public:
  CDorvanelRemoteService(std::shared_ptr<ITrayLoginClient> client, std::shared_ptr<ITrayServiceListener> listener);
  ~CDorvanelRemoteService() override;

  // Binds the socket at `path` and opens it to every local user (mode 0666:
  // the tray runs as the desktop's user). False when it cannot be bound.
  bool Open(const char* path = kIpcServicePath);

  class CRemoteServiceParser;

 protected:
  std::unique_ptr<IPacketParser> on_connected() override;

 private:
  std::shared_ptr<ITrayLoginClient> m_client;
  std::shared_ptr<ITrayServiceListener> m_listener;
};

class CDorvanelRemoteService::CRemoteServiceParser : public IPacketParser {
 public:
  CRemoteServiceParser(std::shared_ptr<ITrayLoginClient> client, std::shared_ptr<ITrayServiceListener> listener);
  ~CRemoteServiceParser() override;

  bool process_data(CZKSocket& socket, session_ipc_header& header, char* data) override;

 private:
  bool caller_is_root() const;
  // For a caller other than root: true (the record emptied, result 0, a
  // warning logged) unless the record names [base] and `key_allowed`.
  bool refused(const char* command, bool key_allowed, IPC_SETTING_RECORD& record) const;
  bool reply(CZKSocket& socket, const session_ipc_header& request, void* record, uint32_t length);
  bool on_login(CZKSocket& socket, const session_ipc_header& header, const char* data);
  bool on_logout(CZKSocket& socket, const session_ipc_header& header);
  bool on_get_status(CZKSocket& socket, const session_ipc_header& header);
  bool on_get_setting(CZKSocket& socket, const session_ipc_header& header, const char* data);
  bool on_set_setting(CZKSocket& socket, const session_ipc_header& header, const char* data);
  bool on_get_vpn(CZKSocket& socket, const session_ipc_header& header, const char* data);
  bool on_get_vpn_members(CZKSocket& socket, const session_ipc_header& header, const char* data);
  bool on_get_control_lists(CZKSocket& socket, const session_ipc_header& header, const char* data);

  std::shared_ptr<ITrayLoginClient> m_client;
  std::shared_ptr<ITrayServiceListener> m_listener;
};

// What a caller other than root may do with a [base] key.
bool tray_key_readable(const std::string& key);
bool tray_key_writable(const std::string& key);
// The text non-root callers see for a set access password.
constexpr const char* kTrayPasswordMask = "********";

}  // namespace quorv
