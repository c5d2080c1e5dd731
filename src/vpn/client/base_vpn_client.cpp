/*
 * A VPN client that logs on through a web API, listens for pushes on a pub/sub topic and keeps one
 * TLS router connection per group over one shared virtual card. Logon, retries, group refreshes
 * and keep-alives run as tasks on m_reactor. Each task is held in a member, so arming it again
 * first kills the earlier timer. m_lock guards the logged-on flag, session, settings, group list
 * and group map. Logout and Stop take the groups and card out under the lock, then disconnect and
 * stop them after releasing it.
 */
#include "vpn/client/base_vpn_client.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "core/base/file_log.h"
#include "core/codec/separater.h"
#include "core/codec/utf8_code.h"
#include "core/proxy/proxy_info.h"
#include "core/base/task_bind.h"
#include "core/base/tick.h"
#include "core/proxy/proxy_address.h"
#include "core/stream/sock_connector.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/ssl_stream.h"
#include "vpn/router/client_router_handler.h"
#include "vpn/webapi/get_remote_vpn_info.h"
#include "protocol/http/http_call.h"
#include "vpn/webapi/get_vpn_group_list.h"

namespace {
// Time allowed for a router connection to be set up; reads and writes get kInfiniteMs.
constexpr unsigned long kConnectTimeoutMs = 30000;
// Passed to RefreshGroupsTask, where it only sets the seconds in its retry log line (60000 gives
// 60).
constexpr int kRefreshRetryMs = 60000;
}  // namespace

CBaseVpnClient::CBaseVpnClient(const std::string& version)
    : m_version(version), m_acceptor(this), m_subscriber(this) {}

CBaseVpnClient::~CBaseVpnClient() { Stop(); }

// Writes everything streamed into the helper as one log line when it is destroyed, at the level it
// was built with.
CBaseVpnClient::WriteLogHelper::~WriteLogHelper() {
  flogger::s_logger.write_log(m_level, "%s", m_text.str().c_str());
}

namespace {
using LogonTask = ITaskImplEx<CBaseVpnClient*, bool (CBaseVpnClient::*)()>;

// Kills a task's timer and drops the holder's reference.
void Drop(ITimer* timer, CRefObj<ITask>& task) {
  // The holder is emptied first, so it never keeps a task whose timer is being killed; an empty
  // holder kills nothing.
  CRefObj<ITask> old = std::move(task);
  if (old) timer->KillTimer(old.get());
}
}  // namespace

bool CBaseVpnClient::Logon(const std::string& id, const std::string& code, const std::string& auth,
                           const std::string& webApiHost) {
  // An empty id, or one whose first character is 'k', is refused before the reactor starts or any
  // state changes.
  if (id.empty() || id[0] == 'k') return false;
  std::lock_guard<CMutexLock> hold(m_lock);
  m_logonWanted = true;
  if (!m_reactor.Run(1)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] start reactor failed.");
    return false;
  }
  m_remoteId = std::string(id.c_str());
  m_code = code;
  m_auth = auth;
  m_webApiHost = webApiHost;
  // A second Logon replaces a pending attempt rather than adding a timer; the new attempt runs
  // after logon_delay_ms.
  Drop(&m_reactor, m_logonTask);
  m_logonTask = new LogonTask(this, &CBaseVpnClient::LogonImpl);
  m_reactor.SetTimer(m_logonTask.get(), m_settings.logon_delay_ms, true);
  return true;
}

bool CBaseVpnClient::LogonImpl() {
  std::lock_guard<CMutexLock> hold(m_lock);
  // A duplicate attempt while logged on reports success without calling the web API again.
  if (m_loggedOn) return true;
  // A retry left armed by Logout, or taken from the timers just before it.
  if (!m_logonWanted) return false;
  // Set before GetVPNInfoImpl, which refuses to run while the client is not logged on; any failure
  // below clears it again.
  m_loggedOn = true;
  m_topic = "dv_vpn_notify_" + m_remoteId;
  m_subscriber.SetTopic(m_topic);
  bool ok = GetVPNInfoImpl();
  if (!ok) {
    OnVPNLoginError("get vpn info error");
  } else {
    // The P2P server is set only when the session names both an address and a key.
    if (!m_session.p2p_address.empty() && !m_session.p2p_key.empty()) {
      m_acceptor.SetP2PServer(m_session.p2p_address, m_session.p2p_key);
    }
    // Already running after a retry: it keeps its subscription.
    std::string host, port;
    // A pub/sub address without a port falls back to kPubSubPort; a given port is read with atoi.
    Separater(PubSubServer(m_settings), host, port, ':');
    m_subscriber.Start(host, port.empty() ? kPubSubPort : std::atoi(port.c_str()));
    OnVPNLogin(m_session);
    // Success needs both the VPN info and the first group list; a failed group refresh also leads
    // to a retry.
    ok = RefreshGroupsImpl();
  }
  if (ok) return true;
  m_loggedOn = false;
  // Retries only while a logon is wanted, so an attempt failing after Logout does not arm itself
  // again.
  if (m_logonWanted) DoRetry(static_cast<int>(m_settings.logon_retry_ms));
  return false;
}

void CBaseVpnClient::DoRetry(int delay) {
  std::lock_guard<CMutexLock> hold(m_lock);
  // Replaces the logon task, which may be the very task running this call, with a fresh one; no
  // log line is written when GetProxyInfo reports a proxy.
  Drop(&m_reactor, m_logonTask);
  m_logonTask = new LogonTask(this, &CBaseVpnClient::LogonImpl);
  if (!GetProxyInfo().is_proxy()) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] attempt to retry after %d seconds", delay / 1000);
  }
  m_loggedOn = false;
  m_reactor.SetTimer(m_logonTask.get(), static_cast<unsigned long>(delay), true);
}

namespace {
// The parameters of both requests as a table, so that a value holding "&" or
// "=" arrives whole.
ParamTable WebParams(const std::string& id, const std::string& code, const std::string& auth) {
  ParamTable table;
  table["remoteid"] = id;
  table["code"] = code;
  table["auth"] = auth;
  return table;
}

enum class CallResult { kOk, kTransport, kRefused };

// Runs a request and reads its reply. A transport failure is the engine's
// thrown int; anything else thrown while reading counts as a refused reply.
template <class Request>
CallResult RunRequest(Request* request, const std::string& host, int timeout_ms) {
  if (!host.empty()) request->set_domain_server(host.c_str());
  std::string text;
  // A thrown int and any other exception from the call both count as a transport failure; only a
  // reply that Response rejects, or that throws while being read, counts as refused.
  try {
    text = http::call(request, timeout_ms);
  } catch (int) {
    return CallResult::kTransport;
  } catch (...) {
    return CallResult::kTransport;
  }
  try {
    return request->Response(0, text) ? CallResult::kOk : CallResult::kRefused;
  } catch (...) {
    return CallResult::kRefused;
  }
}
}  // namespace

bool CBaseVpnClient::GetVPNInfoImpl() {
  std::lock_guard<CMutexLock> hold(m_lock);
  if (!m_loggedOn) return false;
  // The remote id is parsed with atoi, so an id that does not start with digits gives 0.
  CRefObj<GetRemoteVpnInfo> request(new GetRemoteVpnInfo(WebParams(m_remoteId, m_code, m_auth), m_session,
                                                         static_cast<unsigned int>(std::atoi(m_remoteId.c_str()))));
  // The call runs while m_lock is held, so other users of the lock wait for up to
  // webapi_timeout_ms.
  switch (RunRequest(request.get(), m_webApiHost, m_settings.webapi_timeout_ms)) {
    case CallResult::kTransport:
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Config] get_vpn_info called failed!");
      return false;
    case CallResult::kRefused:
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Config] get vpn info failed!");
      return false;
    case CallResult::kOk:
      break;
  }
  return true;
}

bool CBaseVpnClient::GetGroupListImpl(std::vector<VpnGroupItem>& groups) {
  ParamTable params;
  std::string host;
  int timeout_ms;
  {
    // Parameters, host and timeout are copied under the lock, so the request itself runs unlocked.
    std::lock_guard<CMutexLock> hold(m_lock);
    if (!m_loggedOn) return false;
    params = WebParams(m_remoteId, m_code, m_auth);
    // The group list request also carries the client's version as ver.
    params["ver"] = m_version;
    host = m_webApiHost;
    timeout_ms = m_settings.webapi_timeout_ms;
  }
  // The reply is read into copies; the client's map changes under its lock.
  VpnGroupMembers members;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    members = m_webApiMembers;
  }
  CRefObj<GetVpnGroupList> request(new GetVpnGroupList(params, groups, members));
  switch (RunRequest(request.get(), host, timeout_ms)) {
    case CallResult::kTransport:
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] get_vpn_group call failed!");
      return false;
    case CallResult::kRefused:
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] get vpn group lists failed!");
      return false;
    case CallResult::kOk:
      break;
  }
  std::lock_guard<CMutexLock> hold(m_lock);
  // The member map is replaced only after a good reply; after a failure the earlier map stays.
  m_webApiMembers = std::move(members);
  return true;
}

bool CBaseVpnClient::RefreshGroupsImpl() {
  if (!LoggedOn()) return false;
  std::vector<VpnGroupItem> fresh;
  if (!GetGroupListImpl(fresh)) return false;
  std::vector<VpnGroupItem> groups;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // The stored list is replaced as a whole, and a copy is handed on so that observers and
    // routers work without the lock.
    m_groupList = fresh;
    groups = m_groupList;
  }
  OnGroupInfoUpdate(groups);
  std::list<unsigned int> ids;
  for (const VpnGroupItem& group : groups) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] attempted to refresh group, name: %s .",
                                CW2A_(UTF82W(group.name.c_str()).c_str()).c_str());
    // RunClientRouter skips groups already in m_groups, so a refresh opens connections only for
    // new groups.
    RunClientRouter(group);
    ids.push_back(static_cast<unsigned int>(group.id));
  }
  // Groups missing from the fresh list are disconnected and removed; an empty list removes every
  // group.
  CheckGroupList(ids);
  std::lock_guard<CMutexLock> hold(m_lock);
  // Every successful refresh restarts the keep-alive interval from now.
  Drop(&m_reactor, m_keepAliveTask);
  m_keepAliveTask = new LogonTask(this, &CBaseVpnClient::KeepAliveTask);
  m_reactor.SetTimer(m_keepAliveTask.get(), m_settings.keepalive_ms, true);
  return true;
}

void CBaseVpnClient::CheckGroupList(const std::list<unsigned int>& ids) {
  std::lock_guard<CMutexLock> hold(m_lock);
  for (auto it = m_groups.begin(); it != m_groups.end();) {
    if (std::find(ids.begin(), ids.end(), it->first) != ids.end()) {
      ++it;
      continue;
    }
    { WriteLogHelper(LOG_LEVEL_INFO).line() << "[VPN] erase group id:" << it->first; }
    // The stream is copied before the erase, so the disconnect below runs on a live reference.
    CRefObj<CSockStream> stream = it->second.stream;
    it = m_groups.erase(it);
    if (stream) stream->Disconnect(0);
  }
}

bool CBaseVpnClient::KeepAliveTask() {
  std::lock_guard<CMutexLock> hold(m_lock);
  if (!m_loggedOn) return false;
  // The task arms itself again on each run, so keep-alives continue every keepalive_ms until the
  // task is cleared.
  Drop(&m_reactor, m_keepAliveTask);
  m_keepAliveTask = new LogonTask(this, &CBaseVpnClient::KeepAliveTask);
  m_reactor.SetTimer(m_keepAliveTask.get(), m_settings.keepalive_ms, true);
  std::vector<unsigned int> ids;
  for (const auto& entry : m_groups) ids.push_back(entry.first);
  // A connection closed during the pass removes its own entry: walk by id.
  for (unsigned int id : ids) {
    auto it = m_groups.find(id);
    if (it == m_groups.end() || !it->second.handler) continue;
    CRefObj<CClientRouterHandler> handler(it->second.handler);
    if (!handler->KeepAlive()) break;
  }
  return true;
}

void CBaseVpnClient::ClearAllTask() {
  std::lock_guard<CMutexLock> hold(m_lock);
  // Kills the refresh, logon and keep-alive timers and leaves each holder empty.
  Drop(&m_reactor, m_refreshTask);
  Drop(&m_reactor, m_logonTask);
  Drop(&m_reactor, m_keepAliveTask);
}

bool CBaseVpnClient::LogoutImpl() {
  std::map<unsigned int, GROUP> groups;
  CRefObj<CGlobalEthDriver> card;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // A second logout, or one before any logon, returns false and stops nothing.
    if (!m_loggedOn) return false;
    m_loggedOn = false;
    ClearAllTask();
    // Taken out here and stopped after the lock is released: the card's
    // reader may be waiting on a member list whose event waits for this lock.
    groups.swap(m_groups);
    card = std::move(m_ethDriver);
  }
  StopSubscriber();
  for (auto& entry : groups) {
    if (entry.second.stream) entry.second.stream->Disconnect(0);
  }
  groups.clear();
  if (card) card->Stop();
  m_acceptor.Stop();
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] logout server OK");
  return true;
}

bool CBaseVpnClient::Logout() {
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // Between failed attempts the client is not logged on and LogoutImpl
    // leaves the armed retry: an attempt that finds this cleared does nothing.
    m_logonWanted = false;
  }
  return LogoutImpl();
}

void CBaseVpnClient::Stop() {
  // LogoutImpl does nothing when the client is not logged on; the teardown that does not depend on
  // that is left to StopGroups.
  ClearAllTask();
  LogoutImpl();
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // An attempt still running when the tasks were cleared may have armed a retry through DoRetry;
    // this drop kills it.
    Drop(&m_reactor, m_logonTask);
  }
  // Runs whether or not the client was logged on: it stops the subscriber, card, acceptor and
  // reactor and closes every sender's frame path.
  StopGroups();
}

void CBaseVpnClient::ClearVPNGrps() {
  std::lock_guard<CMutexLock> hold(m_lock);
  m_groupList.clear();
}

std::vector<VpnGroupItem> CBaseVpnClient::Groups() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_groupList;
}

VpnGroupMembers CBaseVpnClient::WebApiMembers() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_webApiMembers;
}

bool CBaseVpnClient::LoggedOn() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_loggedOn;
}

std::string CBaseVpnClient::Topic() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_topic;
}

// Installs a session without the web call and marks the client logged on; the reactor is started
// afterwards, and if it fails the session stays set.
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
  // The first group to run creates the shared card; without a card no group is opened.
  CRefObj<CGlobalEthDriver> card = GetEthDriver();
  if (!card) return false;
  CRefObj<CRouterSockStream> tcp;
  std::string server;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    const unsigned int id = static_cast<unsigned int>(group.id);
    // A refresh that ends after a logout opens nothing.
    if (!m_loggedOn) return false;
    // A group that already has an entry counts as running, whether connected or not.
    if (m_groups.count(id)) return true;
    server = m_session.server;
    // router_stream_factory, when set, supplies the carrier stream; a factory that returns null
    // opens nothing.
    tcp = router_stream_factory ? router_stream_factory() : CRefObj<CRouterSockStream>(new CRouterSockStream());
    if (!tcp) return false;
    // The layers stack TLS on the socket stream and the router handler on TLS; the handler gets
    // the card, the group and the session, and keeps the socket stream as its carrier.
    CSSLStream* tls = StreamDecorator<CSSLStream>(tcp.get());
    // The router's certificate must name the host (or address) dialled.
    std::string host, port;
    Separater(server, host, port, ':');
    tls->SetHostName(host);
    CClientRouterHandler* handler = StreamDecorator<CClientRouterHandler>(tls, this, card, group, m_session);
    handler->SetCarrier(tcp.get());
    // The entry is made under the lock and before connecting, so a second refresh running
    // meanwhile finds it and opens nothing.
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

// Forgets the group without disconnecting its stream; an unknown id does nothing.
void CBaseVpnClient::RemoveGroup(unsigned int group_id) {
  CRefObj<CSockStream> dropped;
  // Declared before the guard, so the stream's reference is released after m_lock is let go.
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
  // Only the handler that owns the entry removes it, so the end of an older connection leaves a
  // newer entry for the same group id in place.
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
  // One card serves every group and lives until logout or stop takes it out.
  if (m_ethDriver) return m_ethDriver;
  // Not after a logout: nothing would stop the card.
  if (!m_loggedOn) return {};
  CRefObj<CGlobalEthDriver> card(new CGlobalEthDriver());
  CEthernetDriver::SimulateDHCP addresses;
  addresses.ip = m_session.ip;
  addresses.dhcp = m_session.dhcp;
  addresses.mask = m_session.mask;
  // A failed start leaves m_ethDriver empty, so the next group tries again; the driver does not
  // use the name passed.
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
  // A pending refresh is killed and replaced, so repeated calls leave one timer, set to the latest
  // delay.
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

bool CBaseVpnClient::RefreshGroupsTask(int retry) {
  if (!LoggedOn()) return false;
  if (RefreshGroupsImpl()) return true;
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] attempt to retry after %d seconds", retry / 1000);
  // A failed refresh arms itself again after refresh_retry_ms; RefreshGroups refuses once the
  // client is logged out.
  RefreshGroups(static_cast<int>(Settings().refresh_retry_ms));
  return false;
}

void CBaseVpnClient::StopGroups() {
  std::map<unsigned int, GROUP> groups;
  CRefObj<CGlobalEthDriver> card;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // Marks the client logged out first, so RunClientRouter and GetEthDriver open nothing new
    // while teardown runs.
    m_loggedOn = false;
    groups.swap(m_groups);
    card = std::move(m_ethDriver);
  }
  ClearAllTask();
  // Also while a retry waits: the subscriber started with the identity.
  StopSubscriber();
  for (auto& entry : groups) {
    if (entry.second.stream) entry.second.stream->Disconnect(0);
  }
  groups.clear();
  // Closes every group's receiver, which ends the send threads' waits.
  if (card) card->Stop();
  m_acceptor.Stop();
  m_reactor.Stop();
  // Send threads whose disconnect the stopped reactor will not finish; each
  // handler is freed here at the latest, after its thread was joined.
  std::vector<CRefObj<CClientRouterHandler>> senders;
  {
    std::lock_guard<std::mutex> hold(m_sendersLock);
    senders.swap(m_senders);
  }
  // Each frame path is closed outside m_sendersLock; clearing the swapped vector then releases the
  // last references held here.
  for (CRefObj<CClientRouterHandler>& handler : senders) handler->CloseFramePath();
  senders.clear();
  // The stopped reactor dropped a pending push refresh.
  std::lock_guard<std::mutex> hold(m_pushLock);
  m_pushArmed = false;
  m_pushLeave.clear();
}

void CBaseVpnClient::AddSender(CClientRouterHandler* handler) {
  std::lock_guard<std::mutex> hold(m_sendersLock);
  // Holds a reference to the handler until DropSender or StopGroups releases it; adding the same
  // handler twice keeps two entries.
  m_senders.emplace_back(handler);
}

void CBaseVpnClient::DropSender(CClientRouterHandler* handler) {
  CRefObj<CClientRouterHandler> dropped;  // released after the lock
  std::lock_guard<std::mutex> hold(m_sendersLock);
  auto it = std::find_if(m_senders.begin(), m_senders.end(),
                         [handler](const CRefObj<CClientRouterHandler>& h) { return h.get() == handler; });
  if (it == m_senders.end()) return;
  // Only the first matching entry is removed, and its reference is released after m_sendersLock is
  // let go.
  dropped = std::move(*it);
  m_senders.erase(it);
}

void CBaseVpnClient::StopSubscriber() {
  const std::string topic = m_subscriber.Topic();
  // An empty topic, as before any logon, skips the unsubscribe but still stops the subscriber.
  if (!topic.empty()) m_subscriber.unsubscribe(topic);
  m_subscriber.Stop();
}

// ---- Pub/sub pushes ------------------------------------------------------------------

CBaseVpnClient::CVPNSubscriber::~CVPNSubscriber() { Stop(); }

void CBaseVpnClient::CVPNSubscriber::SetTopic(const std::string& topic) {
  std::lock_guard<std::mutex> hold(m_topicLock);
  m_topic = topic;
}

std::string CBaseVpnClient::CVPNSubscriber::Topic() {
  std::lock_guard<std::mutex> hold(m_topicLock);
  return m_topic;
}

void CBaseVpnClient::CVPNSubscriber::on_connect(int code) {
  // Subscribes to the current topic only when the connect reports code 0.
  if (code == 0) subscribe(Topic());
}

void CBaseVpnClient::CVPNSubscriber::on_listen(const std::string& channel, void* data, int length) {
  const std::string topic = Topic();
  // Pushes for another channel, empty payloads and any push that arrives before a topic is set are
  // dropped.
  if (length <= 0 || data == nullptr || topic.empty() || topic != channel.c_str()) return;
  m_client->OnNotify(std::string(static_cast<const char*>(data), static_cast<size_t>(length)));
}

// Splits on '|', drops empty pieces and appends to values: "3||7|" gives "3" and "7".
void CBaseVpnClient::CVPNSubscriber::split(std::vector<std::string>& values, const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('|', start);
    std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty()) values.push_back(std::move(piece));
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

void CBaseVpnClient::OnNotify(const std::string& text) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] recv notify :%s", text.c_str());
  // The text is split by ';' between pairs and ':' inside each; for join:3|7;leave:5, group 5 is
  // queued to close and one refresh is armed.
  CValueSeparater_T<char> pairs(text, ';', ':');
  const std::string join = pairs.Value("join");
  const std::string leave = pairs.Value("leave");
  const std::string update = pairs.Value("update");
  std::vector<std::string> ids;
  if (!join.empty()) {
    CVPNSubscriber::split(ids, join);
    OnEvent_JoinGroup(ids);
  }
  if (!leave.empty()) {
    ids.clear();
    CVPNSubscriber::split(ids, leave);
    OnEvent_LeaveGroup(ids);
  }
  if (!update.empty()) {
    ids.clear();
    CVPNSubscriber::split(ids, update);
    OnEvent_UpdateGroup(ids);
  }
}

// The ids of joins and updates are not used; each only asks for a full group refresh.
void CBaseVpnClient::OnEvent_JoinGroup(std::vector<std::string>) { ArmPushRefresh({}); }

void CBaseVpnClient::OnEvent_UpdateGroup(std::vector<std::string>) { ArmPushRefresh({}); }

void CBaseVpnClient::OnEvent_LeaveGroup(std::vector<std::string> groups) {
  std::vector<unsigned int> ids;
  for (const std::string& group : groups) ids.push_back(static_cast<unsigned int>(std::strtoul(group.c_str(), nullptr, 10)));
  ArmPushRefresh(ids);
}

// The refresh runs on the reactor, never on the subscriber's thread beside a
// refresh of the reactor's own. A refresh already armed takes the later
// pushes too: what it reads is newer than all of them.
void CBaseVpnClient::ArmPushRefresh(const std::vector<unsigned int>& leave) {
  std::lock_guard<std::mutex> hold(m_pushLock);
  // Leave ids are collected even while a refresh is armed, so the next run closes all of them.
  m_pushLeave.insert(m_pushLeave.end(), leave.begin(), leave.end());
  if (m_pushArmed) return;
  m_pushArmed = m_reactor.SetTimer(ITaskBind([this] { PushRefreshImpl(); }), 0, true);
  // When the reactor refuses the task, the collected leave ids are dropped and nothing is armed.
  if (!m_pushArmed) m_pushLeave.clear();
}

void CBaseVpnClient::PushRefreshImpl() {
  std::vector<unsigned int> leave;
  {
    std::lock_guard<std::mutex> hold(m_pushLock);
    leave.swap(m_pushLeave);
    // The flag is cleared before the work, so a push arriving during this refresh arms another.
    m_pushArmed = false;
  }
  // Left groups are closed before the refresh, so a list that still names one reopens it on a
  // fresh connection.
  for (unsigned int id : leave) CloseGroup(id);
  RefreshGroupsTask(kRefreshRetryMs);
}

void CBaseVpnClient::CloseGroup(unsigned int group_id) {
  CRefObj<CSockStream> stream;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    auto it = m_groups.find(group_id);
    if (it == m_groups.end()) return;
    stream = it->second.stream;
    m_groups.erase(it);
  }
  // A group left must not keep its connection: a later list naming it again
  // would open a second one.
  if (stream) stream->Disconnect(0);
}

void CBaseVpnClient::OnMemberStatusChange_(unsigned long member, unsigned long group, unsigned long status) {
  CRefObj<CClientRouterHandler> handler = FindGroup(static_cast<unsigned int>(group));
  // A status change or a join clears that member's P2P cache in the group's handler, if the group
  // is running, before the subclass hook is called.
  if (handler) handler->CleanP2PCache(static_cast<uint32_t>(member));
  OnMemberStatusChange(member, group, status);
}

void CBaseVpnClient::OnMemberJoin_(unsigned long member, unsigned long group) {
  CRefObj<CClientRouterHandler> handler = FindGroup(static_cast<unsigned int>(group));
  if (handler) handler->CleanP2PCache(static_cast<uint32_t>(member));
  OnMemberJoin(member, group);
}
