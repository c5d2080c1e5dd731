#include "vpn/client/base_vpn_client.h"

#include "core/base/file_log.h"
#include "core/base/task_bind.h"
#include "core/base/tick.h"
#include "core/proxy/proxy_address.h"
#include "core/stream/sock_connector.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/ssl_stream.h"
#include "vpn/router/client_router_handler.h"

namespace {
constexpr unsigned long kConnectTimeoutMs = 30000;
constexpr int kRefreshRetryMs = 60000;
}  // namespace

CBaseVpnClient::CBaseVpnClient(const std::string& version) : m_version(version), m_acceptor(this) {}

CBaseVpnClient::~CBaseVpnClient() { StopGroups(); }

bool CBaseVpnClient::SetSession(const VpnClientSession& session) {
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_session = session;
    m_loggedOn = true;
  }
  if (!session.p2p_address.empty() && !session.p2p_key.empty()) {
    m_acceptor.SetP2PServer(session.p2p_address, session.p2p_key);
  }
  if (!m_reactor.Run(1)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] start reactor failed.");
    return false;
  }
  return true;
}

VpnClientSession CBaseVpnClient::Session() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_session;
}

void CBaseVpnClient::SetSettings(const VpnSettings& settings) {
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_settings = settings;
  }
  m_acceptor.ApplySettings(settings);
}

VpnSettings CBaseVpnClient::Settings() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_settings;
}

void CBaseVpnClient::JoinGroup(const VpnGroupItem& group) {
  m_reactor.SetTimer(ITaskBind(&CBaseVpnClient::JoinGroupImpl, this, group), 0, true);
}

void CBaseVpnClient::JoinGroupImpl(VpnGroupItem group) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] join group:%d", group.id);
  RunClientRouter(group);
}

bool CBaseVpnClient::RunClientRouter(const VpnGroupItem& group) {
  CRefObj<CGlobalEthDriver> card = GetEthDriver();
  if (!card) return false;
  CRefObj<CRouterSockStream> tcp;
  std::string server;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    const unsigned int id = static_cast<unsigned int>(group.id);
    if (m_groups.count(id)) return true;
    server = m_session.server;
    tcp = new CRouterSockStream();
    CSSLStream* tls = StreamDecorator<CSSLStream>(tcp.get());
    // The router's certificate must name the host (or address) dialled.
    std::string host, port;
    Separater(server, host, port, ':');
    tls->SetHostName(host);
    CClientRouterHandler* handler = StreamDecorator<CClientRouterHandler>(tls, this, card, group, m_session);
    handler->SetCarrier(tcp.get());
    m_groups[id] = GROUP{handler, CRefObj<CSockStream>(tcp.get())};
  }
  if (!CSockConnector::Connect(CRefObj<CSockStream>(tcp.get()), server.c_str(), &m_reactor, kConnectTimeoutMs,
                               kInfiniteMs, kInfiniteMs)) {
    // The connection's end removes the entry and schedules a refresh.
    tcp->Disconnect(0);
    return false;
  }
  return true;
}

void CBaseVpnClient::RemoveGroup(unsigned int group_id) {
  CRefObj<CSockStream> dropped;
  std::lock_guard<CMutexLock> hold(m_lock);
  auto it = m_groups.find(group_id);
  if (it == m_groups.end()) return;
  dropped = std::move(it->second.stream);
  m_groups.erase(it);
}

void CBaseVpnClient::RemoveGroup(unsigned int group_id, CClientRouterHandler* handler) {
  CRefObj<CSockStream> dropped;
  std::lock_guard<CMutexLock> hold(m_lock);
  auto it = m_groups.find(group_id);
  if (it == m_groups.end() || it->second.handler != handler) return;
  dropped = std::move(it->second.stream);
  m_groups.erase(it);
}

CRefObj<CClientRouterHandler> CBaseVpnClient::FindGroup(unsigned int group_id) {
  std::lock_guard<CMutexLock> hold(m_lock);
  auto it = m_groups.find(group_id);
  if (it == m_groups.end()) return {};
  return CRefObj<CClientRouterHandler>(it->second.handler);
}

std::vector<unsigned int> CBaseVpnClient::GroupIds() {
  std::vector<unsigned int> ids;
  std::lock_guard<CMutexLock> hold(m_lock);
  for (const auto& entry : m_groups) ids.push_back(entry.first);
  return ids;
}

CRefObj<CGlobalEthDriver> CBaseVpnClient::GetEthDriver() {
  std::lock_guard<CMutexLock> hold(m_lock);
  if (m_ethDriver) return m_ethDriver;
  CRefObj<CGlobalEthDriver> card(new CGlobalEthDriver());
  CEthernetDriver::SimulateDHCP addresses;
  addresses.ip = m_session.ip;
  addresses.dhcp = m_session.dhcp;
  addresses.mask = m_session.mask;
  if (!card->Run(m_session.mac, &addresses, "velkboxvpn")) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] run ethernet driver failed");
    return {};
  }
  m_ethDriver = card;
  return card;
}

bool CBaseVpnClient::RefreshGroups(int delay) {
  CRefObj<ITask> old;
  std::lock_guard<CMutexLock> hold(m_lock);
  if (!m_loggedOn) return false;
  old = std::move(m_refreshTask);
  if (old) m_reactor.KillTimer(old.get());
  m_refreshTask = ITaskBind(&CBaseVpnClient::RefreshGroupsTask, this, kRefreshRetryMs);
  m_lastRefreshDelay = delay;
  ++m_refreshesArmed;
  m_reactor.SetTimer(m_refreshTask.get(), static_cast<unsigned long>(delay), true);
  return true;
}

int CBaseVpnClient::LastRefreshDelay() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_lastRefreshDelay;
}

int CBaseVpnClient::RefreshesArmed() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_refreshesArmed;
}

bool CBaseVpnClient::RefreshGroupsTask(int /*retry*/) {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_loggedOn;
}

void CBaseVpnClient::StopGroups() {
  std::map<unsigned int, GROUP> groups;
  CRefObj<CGlobalEthDriver> card;
  CRefObj<ITask> refresh;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_loggedOn = false;
    groups.swap(m_groups);
    card = std::move(m_ethDriver);
    refresh = std::move(m_refreshTask);
  }
  if (refresh) m_reactor.KillTimer(refresh.get());
  for (auto& entry : groups) {
    if (entry.second.stream) entry.second.stream->Disconnect(0);
  }
  groups.clear();
  // Closes every group's receiver, which ends the send threads' waits.
  if (card) card->Stop();
  m_acceptor.Stop();
  m_reactor.Stop();
}

void CBaseVpnClient::OnMemberStatusChange_(unsigned long member, unsigned long group, unsigned long status) {
  CRefObj<CClientRouterHandler> handler = FindGroup(static_cast<unsigned int>(group));
  if (handler) handler->CleanP2PCache(static_cast<uint32_t>(member));
  OnMemberStatusChange(member, group, status);
}

void CBaseVpnClient::OnMemberJoin_(unsigned long member, unsigned long group) {
  CRefObj<CClientRouterHandler> handler = FindGroup(static_cast<unsigned int>(group));
  if (handler) handler->CleanP2PCache(static_cast<uint32_t>(member));
  OnMemberJoin(member, group);
}
