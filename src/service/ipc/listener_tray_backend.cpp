/*
 * Forwards each tray request to the listener and turns its C buffers into strings. Each buffer is
 * zero-filled and sized from the IPC record field that will carry the text, so a buffer the
 * listener leaves untouched reads as empty.
 */
#include "service/ipc/listener_tray_backend.h"

#include <vector>

#include "protocol/ipc/ipc_records.h"

namespace quorv {

// The listener's state is narrowed to the record's 16-bit field.
uint16_t CListenerTrayBackend::getClientState() { return static_cast<uint16_t>(m_listener->getClientState()); }

int32_t CListenerTrayBackend::getClientStateError() { return m_listener->getClientStateError(); }

std::string CListenerTrayBackend::GetConfig(const std::string& section, const std::string& key) {
  // One byte more than the record's value field: a longer value shows as
  // longer, and the service cuts it to the field.
  char value[sizeof(IPC_SETTING_RECORD::value) + 1] = {};
  m_listener->GetConfig(section.c_str(), key.c_str(), value, sizeof value);
  return value;
}

bool CListenerTrayBackend::SetConfig(const std::string& section, const std::string& key, const std::string& value) {
  return m_listener->SetConfig(section.c_str(), key.c_str(), value.c_str());
}

void CListenerTrayBackend::GetVPNInfo(std::string& address, uint32_t& word0, uint32_t& word1, std::string& groups) {
  char ip[sizeof(VPN_INFO::address)] = {};
  // The groups buffer is taken from the heap, sized from its record field like the address buffer.
  std::vector<char> list(sizeof(VPN_INFO::groups), '\0');
  unsigned int w0 = 0, w1 = 0;
  m_listener->GetVPNInfo(ip, sizeof ip, w0, w1, list.data(), list.size());
  address = ip;
  groups = list.data();
  word0 = w0;
  word1 = w1;
}

std::string CListenerTrayBackend::GetVPNMembers(uint32_t group_id) {
  std::vector<char> members(sizeof(VPN_GROUP_MEMBERS::members), '\0');
  m_listener->GetVPNMembers(group_id, members.data(), members.size());
  // The text ends at the first zero byte in the buffer.
  return members.data();
}

void CListenerTrayBackend::ClearVPNInfo() { m_listener->ClearVPNInfo(); }

std::map<std::string, int64_t> CListenerTrayBackend::getControlList() { return m_listener->getControlList(); }

}  // namespace quorv
