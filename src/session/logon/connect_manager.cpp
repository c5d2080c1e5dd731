// The connection manager's life, state machine, logon attempts and handler
// reports. Services for the transport and the owner (texts, configuration,
// web-API calls) are in connect_manager_services.cpp.
#include "session/logon/connect_manager.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <utility>

#include "core/base/file_log.h"
#include "core/base/task_bind.h"
#include "core/buffer/mem_alloctor.h"
#include "core/message/keep_alive_handler.h"
#include "core/message/msg_package.h"
#include "core/mux/multiplex_logic_stream.h"
#include "core/proxy/proxy_address.h"
#include "core/proxy/proxy_connector.h"
#include "core/socket/local_address.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/ssl_stream.h"
#include "core/wire_constants.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_field.h"
#include "session/logon/local_net_watch.h"
#include "session/logon/logon_handler.h"
#include "session/logon/logon_result.h"
#include "session/logon/online_handler.h"
#include "session/wire_constants.h"

namespace {

// Numbers of the "changed state into begin" warning, telling its causes
// apart: refused credentials, an ended connection that is not retried.
constexpr int kBeginAfterRefusal = 523;
constexpr int kBeginAfterEnd = 558;

// Internal error code of refused credentials; reported as RC_ERROR_REFUSED.
constexpr _RC_ERROR_CODE kErrorRefusedInternal = 5;

// Port of the web site that serves as the destination of the local-address
// test.
constexpr int kWebSitePort = 80;

// Sets `work` as a one-shot task of delay 0 on `timer`.
bool Post(ITimer& timer, std::function<void()> work) {
  CRefObj<ITask> task(ITaskBind(std::move(work)));
  return timer.SetTimer(task.get(), 0, true);
}

}  // namespace

// ---- Life ---------------------------------------------------------------------

CConnectManager::CConnectManager() { m_reactor3.Run(1); }

CConnectManager::CConnectManager(IConfigManagerRaw* store) : CConnectManager() { m_store = store; }

CConnectManager::~CConnectManager() {
  // Reports that the closing below causes find nobody to tell.
  m_closing = true;
  m_reactor3.Stop();
  m_reactor2.Stop();
  m_reactor1.Stop();
  CloseAll();
}

bool CConnectManager::Start() {
  bool first = m_reactor1.Run(1);
  bool second = m_reactor2.Run(1);
  if (!first || !second) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Service] create thread failed");
    return false;
  }
  return true;
}

bool CConnectManager::Stop() {
  // The state's Logout runs where every state change runs; a logout that the
  // stopping reactor drops unrun still ends the wait (the promise goes).
  if (m_reactor1.IsRunning() && !IsFirstReactorThread()) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    Post(m_reactor1, [this, done] {
      DoLogout();
      done->set_value();
    });
    finished.wait();
  } else {
    DoLogout();
  }
  m_reactor2.Stop();
  return m_reactor1.Stop();
}

void CConnectManager::SetConfigStore(const WeakRefObj<IConfigManagerRaw>& store) {
  std::lock_guard<CMutexLock> hold(m_storeLock);
  m_store = store;
}

CRefObj<IConfigManagerRaw> CConnectManager::Store() {
  std::lock_guard<CMutexLock> hold(m_storeLock);
  return m_store.lock();
}

void CConnectManager::CloseAll() {
  CRefObj<CLogonHandler> loged;
  {
    std::lock_guard<CMutexLock> hold(m_handlerLock);
    loged = std::move(m_loged);
  }
  CRefObj<COnlineHandler> online;
  CRefObj<IBaseStream> online_stream;
  {
    std::lock_guard<CMutexLock> hold(m_onlineLock);
    online = std::move(m_online);
    online_stream = std::move(m_onlineStream);
  }
  if (online_stream) online_stream->Disconnect(0);
  if (loged) loged->LogonStream()->Disconnect(0);
  std::set<CRefObj<CLogonHandler>> handlers;
  handlers.swap(m_pending);
  handlers.insert(m_superseded.begin(), m_superseded.end());
  m_superseded.clear();
  for (const auto& handler : handlers) handler->LogonStream()->Disconnect(0);
  if (m_watchTask) m_reactor3.KillTimer(m_watchTask.get());
  m_watchTask = nullptr;
}

bool CConnectManager::IsFirstReactorThread() const { return m_reactor1.OnWorkThread(); }

void CConnectManager::OnFirstReactor(std::function<void()> work) {
  if (IsFirstReactorThread()) {
    work();
  } else {
    Post(m_reactor1, std::move(work));
  }
}

// ---- Logon and logout -----------------------------------------------------------

bool CConnectManager::Logon() {
  std::lock_guard<CMutexLock> hold(m_logonLock);
  m_retryCount = 0;
  return Post(m_reactor1, [this] { DoLogon(); });
}

bool CConnectManager::Logout() {
  std::lock_guard<CMutexLock> hold(m_logonLock);
  m_retryCount = 0;
  return Post(m_reactor1, [this] { DoLogout(); });
}

bool CConnectManager::DoLogon() { return m_state->Logon(); }

bool CConnectManager::DoLogout() { return m_state->Logout(); }

bool CConnectManager::STATE_BEGIN::Logon() {
  m_manager->KillRetry();
  m_manager->DoChangedState(&m_manager->m_stateLoging);
  m_manager->LogonProc();
  return true;
}

bool CConnectManager::STATE_LOGED::Logout() {
  m_manager->DoChangedState(&m_manager->m_stateBegin);
  m_manager->LogoutProc();
  return true;
}

bool CConnectManager::STATE_LOGING::Logout() {
  m_manager->DoChangedState(&m_manager->m_stateBegin);
  m_manager->LogoutProc();
  return true;
}

bool CConnectManager::STATE_RECONNECT_IDLE::Logon() {
  m_manager->KillRetry();
  m_manager->m_errorCode = RC_ERROR_NONE;
  m_manager->DoChangedInnerState(&m_manager->m_stateBegin);
  return m_manager->m_stateBegin.Logon();
}

bool CConnectManager::STATE_RECONNECT_IDLE::Logout() {
  m_manager->KillRetry();
  m_manager->DoChangedState(&m_manager->m_stateBegin);
  // A retry's connection may be under way: it must not bring the host back
  // on line after the logout.
  m_manager->LogoutProc();
  return true;
}

// ---- State changes (first reactor) ------------------------------------------------

void CConnectManager::SetState(IState* next) {
  m_state = next;
  m_stateCode = next->StateCode();
  // Logged on or logged off: a retry armed earlier has nothing left to do.
  if (next == &m_stateLoged || next == &m_stateBegin) KillRetry();
}

void CConnectManager::DoChangedState(IState* next) {
  const _RC_STATUS old_code = static_cast<_RC_STATUS>(m_state->StateCode());
  SetState(next);
  OnStateChanged(old_code, static_cast<_RC_STATUS>(next->StateCode()), m_errorCode.load());
  ArmRetryIfIdle(next);
}

void CConnectManager::DoChangedInnerState(IState* next) {
  SetState(next);
  ArmRetryIfIdle(next);
}

void CConnectManager::ArmRetryIfIdle(IState* next) {
  if (next != &m_stateReconnectIdle) return;
  std::lock_guard<CMutexLock> hold(m_logonLock);
  DoRetry(static_cast<int>(m_timings.retry_ms));
  ++m_retryCount;
}

void CConnectManager::DoRetry(int ms) {
  std::lock_guard<CMutexLock> hold(m_logonLock);
  CRefObj<ITask>& retry = m_stateReconnectIdle.m_retryTask;
  if (retry) m_reactor1.KillTimer(retry.get());
  retry = ITaskBind([this] { RetryProc(); });
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Service] attempt to retry after %d seconds", ms / 1000);
  m_reactor1.SetTimer(retry.get(), static_cast<unsigned long>(ms), true);
}

void CConnectManager::RetryProc() {
  {
    std::lock_guard<CMutexLock> hold(m_logonLock);
    m_stateReconnectIdle.m_retryTask = nullptr;
  }
  // Only a host still waiting to log on again retries.
  if (m_state != &m_stateReconnectIdle) return;
  LogonProc();
}

void CConnectManager::KillRetry() {
  std::lock_guard<CMutexLock> hold(m_logonLock);
  CRefObj<ITask>& retry = m_stateReconnectIdle.m_retryTask;
  if (retry) m_reactor1.KillTimer(retry.get());
  retry = nullptr;
}

bool CConnectManager::RetryPending() {
  std::lock_guard<CMutexLock> hold(m_logonLock);
  return m_stateReconnectIdle.m_retryTask.get() != nullptr;
}

// ---- Logon attempts (first reactor; the fast code on the second) -------------------

bool CConnectManager::LogonProc() {
  m_wanted = true;
  if (LogonTCPServer() != 0) {
    m_errorCode = RC_ERROR_CONNECT;
    DoChangedState(&m_stateReconnectIdle);
    return false;
  }
  return true;
}

void CConnectManager::GetServerAddress(std::string& out) {
  out = get_field_impl("", "httpsserver");
  if (out.empty()) out = GetBuiltinHost(BuiltinHost::kLogon);
}

int CConnectManager::LogonTCPServer() {
  CRefObj<IConfigManagerRaw> store = Store();
  if (!store) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Service] no config manager, logon tcp server faild.\n");
    return -1;
  }
  // One attempt at a time: an earlier one still under way gives way.
  SupersedePending();
  LogonRequest request;
  request.attempt = ++m_attempt;
  request.user = get_field_impl("", "user");
  request.pass = get_field_impl("", "pass");
  GetServerAddress(request.server);
  request.fastcode = get_field_impl("", "fastcode");
  request.fastcodepwd = get_field_impl("", "fastcodepwd");

  // The fast-code call and the logon server's name lookup block for as long
  // as the network makes them: they run on the second reactor, and the
  // attempt goes on here with their outcome.
  Post(m_reactor2, [this, request]() mutable {
    bool fetched = GetFastCode(request.fastcode, request.fastcodepwd, false, nullptr);
    std::string ip;
    int port = 0;
    std::string destination = request.server;
    if (GetAddress(request.server.c_str(), ip, port)) destination = IpUnionPort(ip.c_str(), port);
    Post(m_reactor1, [this, request, fetched, destination] { ContinueLogon(request, fetched, destination); });
  });
  return 0;
}

void CConnectManager::ContinueLogon(const LogonRequest& request, bool fetched, const std::string& resolved) {
  // A logout or a newer attempt came meanwhile.
  if (request.attempt != m_attempt || !m_wanted) return;
  if (!fetched && request.user.empty() && request.pass.empty()) {
    m_errorCode = RC_ERROR_CONNECT;
    DoChangedState(&m_stateReconnectIdle);
    return;
  }
  ConnectLogonServer(request, resolved);
}

int CConnectManager::ConnectLogonServer(const LogonRequest& request, const std::string& resolved) {
  CRefObj<CSockStream> tcp(new CSockStream(IBaseStream::connecting));
  std::string proxy_address;
  IBaseStream* carrier = ApplyProxySettings(tcp.get(), request.server, &proxy_address);
  const std::string destination = proxy_address.empty() ? resolved : proxy_address;

  CSSLStream* tls = StreamDecorator<CSSLStream>(carrier);
  // The certificate must name the logon server as configured.
  std::string host, port;
  Separater(request.server, host, port, ':');
  tls->SetHostName(host);

  if (!proxy_address.empty()) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Service] attempted to logon TCP Server %s with proxy %s",
                                request.server.c_str(), proxy_address.c_str());
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Service] attempted to logon TCP Server %s ,no proxy",
                                request.server.c_str());
  }

  CRefObj<CLogonHandler> handler(CLogonHandler::Decorate(tls, this, m_localAddress.load(), request.server, request.user,
                                                         request.pass, request.fastcode, request.fastcodepwd, true));
  m_pending.insert(handler);
  if (!CSockConnector::Connect(tcp, destination.c_str(), &m_reactor1, m_timings.connect_timeout_ms,
                               m_timings.data_timeout_ms, m_timings.data_timeout_ms)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[Service] connected TCP Server %s failed", destination.c_str());
    // The handler reports the failure through OnDisconnect.
    tcp->Disconnect(0);
  }
  return 0;
}

// ---- Logout (first reactor) -----------------------------------------------------------

bool CConnectManager::LogoutProc() {
  m_wanted = false;
  ++m_attempt;  // a fast-code call under way is not followed up
  CRefObj<CLogonHandler> loged;
  {
    std::lock_guard<CMutexLock> hold(m_handlerLock);
    loged = std::move(m_loged);
  }
  if (loged) Supersede(loged);
  CRefObj<IBaseStream> online_stream;
  {
    std::lock_guard<CMutexLock> hold(m_onlineLock);
    online_stream = m_onlineStream;
  }
  if (online_stream) online_stream->Disconnect(0);
  SupersedePending();
  return true;
}

void CConnectManager::SupersedePending() {
  std::set<CRefObj<CLogonHandler>> pending;
  pending.swap(m_pending);
  for (const auto& handler : pending) Supersede(handler);
}

void CConnectManager::Supersede(const CRefObj<CLogonHandler>& handler) {
  // Recorded first: the disconnect may be reported from inside the call.
  m_superseded.insert(handler);
  handler->LogonStream()->Disconnect(0);
}

// ---- Reports of the handlers ---------------------------------------------------------------

void CConnectManager::OnLogon(CLogonHandler* handler) {
  if (m_closing || !handler) return;
  CRefObj<CLogonHandler> keep(handler);
  OnFirstReactor([this, keep] { HandleLogon(keep); });
}

void CConnectManager::OnDisconnect(CLogonHandler* handler) {
  if (m_closing || !handler) return;
  CRefObj<CLogonHandler> keep(handler);
  OnFirstReactor([this, keep] { HandleDisconnect(keep); });
}

void CConnectManager::OnOnline(COnlineHandler* handler) {
  if (m_closing || !handler) return;
  CRefObj<COnlineHandler> keep(handler);
  OnFirstReactor([this, keep] { HandleOnline(keep.get()); });
}

void CConnectManager::HandleLogon(const CRefObj<CLogonHandler>& handler) {
  // A superseded attempt: its connection is being closed.
  if (!m_pending.count(handler)) return;
  CLogonHandler::ThisMultiplexHandler* mux = handler->Multiplexer();
  if (!mux) return;

  // The local-address check may wait for a test connection: third reactor.
  PROXY_INFO proxy = GetProxyInfo();
  Post(m_reactor3, [this, proxy] { CheckLocalIP(proxy); });

  m_errorCode = static_cast<_RC_ERROR_CODE>(handler->Result());
  m_publicAddress = handler->PublicAddress();
  m_responseWord = handler->ResponseValue();

  CRefObj<CMultiplexLogicStream> tunnel(
      new CMultiplexLogicStream(*mux, *handler->LogonStream(), IBaseStream::connecting));
  if (handler->IsMainLogon()) {
    CPassiveKeepAliveHandler* keep_alive = StreamDecorator<CPassiveKeepAliveHandler>(tunnel.get());
    keep_alive->SetTimer(&m_reactor1, m_timings.online_timeout_ms, GenTcpKeepAliveMessage().get());
    COnlineHandler* online = COnlineHandler::Decorate(keep_alive, this, handler.get(), true);
    CRefObj<COnlineHandler> previous;
    CRefObj<IBaseStream> previous_stream;
    {
      std::lock_guard<CMutexLock> hold(m_onlineLock);
      previous = std::move(m_online);
      previous_stream = std::move(m_onlineStream);
      m_online = online;
      m_onlineStream = keep_alive;
    }
  }

  CRefObj<CLogonHandler> previous_loged;
  {
    std::lock_guard<CMutexLock> hold(m_handlerLock);
    previous_loged = std::move(m_loged);
    m_loged = handler;
  }
  m_pending.erase(handler);
  mux->Connect(tunnel.get());
  if (previous_loged) Supersede(previous_loged);
}

void CConnectManager::HandleOnline(COnlineHandler* handler) {
  {
    std::lock_guard<CMutexLock> hold(m_handlerLock);
    if (!m_loged) return;  // logged out or lost meanwhile
  }
  {
    std::lock_guard<CMutexLock> hold(m_onlineLock);
    if (m_online.get() != handler) return;  // a channel since replaced
  }
  m_onlineSince = static_cast<uint32_t>(std::time(nullptr));
  if (CRefObj<IConfigManagerRaw> store = Store()) {
    SetConfigField(store.get(), "base", "remoteid", host_id().c_str());
  }
  m_retryCount = 0;
  DoChangedState(&m_stateLoged);
}

void CConnectManager::HandleDisconnect(const CRefObj<CLogonHandler>& handler) {
  // Closed by the manager (a logout, a newer attempt or a newer logon):
  // nothing to decide.
  if (m_superseded.erase(handler)) return;
  const bool was_pending = m_pending.erase(handler) > 0;
  bool was_loged = false;
  bool other_loged = false;
  {
    std::lock_guard<CMutexLock> hold(m_handlerLock);
    if (m_loged == handler) {
      m_loged = nullptr;
      was_loged = true;
    } else {
      other_loged = m_loged.get() != nullptr;
    }
  }
  // Unknown, or an attempt beside a logged-on connection, which stays: the
  // state is the logged-on connection's.
  if (!was_loged && (!was_pending || other_loged)) return;

  _RC_ERROR_CODE code = m_errorCode.load();
  if (handler->HadConnected()) {
    switch (ClassifyLogonResult(handler->Result())) {
      case LogonResult::kOk:
      case LogonResult::kBusy:
        code = RC_ERROR_NONE;
        break;
      case LogonResult::kBadPassword:
        code = kErrorRefusedInternal;
        m_wanted = false;
        break;
      case LogonResult::kNoRetry:
        code = RC_ERROR_CONNECT;
        m_wanted = false;
        break;
      case LogonResult::kFastcodeError:
      case LogonResult::kBadMac:
      case LogonResult::kOther:
        code = RC_ERROR_CONNECT;
        break;
    }
    m_errorCode = code;
  }

  if (m_wanted) {
    DoChangedState(&m_stateReconnectIdle);
  } else if (code == kErrorRefusedInternal) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Service] changed state into begin @ %d", kBeginAfterRefusal);
    m_errorCode = RC_ERROR_REFUSED;
    DoChangedState(&m_stateBegin);
  } else if (code == RC_ERROR_CONNECT) {
    DoChangedState(&m_stateReconnectIdle);
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Service] changed state into begin @ %d", kBeginAfterEnd);
    DoChangedState(&m_stateBegin);
  }
}

// ---- Local address and network watch (third reactor) -------------------------------------

bool CConnectManager::CheckLocalIP(PROXY_INFO proxy) {
  std::string destination = proxy.is_proxy() ? proxy.host + ":" + proxy.port
                                             : IpUnionPort(GetBuiltinHost(BuiltinHost::kWebSite).c_str(), kWebSitePort);
  std::string ip;
  bool detected = DetectLocalIP2(ip, destination);
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "Local ip is %s ", ip.c_str());
  if (m_localAddress.load() == INADDR_NONE) return false;
  m_localAddress = ::inet_addr(ip.c_str());
  if (m_watchTask) m_reactor3.KillTimer(m_watchTask.get());
  m_watchTask = ITaskBind(CCheckLocalNetStatus(this, ip));
  m_reactor3.SetTimer(m_watchTask.get(), m_timings.net_watch_ms, false);
  return detected;
}

void CConnectManager::OnLocalNetworkChange(bool online) {
  if (online && CurrentState() != RC_STATUS_LOGED) {
    Logout();
    Logon();
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "Local Network is %s", online ? "online" : "offline");
}

// ---- Keep-alive message ----------------------------------------------------------------------

CRefObj<IBuffer> CConnectManager::GenTcpKeepAliveMessage() {
  // Built once; every on-line channel writes the same bytes. Never
  // destroyed: the channels run on while a service that ends on a failure
  // ends.
  static const CRefObj<IBuffer>* pBuf = new CRefObj<IBuffer>([] {
    CRefObj<IBuffer> buffer = g_pMemAlloctor->GetFreeBuffer(quorv::kVelkMsgHeadSize);
    VelkMsgPackage<_VELK_MSG_HEAD> message(buffer.get(), quorv::kMsgKeepAlive, 0, 0, quorv::kVelkMsgValue);
    return buffer;
  }());
  return *pBuf;
}
