// The connection manager's services for the remote-control transport and the
// owner: tunnels and log messages over the logged-on connection, the texts
// the logon server hands out, configuration values, the fast-code call and
// the status upload.
#include <cstdlib>
#include <utility>

#include "core/base/file_log.h"
#include "session/config/config_field.h"
#include "session/logon/connect_manager.h"
#include "session/logon/logon_handler.h"
#include "session/logon/online_handler.h"
#include "session/logon/p2p_server_list.h"
#include "session/webapi/http_call_runner.h"
#include "session/webapi/save_modifytime_config.h"
#include "session/webapi/web_api_calls.h"

namespace {

// The switches of the status code, in the order they are read.
struct StatusBit {
  const char* section;
  const char* key;
  int bit;
};
constexpr StatusBit kStatusBits[] = {
    {"common", "EnableRemoteControl", 2}, {"common", "EnableVpn", 4},           {"login", "UseCustomPassword", 8},
    {"login", "UseWindowUser", 16},       {"common", "EnableRemoteWakeup", 32},
};

}  // namespace

// ---- Tunnels and log messages -----------------------------------------------------

bool CConnectManager::Connect(IBaseStream** out, IBaseStream::IInitHook* hook) {
  if (out) *out = nullptr;
  CRefObj<CLogonHandler> loged;
  {
    std::lock_guard<CMutexLock> hold(m_handlerLock);
    loged = m_loged;
  }
  if (!loged || !loged->Multiplexer()) return false;
  IBaseStream* tunnel = nullptr;
  if (!loged->Multiplexer()->Connect(out ? &tunnel : nullptr, hook)) {
    if (tunnel) tunnel->Release();  // a refused tunnel is never handed out
    return false;
  }
  if (out) *out = tunnel;
  return true;
}

bool CConnectManager::SendLog(unsigned int id, const std::string& text) {
  CRefObj<COnlineHandler> online;
  {
    std::lock_guard<CMutexLock> hold(m_onlineLock);
    online = m_online;
  }
  if (online) online->SendLog(id, text);
  return true;
}

// ---- Texts of the logon server ------------------------------------------------------

std::string CConnectManager::host_id() {
  std::lock_guard<CMutexLock> hold(m_textLock);
  return m_hostId;
}

void CConnectManager::set_host_id(const std::string& id) {
  std::lock_guard<CMutexLock> hold(m_textLock);
  m_hostId = id;
}

std::string CConnectManager::vpn_server() {
  std::lock_guard<CMutexLock> hold(m_textLock);
  return m_vpnServer;
}

void CConnectManager::set_vpn_server(const std::string& server) {
  std::lock_guard<CMutexLock> hold(m_textLock);
  m_vpnServer = server;
}

void CConnectManager::set_p2p_server_address(const std::string& list) {
  std::lock_guard<CMutexLock> hold(m_textLock);
  P2PServerSlots slots{m_p2pUdp, m_p2pHttp, m_p2pHttps};
  ApplyP2PServerList(list, slots);
  m_p2pUdp = std::move(slots.udp);
  m_p2pHttp = std::move(slots.http);
  m_p2pHttps = std::move(slots.https);
}

std::map<std::string, std::string> CConnectManager::p2p_server() {
  std::lock_guard<CMutexLock> hold(m_textLock);
  return {{"udp", m_p2pUdp}, {"http", m_p2pHttp}, {"https", m_p2pHttps}};
}

std::string CConnectManager::p2p_sid() {
  std::lock_guard<CMutexLock> hold(m_textLock);
  return m_p2pSid;
}

void CConnectManager::set_p2p_sid(const std::string& sid) {
  std::lock_guard<CMutexLock> hold(m_textLock);
  m_p2pSid = sid;
}

std::string CConnectManager::last_modify_time() {
  std::lock_guard<CMutexLock> hold(m_textLock);
  return m_lastModifyTime;
}

// ---- Configuration values ---------------------------------------------------------------

std::string CConnectManager::auth_user() { return common_field_impl("user"); }
std::string CConnectManager::auth_password() { return common_field_impl("pass"); }
std::string CConnectManager::fastcode() { return common_field_impl("fastcode"); }
std::string CConnectManager::fastcode_pwd() { return common_field_impl("fastcodepwd"); }

std::string CConnectManager::common_field_impl(const char* key) { return get_field_impl("", key); }

std::string CConnectManager::get_field_impl(const char* section, const char* key) {
  if (!key) return std::string();
  CRefObj<IConfigManagerRaw> store = Store();
  return GetConfigField(store.get(), section, key);
}

bool CConnectManager::set_field_impl(const char* section, const char* key, const char* value) {
  if (!section || !key || !value) return false;
  CRefObj<IConfigManagerRaw> store = Store();
  return store && SetConfigField(store.get(), section, key, value);
}

// ---- Web API --------------------------------------------------------------------------------

bool CConnectManager::GetFastCode(std::string& fastcode, std::string& password, bool forced, IOperatedEvent* event) {
  CRefObj<IConfigManagerRaw> store = Store();
  FastCodeOutcome outcome;
  if (!FetchFastCode(store.get(), fastcode, password, forced, &outcome)) {
    if (event) event->on_Operated(outcome.code);
    return false;
  }
  if (store && !outcome.last_modify_time.empty()) {
    std::lock_guard<CMutexLock> hold(m_textLock);
    m_lastModifyTime = outcome.last_modify_time;
  }
  OnInfoUpdate();
  if (event) event->on_Operated(0);
  return true;
}

int CConnectManager::GenerateStatuscode(int& mask, int& statuscode) {
  statuscode = 1;
  mask = 0;
  for (const StatusBit& status : kStatusBits) {
    mask |= status.bit;
    if (std::atoi(get_field_impl(status.section, status.key).c_str()) != 0) statuscode |= status.bit;
  }
  return 0;
}

int CConnectManager::update_remote_info(std::string config_xml) {
  int mask = 0;
  int statuscode = 0;
  GenerateStatuscode(mask, statuscode);
  CRefObj<IConfigManagerRaw> store = Store();
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Config] upload statuscode: %d.", statuscode);
  // The table is built whole, so values holding "&" reach the server intact.
  ParamTable params = RemoteInfoParams(store.get(), host_id(), config_xml, mask, statuscode);
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[Config] config xml: %s", config_xml.c_str());
  CRefObj<ISaveConfigEvent> event(new CSaveModifytimeConfig<CConnectManager>(this));
  CRefObj<CBaseHttpCallImpl> call = NewRemoteInfoCall(store.get(), params, event.get());
  PostHttpCall(&m_reactor2, call.get());
  return 0;
}
