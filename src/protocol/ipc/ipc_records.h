// The 536-byte header of every local IPC packet and the command records of the
// tray IPC, laid out byte for byte as they travel (host byte order; texts are
// NUL-terminated inside fixed-width fields, the bytes after the NUL zero), and
// the helpers that read and write those text fields within their size.
// Plain data and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "protocol/wire_constants.h"

struct session_ipc_header {
  uint8_t magic;                             // kIpcMagic
  uint8_t direction;                         // 0 request, 1 reply; never read by receivers
  char command[quorv::kIpcCommandNameSize];  // e.g. "GET_STATUS"
  uint32_t length;                           // payload bytes that follow the header
  uint8_t reserved[quorv::kIpcHeaderReservedSize];
};

// "LOGIN", request and reply.
struct IPC_LOGIN_RECORD {
  uint8_t type;    // 1 account login, 3 stored credentials (5: the service treats it as 3)
  uint8_t result;  // reply: 1 when the service's login call succeeded
  char account[32];
  char password[32];
  char text[34];  // the access code the tray application may pass; the service ignores it
  int32_t error;  // reply: the remote client's login error
};

// "GET_STATUS" reply.
struct IPC_STATUS_RECORD {
  uint16_t state;  // 0 off-line, 1 on-line, 2 logging in, 3 waiting to log in again
  uint16_t reserved;
  int32_t error;  // error code of the last state change
};

// "GET_SETTING" and "SET_SETTING", request and reply.
struct IPC_SETTING_RECORD {
  uint8_t result;    // reply: 1 success
  char section[32];  // empty means "base"
  char key[32];
  char value[260];
};

// "GET_VPN", request (content ignored) and reply.
struct VPN_INFO {
  uint32_t reserved[2];
  char address[16];   // the host's VPN address, dotted
  char groups[4096];  // group-list JSON text
};

// "GET_VPN_MEMBERS", request and reply.
struct VPN_GROUP_MEMBERS {
  uint32_t group_id;
  char members[4096];  // member-list JSON text of that group
};

// "GET_CONTROL_LISTS", request (all zero) and reply.
struct IPC_CONTROL_LIST_RECORD {
  uint16_t result;  // 1 in the reply
  uint16_t size;    // 524 in the reply; not read by the client
  char names[260];  // each peer name followed by "|"
  char times[260];  // each time as "%d" followed by "|", same order
};

static_assert(sizeof(session_ipc_header) == quorv::kIpcHeaderSize);
static_assert(offsetof(session_ipc_header, command) == 2);
static_assert(offsetof(session_ipc_header, length) == 132);
static_assert(offsetof(session_ipc_header, reserved) == 136);
static_assert(sizeof(IPC_LOGIN_RECORD) == quorv::kIpcLoginRecordSize);
static_assert(offsetof(IPC_LOGIN_RECORD, account) == 2);
static_assert(offsetof(IPC_LOGIN_RECORD, password) == 34);
static_assert(offsetof(IPC_LOGIN_RECORD, text) == 66);
static_assert(offsetof(IPC_LOGIN_RECORD, error) == 100);
static_assert(sizeof(IPC_STATUS_RECORD) == quorv::kIpcStatusRecordSize);
static_assert(offsetof(IPC_STATUS_RECORD, error) == 4);
static_assert(sizeof(IPC_SETTING_RECORD) == quorv::kIpcSettingRecordSize);
static_assert(offsetof(IPC_SETTING_RECORD, key) == 33);
static_assert(offsetof(IPC_SETTING_RECORD, value) == 65);
static_assert(sizeof(VPN_INFO) == quorv::kIpcVpnInfoSize);
static_assert(offsetof(VPN_INFO, address) == 8);
static_assert(offsetof(VPN_INFO, groups) == 24);
static_assert(sizeof(VPN_GROUP_MEMBERS) == quorv::kIpcVpnGroupMembersSize);
static_assert(offsetof(VPN_GROUP_MEMBERS, members) == 4);
static_assert(sizeof(IPC_CONTROL_LIST_RECORD) == quorv::kIpcControlListRecordSize);
static_assert(offsetof(IPC_CONTROL_LIST_RECORD, names) == 4);
static_assert(offsetof(IPC_CONTROL_LIST_RECORD, times) == 264);
static_assert(std::is_trivially_copyable_v<session_ipc_header> && std::is_trivially_copyable_v<VPN_INFO>);

// Zeroes all 536 bytes, then sets magic, direction, command and length.
// False (header left zeroed) when the command does not fit its field.
bool ipc_fill_header(session_ipc_header& header, uint8_t direction, const char* command, uint32_t length);

// The text of a fixed field up to its NUL, never reading past the field.
std::string ipc_field_text(const char* field, size_t size);
template <size_t N>
std::string ipc_field_text(const char (&field)[N]) {
  return ipc_field_text(field, N);
}

// Copies `text` with its NUL into the field and zeroes the rest. A text that
// does not fit (size - 1 characters at most) is refused: false, field
// unchanged. A null text counts as empty.
bool ipc_set_field_text(char* field, size_t size, const char* text);
template <size_t N>
bool ipc_set_field_text(char (&field)[N], const char* text) {
  return ipc_set_field_text(field, N, text);
}

// The command name of a header, within its field.
inline std::string ipc_command(const session_ipc_header& header) { return ipc_field_text(header.command); }

// The exact request payload size of each tray-IPC command the service serves
// ("LOGIN" 104, "LOGOUT" 0, ...); false for any other name.
bool ipc_tray_request_size(const std::string& command, uint32_t* size);
