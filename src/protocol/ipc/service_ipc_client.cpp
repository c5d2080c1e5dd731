// CServiceIpcClient: the service commands as request/reply exchanges.
#include "protocol/ipc/service_ipc_client.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/base/file_log.h"

using namespace quorv;

namespace {

// Copies a field's text with its NUL into a caller's buffer of `room` bytes
// (room >= the field's size), never reading past the field.
void copy_out(char* out, const char* field, size_t size) {
  // strnlen stops at `size`, so a field with no NUL gives n == size; for an 8-byte field
  // "ABCDEFGH" that is n = 8, cut to 7 bytes plus the NUL, which fills the 8 bytes of room.
  size_t n = ::strnlen(field, size);
  if (n == size) n = size - 1;  // no terminator inside: keep the room for one
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Both null and "" count as empty.
bool nonempty(const char* text) { return text != nullptr && text[0] != '\0'; }

}  // namespace

CServiceIpcClient::CServiceIpcClient(const char* own_socket_dir, std::vector<uid_t> server_uids)
    : CIpcClient(own_socket_dir, std::move(server_uids)) {
  // No reply is larger than the largest record; a longer one is not read.
  set_max_payload(kIpcVpnInfoSize);
}

// The record is copied into a vector that serves as the payload; a null record with size 0 gives
// an empty vector.
bool CServiceIpcClient::exchange(const char* command, const void* record, uint32_t size) {
  std::lock_guard<CMutexLock> guard(m_lock);
  session_ipc_header header;
  ipc_fill_header(header, kIpcDirectionRequest, command, size);
  std::vector<char> payload(static_cast<const char*>(record), static_cast<const char*>(record) + size);
  if (!send_packet(header, size != 0 ? payload.data() : nullptr)) return false;
  // Cleared before the read so that a reply accepted by an earlier exchange cannot make this one
  // succeed when process_data refuses the new reply.
  m_accepted.clear();
  // A reply that timed out or was cut closes the connection: the next
  // exchange reconnects.
  return read_reply() && m_accepted == command;
}

// read_process ignores this answer, so a refusal shows only as m_accepted staying empty, which
// makes exchange return false.
bool CServiceIpcClient::process_data(CZKSocket&, session_ipc_header& header, char* payload) {
  struct Reply {
    const char* command;
    int level;
    const char* log;
    uint32_t size;
    void* buffer;
  };
  // The reply's command picks a row. SET_SETTING and GET_SETTING share one reply buffer, so a
  // SET_SETTING reply overwrites the last value GET_SETTING read.
  const Reply replies[] = {
      {kIpcLogin, LOG_LEVEL_INFO, "CServiceIpcClient LOGIN received", kIpcLoginRecordSize, &m_loginReply},
      {kIpcLogout, LOG_LEVEL_INFO, "CRemoteServiceParser LOGOUT received", 0, nullptr},
      {kIpcGetStatus, LOG_LEVEL_DEBUG, "CRemoteServiceParser GET_STATUS received", kIpcStatusRecordSize,
       &m_statusReply},
      {kIpcGetSetting, LOG_LEVEL_DEBUG, "CRemoteServiceParser GET_SETTING received", kIpcSettingRecordSize,
       &m_settingReply},
      {kIpcSetSetting, LOG_LEVEL_DEBUG, "CRemoteServiceParser GET_SETTING received", kIpcSettingRecordSize,
       &m_settingReply},
      {kIpcGetControlLists, LOG_LEVEL_DEBUG, "CRemoteServiceParser GET_CONTROL_LISTS received",
       kIpcControlListRecordSize, &m_controlListReply},
      {kIpcGetVpn, LOG_LEVEL_DEBUG, "CRemoteServiceParser GET_VPN received", kIpcVpnInfoSize, &m_vpnInfoReply},
      {kIpcGetVpnMembers, LOG_LEVEL_DEBUG, "CRemoteServiceParser GET_VPN_MEMBERS received", kIpcVpnGroupMembersSize,
       &m_vpnMembersReply},
  };
  const std::string command = ipc_command(header);
  for (const Reply& r : replies) {
    if (command != r.command) continue;
    flogger::s_logger.write_log(r.level, "%s", r.log);
    // The length must match exactly: a LOGOUT reply must be empty, and a short or long record is
    // refused without being copied.
    if (header.length != r.size) return false;
    // When r.size is not 0, the header's length equals it, so process_header has read a payload of
    // exactly that many bytes and `payload` is not null.
    if (r.size != 0) std::memcpy(r.buffer, payload, r.size);
    m_accepted = command;
    return true;
  }
  return false;
}

bool CServiceIpcClient::Login(int type, const char* account, const char* password) {
  return Login(type, nullptr, account, password);
}

bool CServiceIpcClient::Login(int type, const char* code, const char* account, const char* password) {
  // Only the account type checks its texts up front; the other types pass even null texts on to
  // ipc_set_field_text.
  if (type == kIpcLoginAccount && (!nonempty(account) || !nonempty(password))) return false;
  IPC_LOGIN_RECORD record{};
  record.type = static_cast<uint8_t>(type);
  // The stored-login type sends the zero-initialised record, so its text fields stay empty.
  if (type != kIpcLoginStored) {
    if (!ipc_set_field_text(record.account, account) || !ipc_set_field_text(record.password, password) ||
        !ipc_set_field_text(record.text, code)) {
      return false;
    }
  }
  std::lock_guard<CMutexLock> guard(m_lock);
  // Success needs both an accepted LOGIN reply and a result byte of 1 in it.
  return exchange(kIpcLogin, &record, sizeof record) && m_loginReply.result == 1;
}

bool CServiceIpcClient::Logout() { return exchange(kIpcLogout, nullptr, 0); }

bool CServiceIpcClient::GetServiceStatus(int& error, int& state) {
  std::lock_guard<CMutexLock> guard(m_lock);
  if (!exchange(kIpcGetStatus, nullptr, 0)) return false;
  // The reply buffer is read only after exchange succeeded, so a failed exchange leaves both
  // outputs as the caller passed them.
  state = m_statusReply.state;
  error = m_statusReply.error;
  return true;
}

bool CServiceIpcClient::GetConfig(const char* section, const char* key, char* value) {
  if (value == nullptr) return false;
  IPC_SETTING_RECORD record{};
  if (!ipc_set_field_text(record.section, section) || !ipc_set_field_text(record.key, key)) return false;
  std::lock_guard<CMutexLock> guard(m_lock);
  if (!exchange(kIpcGetSetting, &record, sizeof record) || m_settingReply.result != 1) return false;
  // The copy is bounded by the reply field's size, so `value` needs room for that many bytes.
  copy_out(value, m_settingReply.value, sizeof m_settingReply.value);
  return true;
}

bool CServiceIpcClient::SetConfig(const char* section, const char* key, const char* value) {
  IPC_SETTING_RECORD record{};
  if (!ipc_set_field_text(record.section, section) || !ipc_set_field_text(record.key, key) ||
      !ipc_set_field_text(record.value, value)) {
    return false;
  }
  std::lock_guard<CMutexLock> guard(m_lock);
  return exchange(kIpcSetSetting, &record, sizeof record) && m_settingReply.result == 1;
}

bool CServiceIpcClient::GetControlList(char* names, char* times) {
  if (names == nullptr || times == nullptr) return false;
  IPC_CONTROL_LIST_RECORD record{};
  std::lock_guard<CMutexLock> guard(m_lock);
  // This reply's result is compared with kIpcControlListResult, not with 1 as the setting replies
  // are.
  if (!exchange(kIpcGetControlLists, &record, sizeof record) || m_controlListReply.result != kIpcControlListResult) {
    return false;
  }
  copy_out(names, m_controlListReply.names, sizeof m_controlListReply.names);
  copy_out(times, m_controlListReply.times, sizeof m_controlListReply.times);
  return true;
}

bool CServiceIpcClient::GetVpnInfo(VPN_INFO& info) {
  std::lock_guard<CMutexLock> guard(m_lock);
  // The caller's `info` goes out as the request payload; it is overwritten only after a reply was
  // accepted.
  if (!exchange(kIpcGetVpn, &info, sizeof info)) return false;
  std::printf("local ip: %s\n", ipc_field_text(m_vpnInfoReply.address).c_str());
  info = m_vpnInfoReply;
  return true;
}

bool CServiceIpcClient::GetVpnGroupMembers(VPN_GROUP_MEMBERS& members) {
  std::lock_guard<CMutexLock> guard(m_lock);
  if (!exchange(kIpcGetVpnMembers, &members, sizeof members)) return false;
  members = m_vpnMembersReply;
  return true;
}

int CServiceIpcClient::CompareVersion(int version) {
  std::lock_guard<CMutexLock> guard(m_lock);
  session_ipc_header header;
  // This path skips exchange and read_process: the two-step calls use Deadline::Never(), so no
  // reply time-out applies and a silent server blocks the call.
  ipc_fill_header(header, kIpcDirectionRequest, kIpcCompareVersion, kIpcVersionSize);
  session_ipc_data data;
  data.bytes.resize(kIpcVersionSize);
  std::memcpy(data.bytes.data(), &version, kIpcVersionSize);
  if (SendPacket(m_socket, header, &data) != 0) return -1;
  session_ipc_header reply;
  if (ReadHeader(m_socket, reply) != 0) return -2;
  // A reply of another size is read whole (so the next exchange stays in
  // step) and refused.
  session_ipc_data answer;
  // ReadData closes the socket when the announced length exceeds the client's payload bound
  // (kIpcVpnInfoSize).
  if (ReadData(m_socket, reply, &answer) != 0 || answer.bytes.size() != kIpcVersionSize) return -3;
  int32_t value;
  // Copied out with memcpy, because the vector's bytes carry no alignment guarantee for an
  // int32_t.
  std::memcpy(&value, answer.bytes.data(), sizeof value);
  return value;
}

int CServiceIpcClient::KillServer() {
  std::lock_guard<CMutexLock> guard(m_lock);
  session_ipc_header header;
  ipc_fill_header(header, kIpcDirectionRequest, kIpcKillServer, 0);
  // Only the request is written; no reply is read.
  return SendPacket(m_socket, header, nullptr);
}
