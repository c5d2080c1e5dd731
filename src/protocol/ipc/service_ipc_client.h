// CServiceIpcClient: the tray application's client of the service's commands
// over the local packet IPC. Each operation is one exchange (request written,
// reply read and checked) held under the client's lock, so the tray's worker
// and GUI threads may share one client. Connect it with connect(path) first.
// Texts that do not fit their record fields are refused without sending.
#pragma once

#include <string>

#include "protocol/ipc/ipc_client.h"
#include "protocol/ipc/ipc_records.h"

class CServiceIpcClient : public CIpcClient {
 public:
  // `server_uids` as CIpcClient's (empty: root and this process's user).
  explicit CServiceIpcClient(const char* own_socket_dir = quorv::kIpcClientSocketDir,
                             std::vector<uid_t> server_uids = {});

  // "LOGIN". Type 1 needs a non-empty account and password (else false,
  // nothing sent); type 3 sends the texts empty. `code` travels in the
  // record's text field. True when the reply's result byte is 1.
  bool Login(int type, const char* account, const char* password);
  bool Login(int type, const char* code, const char* account, const char* password);
  // "LOGOUT": true when the empty reply arrived.
  bool Logout();
  // "GET_STATUS": on success `state` gets the 16-bit state, `error` the error
  // code; on failure both are left alone.
  bool GetServiceStatus(int& error, int& state);
  // "GET_SETTING": true when the reply's result is 1; the value text is
  // copied into `value` (room for 260 bytes).
  bool GetConfig(const char* section, const char* key, char* value);
  // "SET_SETTING": true when the reply's result is 1.
  bool SetConfig(const char* section, const char* key, const char* value);
  // "GET_CONTROL_LISTS": true when the reply's result is 1; names and times
  // texts are copied out (room for 260 bytes each).
  bool GetControlList(char* names, char* times);
  // "GET_VPN": sends `info` unchanged; the reply replaces it whole.
  bool GetVpnInfo(VPN_INFO& info);
  // "GET_VPN_MEMBERS": sends `members` with its group id; the reply replaces it whole.
  bool GetVpnGroupMembers(VPN_GROUP_MEMBERS& members);
  // "COMPARE_VERSION", without reconnection: the reply's value; -1 when
  // sending failed, -2 when the reply header did not arrive whole, -3 when its
  // payload did not or was not 4 bytes.
  int CompareVersion(int version);
  // "KILLSERVER", without reconnection: 0 when the packet went out, else -1.
  int KillServer();

 protected:
  // Accepts a reply of a known command and its exact length into that
  // command's reply buffer.
  bool process_data(CZKSocket& socket, session_ipc_header& header, char* payload) override;

 private:
  // Sends `command` with `size` bytes of `record` and reads the reply; true
  // when process_data accepted a reply to that same command. A reply that
  // did not arrive whole (the reply time-out ran out, the server closed, a
  // bad mark) closes the connection; the next exchange reconnects.
  bool exchange(const char* command, const void* record, uint32_t size);

  // Guarded by m_lock.
  std::string m_accepted;  // command of the reply process_data last accepted
  IPC_LOGIN_RECORD m_loginReply{};
  IPC_STATUS_RECORD m_statusReply{};
  IPC_SETTING_RECORD m_settingReply{};  // GET_SETTING and SET_SETTING
  IPC_CONTROL_LIST_RECORD m_controlListReply{};
  VPN_INFO m_vpnInfoReply{};
  VPN_GROUP_MEMBERS m_vpnMembersReply{};
};
