// Header and text-field helpers of the local packet IPC.
// Pure functions; safe from any thread.
#include "protocol/ipc/ipc_records.h"

#include <cstring>

using namespace quorv;

bool ipc_fill_header(session_ipc_header& header, uint8_t direction, const char* command, uint32_t length) {
  // Zeroing first makes the reserved bytes and the command field's tail travel as zeros.
  std::memset(&header, 0, sizeof header);
  if (!ipc_set_field_text(header.command, command)) return false;
  header.magic = kIpcMagic;
  header.direction = direction;
  header.length = length;
  return true;
}

// strnlen stops at the field size, so a field with no NUL yields all of its size characters.
std::string ipc_field_text(const char* field, size_t size) { return std::string(field, ::strnlen(field, size)); }

bool ipc_set_field_text(char* field, size_t size, const char* text) {
  if (text == nullptr) text = "";
  size_t n = ::strnlen(text, size);
  // n reaches size only when no NUL lies within size characters; size 32 accepts at most 31.
  if (n >= size) return false;
  std::memcpy(field, text, n);
  std::memset(field + n, 0, size - n);
  return true;
}

bool ipc_tray_request_size(const std::string& command, uint32_t* size) {
  struct Entry {
    const char* command;
    uint32_t size;
  };
  static const Entry kSizes[] = {
      {kIpcLogin, kIpcLoginRecordSize},
      {kIpcLogout, 0},
      {kIpcGetStatus, 0},
      {kIpcGetSetting, kIpcSettingRecordSize},
      {kIpcSetSetting, kIpcSettingRecordSize},
      {kIpcGetVpn, kIpcVpnInfoSize},
      {kIpcGetVpnMembers, kIpcVpnGroupMembersSize},
      {kIpcGetControlLists, kIpcControlListRecordSize},
  };
  for (const Entry& e : kSizes) {
    // Matched by exact text, so any other spelling is an unknown command; *size is written only on
    // a match.
    if (command == e.command) {
      *size = e.size;
      return true;
    }
  }
  return false;
}
