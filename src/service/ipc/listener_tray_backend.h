// The host event listener as the tray IPC service sees it: the state, the
// settings, the VPN view and the control list of CMacClientEventListener
// behind ITrayServiceListener. Texts are read into buffers the size of the
// tray records' fields, so the listener fits its JSON texts to them whole.
// Threading: as the listener's own operations (each locks for itself).
#pragma once

#include "core/base/reference.h"
#include "service/ipc/tray_service_backend.h"
#include "service/listener/mac_client_event_listener.h"

namespace quorv {

class CListenerTrayBackend : public ITrayServiceListener {
 public:
  explicit CListenerTrayBackend(CRefObj<CMacClientEventListener> listener) : m_listener(std::move(listener)) {}

  uint16_t getClientState() override;
  int32_t getClientStateError() override;
  std::string GetConfig(const std::string& section, const std::string& key) override;
  bool SetConfig(const std::string& section, const std::string& key, const std::string& value) override;
  void GetVPNInfo(std::string& address, uint32_t& word0, uint32_t& word1, std::string& groups) override;
  std::string GetVPNMembers(uint32_t group_id) override;
  void ClearVPNInfo() override;
  std::map<std::string, int64_t> getControlList() override;

 private:
  CRefObj<CMacClientEventListener> m_listener;
};

}  // namespace quorv
