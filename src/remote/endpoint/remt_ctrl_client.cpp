#include "remote/endpoint/remt_ctrl_client.h"

#include <cstdlib>

#include "remote/filter/fuzzy_ip_list.h"

namespace {

// One value of section [Security]: read into a 1024-byte buffer, so a value
// of 1024 characters or more reads as empty; a missing key reads as empty.
std::string SecurityValue(IConfigManagerRaw *store, const char *key) {
  // The store copies the value without a terminator and leaves the length
  // alone: the zeroed buffer ends it.
  char buffer[1024] = {};
  int length = sizeof(buffer) - 1;
  if (!store->get_value("Security", key, buffer, &length))
    return "";
  return std::string(buffer);
}

} // namespace

CRemtCtrlClient::CRemtCtrlClient(CConnectManager *manager)
    : m_manager(manager) {}

CRemtCtrlClient::~CRemtCtrlClient() = default;

void CRemtCtrlClient::SetConfig(IConfigManagerRaw *store) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_config = store;
}

CRefObj<IConfigManagerRaw> CRemtCtrlClient::Config() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_config.lock();
}

void CRemtCtrlClient::SetPluginManager(
    const CRefObj<IPluginManagerRaw> &manager) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_pluginManager = manager;
}

CRefObj<IPluginManagerRaw> CRemtCtrlClient::PluginManager() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_pluginManager;
}

bool CRemtCtrlClient::CheckControlClientIP(const char *address) {
  CRefObj<IConfigManagerRaw> store = Config();
  if (!store)
    return true;
  // Read afresh on every call: the user may change the lists at any time.
  const std::string enable = SecurityValue(store, "Enable");
  if (enable.empty() || std::atoi(enable.c_str()) == 0)
    return true;
  const std::string mode = SecurityValue(store, "Switch");
  if (mode.empty())
    return true;
  switch (std::atoi(mode.c_str())) {
  case 1: {
    const std::string list = SecurityValue(store, "Blacklist");
    return !list.empty() && !CFuzzyIPList(list.c_str()).In(address);
  }
  case 0: {
    const std::string list = SecurityValue(store, "Whitelist");
    return !list.empty() && CFuzzyIPList(list.c_str()).In(address);
  }
  default:
    return true;
  }
}

bool CRemtCtrlClient::GetAccessAddress2(
    unsigned int mode, const std::map<std::string, std::string> &servers,
    const std::string &sid, CRefObj<IBaseStream> query) {
  // The P2P server logons that answer queries come with the endpoint's P2P
  // clients; until then no logon can start.
  return access_address_hook ? access_address_hook(mode, servers, sid, query)
                             : false;
}
