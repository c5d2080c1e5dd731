// CDorvanelRemoteService: the service's end of the tray application's local
// IPC. Every accepted connection gets a CRemoteServiceParser on a thread of
// its own, which answers LOGIN, LOGOUT, GET_STATUS, GET_SETTING, SET_SETTING,
// GET_VPN, GET_VPN_MEMBERS and GET_CONTROL_LISTS (records in
// protocol/ipc/ipc_records.h) through the remote client and the listener.
// The socket is open to every local user, but only the host's admins (root
// and the admin group, platform/local_admin.h) steer the service through it:
// every other caller gets GET_STATUS, the VPN view, the control list and the
// tray's own [base] settings to read (the access and lock passwords
// masked); any other request of theirs is refused as a failure of that
// command (LOGOUT, which has no failure, by closing the connection) and
// logged with the uid, one line per user and command a minute (the rest
// counted, through the network-input rate limit of
// core/base/log_rate_limit.h). Room is kept for admins: the connections are
// capped within the tray's share of the process's descriptors
// (core/stream/descriptor_budget.h), the other
// users' connections are bounded below the cap, and an idle connection is
// closed (the tray's client reconnects; kTrayIdleTimeoutMs unless the owner
// sets another after construction).
// Requests are logged by command and length, never by content.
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

// The tray socket's room for users who are not admins: their connections
// together, and one user's, out of kIpcDefaultMaxConnections.
constexpr int kTrayOthersMaxConnections = kIpcDefaultMaxConnections / 2;
constexpr int kTrayPerUidMaxConnections = 4;
// A tray connection whose next request does not begin within this is closed.
constexpr unsigned kTrayIdleTimeoutMs = 60000;

class CDorvanelRemoteService : public CIpcServer {
 public:
  CDorvanelRemoteService(std::shared_ptr<ITrayLoginClient> client, std::shared_ptr<ITrayServiceListener> listener);
  ~CDorvanelRemoteService() override;

  // Binds the socket at `path` and opens it to every local user (mode 0666:
  // the tray runs as the desktop's user), with the bounds above (the cap and
  // the others' total lowered to fit the tray's descriptors). False when
  // it cannot be bound.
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
  // Root or a member of the admin group, asked afresh per request.
  bool caller_is_admin() const;
  // Logs a refused request of a caller who is not an admin.
  void log_refusal(const char* command, const std::string& detail = std::string()) const;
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

// The [base] keys a caller who is not an admin may read.
bool tray_key_readable(const std::string& key);
// The text such callers see for a set access or lock password.
constexpr const char* kTrayPasswordMask = "********";

}  // namespace quorv
