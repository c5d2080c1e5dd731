/*
 * Runs the remote-control endpoint: it has TCP and UDP listeners that admit incoming connections,
 * a registration with the server made through the connect manager, TLS forward tunnels, and the
 * address filter of section [Security]. Logon starts the listeners, bumps a generation and posts
 * LogonProcFor to the second reactor. That attempt registers only while its generation is current
 * and the endpoint is started, and RemoteCtrlHook installs the new handler through Install under
 * the logon lock. Logout and Stop take the handler out under that lock and Retire its streams
 * after releasing it. Shared parts are read by copy under m_partsLock, and accept deadlines stay
 * referenced in m_deadlines until they are forgotten or cancelled at destruction.
 */
#include "remote/endpoint/remt_ctrl_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/file_log.h"
#include "core/base/task_bind.h"
#include "core/message/keep_alive_handler.h"
#include "core/proxy/proxy_address.h"
#include "core/proxy/proxy_connector.h"
#include "core/socket/source_network.h"
#include "core/stream/descriptor_budget.h"
#include "core/stream/sock_connector.h"
#include "core/stream/stream_decorator.h"
#include "core/tls/ssl_stream.h"
#include "remote/accept/accept_deadline.h"
#include "remote/accept/decide_tcp_client_type.h"
#include "remote/accept/decide_udp_client_type.h"
#include "remote/accept/multiplex_acceptor.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/filter/fuzzy_ip_list.h"
#include "remote/multichannel/multi_channel_stream.h"
#include "remote/p2p/p2p_acceptor_tcp.h"
#include "remote/p2p/preamble_handler.h"
#include "remote/plugin/connection_plugin_streams.h"
#include "session/logon/connect_manager.h"

namespace {

// One value of section [Security]: read into a 1024-byte buffer, so a value
// of 1024 characters or more reads as empty; a missing key reads as empty.
std::string SecurityValue(IConfigManagerRaw *store, const char *key) {
  // The store copies the value without a terminator and leaves the length
  // alone: the zeroed buffer ends it.
  char buffer[1024] = {};
  // One less than the buffer, so the last byte is never written and stays zero.
  int length = sizeof(buffer) - 1;
  if (!store->get_value("Security", key, buffer, &length)) return "";
  return std::string(buffer);
}

// The version token of the registration channel's forward tunnels.
constexpr char kForwardTunnelVersion[] = "ZKREMT/1.0";

// How long a closed TCP listener is kept before it is deleted on its
// reactor: its last accept task, woken by the close, runs well before.
constexpr unsigned long kRetiredListenerMs = 1000;

}  // namespace

// ---------------------------------------------------------------- listeners

CRemtCtrlClient::TCPAcceptor::TCPAcceptor(CRemtCtrlClient *endpoint)
    : CAdmissionAcceptor("[RC][acceptor]"), m_endpoint(endpoint) {
  // The census caps this listener's connections; its second source bound is the cap divided by
  // kKnownSeatsShareDivisor, the same divisor AdmitP2PLogon uses for its kept part.
  const int cap = quorv::listener_connection_cap(quorv::ListenerShare::kRemote);
  census().set_max_connections(cap);
  census().set_source_bounds(quorv::kControllerSeatsPerSource, cap / quorv::kKnownSeatsShareDivisor);
  // Sessions() is asked on each call, so sessions swapped in by SetSessions are used.
  census().set_known_source([endpoint](const std::string &source) {
    std::shared_ptr<CControllerSessions> sessions = endpoint->Sessions();
    return sessions && sessions->KnownSource(source.c_str());
  });
  // Room is made by network, as the password checks' queue counts them.
  census().set_source_network([](const std::string &source) { return quorv::SourceNetwork(source); });
}

bool CRemtCtrlClient::TCPAcceptor::StartListen(const char *ip, int port, ITCPTaskTracker *tracker) {
  const bool ok = CAdmissionAcceptor::StartListen(ip, port, tracker);
  m_listening.store(ok);
  return ok;
}

bool CRemtCtrlClient::TCPAcceptor::Stop() {
  m_listening.store(false);
  return CSockAcceptor::Stop();
}

bool CRemtCtrlClient::TCPAcceptor::OnAccept(CRefObj<CSockStream> stream) {
  // A connection that arrives while the endpoint is logged out is dropped at once.
  if (!m_endpoint->IsStarted()) {
    stream->Disconnect(0);
    return true;
  }
  const char *peer = stream->GetPeerName();
  std::unique_ptr<quorv::ConnectionCensus::Seat> seat = census().admit_source(quorv::SourceAddress(peer ? peer : ""));
  // No seat means the census refused this source, and the connection is closed before anything is
  // read.
  if (!seat) {
    stream->Disconnect(0);
    return true;
  }
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[RC][acceptor] accept new TCP p2p connection %s", peer ? peer : "");
  // Plugin streams write many small messages (the file plugin's upload
  // acknowledgements): held back by Nagle they crawl.
  int on = 1;
  setsockopt(stream->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  CHttpDecideTcpClientType *decider = StreamDecorator<CHttpDecideTcpClientType>(
      static_cast<IBaseStream *>(stream.get()), m_endpoint, std::string(peer ? peer : ""));
  // SetSeat must see the seat before it is moved into the stream, because seat is empty after the
  // move; from then on the stream owns it.
  if (decider) decider->SetSeat(seat.get());
  Seat(*stream, std::move(seat));
  return CSockAcceptor::OnAccept(stream);
}

void CRemtCtrlClient::UDPAcceptor::OnAccept(CRefObj<CUDPLibStream> stream) {
  if (!stream) return;
  if (!m_endpoint->IsStarted()) {
    stream->Disconnect(0);
    return;
  }
  const char *peer = stream->GetPeerName();
  const char *local = stream->GetStreamName();
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[RC][UdpAcceptor] new connection %s->%s", peer ? peer : "",
                              local ? local : "");
  // The no-ack writer is added to the stream's properties and handed to the UDP client-type
  // decider as its IWriteNoAck.
  CRefObj<NoAckImpl> no_ack(new NoAckImpl(stream.get()));
  stream->AddProperty(no_ack.get());
  StreamDecorator<CHttpDecideUdpClientType>(static_cast<IBaseStream *>(stream.get()), m_endpoint,
                                            static_cast<IWriteNoAck *>(no_ack.get()));
  CUDPLibWrapper::OnAccept(stream);
}

// Forwards to WriteNoAck and ignores the third argument; it returns -1 when there is no stream.
int CRemtCtrlClient::NoAckImpl::Write(IBuffer *buffer, unsigned long length, unsigned long) {
  return m_stream ? m_stream->WriteNoAck(buffer, length) : -1;
}

// ------------------------------------------------------------ registration

CRemtCtrlClient::RemoteCtrlHook::RemoteCtrlHook(CRemtCtrlClient *endpoint, uint64_t generation, std::string account,
                                                std::string password, std::string fast_code,
                                                std::string fast_code_password)
    : m_endpoint(endpoint),
      m_generation(generation),
      m_account(std::move(account)),
      m_password(std::move(password)),
      m_fastCode(std::move(fast_code)),
      m_fastCodePassword(std::move(fast_code_password)) {}

// Decorates the registration stream with the handler and tries to install it; LogonProcFor reads
// handler, installed and replaced after Connect returns.
void CRemtCtrlClient::RemoteCtrlHook::OnInitialize(IBaseStream *stream) {
  CConnectManager *manager = m_endpoint->Manager();
  handler = CRemtCtrlHandler::Decorate(stream, m_endpoint, manager ? manager->LocalAddress() : 0, m_account, m_password,
                                       m_fastCode, m_fastCodePassword);
  if (handler) installed = m_endpoint->Install(m_generation, handler.get(), &replaced);
}

// Refuses the handler of an attempt that a Logout or a newer Logon has overtaken. The handler it
// replaces goes out through replaced, so the caller retires it without holding the logon lock.
bool CRemtCtrlClient::Install(uint64_t generation, CRemtCtrlHandler *handler, CRefObj<CRemtCtrlHandler> *replaced) {
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  if (!m_started.load() || generation != m_generation) return false;
  *replaced = std::move(m_handler);
  m_handler = handler;
  return true;
}

// Disconnects the tunnels first, then the registration stream itself; a null handler does nothing.
void CRemtCtrlClient::Retire(const CRefObj<CRemtCtrlHandler> &handler) {
  if (!handler) return;
  handler->DisconnectAllStream();
  handler->Stream().Disconnect(0);
}

// ---------------------------------------------------------------- the endpoint

CRemtCtrlClient::CRemtCtrlClient(CConnectManager *manager)
    : m_manager(manager),
      m_sessions(std::make_shared<CControllerSessions>()),
      m_acceptTimer(manager ? &manager->FirstReactor() : nullptr),
      m_udpListener(&m_udpAcceptor),
      m_reactor(manager ? &manager->FirstReactor() : nullptr),
      m_tcpAcceptor(new TCPAcceptor(this)) {}

// Tears down in order: disable posted attempts, log out and close the listeners, then cancel the
// remaining accept deadlines.
CRemtCtrlClient::~CRemtCtrlClient() {
  {
    // Posted attempts that have not run yet do nothing; one that runs now
    // finishes first.
    std::lock_guard<std::mutex> hold(m_life->lock);
    m_life->alive = false;
  }
  Stop();
  std::map<CAcceptDeadline *, CRefObj<CAcceptDeadline>> live;
  {
    std::lock_guard<std::mutex> hold(m_deadlineLock);
    // Swapped out so that each Cancel runs without m_deadlineLock held.
    live.swap(m_deadlines);
  }
  for (auto &entry : live) entry.second->Cancel();
}

void CRemtCtrlClient::SetParams(const quorv::EndpointParams &params) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_params = params;
}

quorv::EndpointParams CRemtCtrlClient::Params() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_params;
}

// Starts the endpoint once per on-line period, and a second call while started returns true at
// once. Each start bumps the generation, so attempts posted in an earlier period find it stale.
// The UDP listener starts on every start; the TCP one starts only if it is not already listening,
// and its address is then recorded for GetTcpPort.
bool CRemtCtrlClient::Logon() {
  const quorv::EndpointParams params = Params();
  uint64_t generation;
  {
    std::lock_guard<std::recursive_mutex> hold(m_logonLock);
    if (m_started.load()) return true;
    m_started.store(true);
    generation = ++m_generation;
  }
  {
    // Not under the logon lock: the UDP stack's thread takes its socket's
    // lock and then, for a multi-channel hello, the logon lock.
    std::lock_guard<std::mutex> listen(m_listenLock);
    if (!m_udpAcceptor.StartListen(params.udp_listen.c_str(), nullptr, true)) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[RC] start udp listen failed");
      return false;
    }
    if (!m_tcpAcceptor->IsListening()) {
      if (!m_tcpAcceptor->StartListen(params.tcp_listen_ip.c_str(), params.tcp_port,
                                      m_manager ? &m_manager->FirstReactor() : nullptr)) {
        flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[RC] start tcp listen failed");
        return false;
      }
      std::lock_guard<std::mutex> address(m_addressLock);
      m_tcpAddress = m_tcpAcceptor->GetAddress();
    }
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RC] start listen OK,tcp:%s,udp:%u", m_tcpAcceptor->GetAddress(),
                                static_cast<unsigned>(m_udpAcceptor.GetUdpPort()));
  }
  if (!m_manager) return false;
  std::shared_ptr<Life> life = m_life;
  // The attempt runs on the second reactor right away. life, captured by value, lets the
  // destructor disable it, and the return value only tells whether the attempt was posted.
  return m_manager->SecondReactor().SetTimer(ITaskBind([this, life, generation] {
                                               std::lock_guard<std::mutex> alive(life->lock);
                                               if (life->alive) LogonProcFor(generation);
                                             }),
                                             0, true);
}

// Runs an attempt for the current generation without Logon's start-up steps; LogonProcFor still
// refuses when the endpoint is not started.
bool CRemtCtrlClient::LogonProc() {
  uint64_t generation;
  {
    std::lock_guard<std::recursive_mutex> hold(m_logonLock);
    generation = m_generation;
  }
  return LogonProcFor(generation);
}

bool CRemtCtrlClient::LogonProcFor(uint64_t generation) {
  {
    std::lock_guard<std::recursive_mutex> hold(m_logonLock);
    // A Logout, or a Logout and a newer Logon, came before this attempt ran:
    // the newer one registers, or none.
    if (!m_started.load() || generation != m_generation) return false;
    // Open, or still opening: one registration per on-line period.
    if (m_handler && !m_handler->Ended()) {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[RC] already logged");
      return true;
    }
  }
  if (!Config()) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[RC] m_pConfigInfo == 0");
    return false;
  }
  if (!m_manager) return false;
  // Credentials are read afresh from the manager for each attempt; if all four are empty, there is
  // nothing to register with.
  std::string account = m_manager->auth_user();
  std::string password = m_manager->auth_password();
  std::string fast_code = m_manager->fastcode();
  std::string fast_code_password = m_manager->fastcode_pwd();
  if (account.empty() && password.empty() && fast_code.empty() && fast_code_password.empty()) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[RC] neither an account nor a fast code is stored");
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[RC] the host was not registered");
    return false;
  }
  RemoteCtrlHook hook(this, generation, std::move(account), std::move(password), std::move(fast_code),
                      std::move(fast_code_password));
  const bool connected = m_manager->Connect(nullptr, &hook);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RC] attempted to register client to server");
  // installed is false when Install refused this attempt as stale, so a stream it opened is closed
  // below.
  bool stale = !hook.installed;
  {
    std::lock_guard<std::recursive_mutex> hold(m_logonLock);
    // Only when this attempt's handler is still the current one: a handler that never connected is
    // removed, so it does not make the next attempt stop at the already-logged check.
    if (hook.installed && m_handler.get() == hook.handler.get()) {
      if (!connected) {
        m_handler = nullptr;  // never opened: it would count as opening
      } else if (!m_started.load() || generation != m_generation) {
        stale = true;  // a Logout came while the stream was being made
      }
    }
  }
  // A handler this attempt replaced was left over from an attempt whose
  // stream had ended: its tunnels go with it.
  Retire(hook.replaced);
  // A stale attempt that did connect closes its own stream, since its handler was never installed
  // or is out of date.
  if (stale && connected && hook.handler) hook.handler->Stream().Disconnect(0);
  return connected;
}

bool CRemtCtrlClient::Logout() {
  // Checked here without the lock; LogoutProc checks again under the logon lock, so two racing
  // calls retire the handler only once.
  if (!m_started.load()) return false;
  return LogoutProc();
}

bool CRemtCtrlClient::LogoutProc() {
  CRefObj<CRemtCtrlHandler> handler;
  {
    std::lock_guard<std::recursive_mutex> hold(m_logonLock);
    if (!m_started.load()) return false;
    m_started.store(false);
    handler = std::move(m_handler);
  }
  // Outside the lock: a tunnel's disconnect comes back to the endpoint.
  Retire(handler);
  return true;
}

bool CRemtCtrlClient::Stop() {
  // Logs out first, so no registration outlives the listeners.
  LogoutProc();
  std::unique_ptr<TCPAcceptor> retired;
  {
    std::lock_guard<std::mutex> listen(m_listenLock);
    m_udpAcceptor.Stop();
    if (m_tcpAcceptor->IsListening()) {
      m_tcpAcceptor->Stop();
      // A listening TCP acceptor is swapped for a fresh one, so a later Logon listens anew and the
      // old acceptor can be deleted on its reactor.
      retired = std::move(m_tcpAcceptor);
      m_tcpAcceptor.reset(new TCPAcceptor(this));
    }
    std::lock_guard<std::mutex> address(m_addressLock);
    // GetTcpPort falls back to this address, so with no listener set it gives 0 until Logon
    // records a new address.
    m_tcpAddress.clear();
  }
  if (retired) {
    // Its accept task, woken by the close, may still be queued on the
    // reactor: delete it there, after the task ran (or with the reactor's
    // queue when the reactor stops first).
    CReactor *reactor = m_manager ? &m_manager->FirstReactor() : nullptr;
    // The timer task's copy of hold keeps the acceptor alive for kRetiredListenerMs; with no
    // running reactor, retired deletes it on return.
    if (reactor && reactor->IsRunning()) {
      std::shared_ptr<TCPAcceptor> hold(retired.release());
      reactor->SetTimer(ITaskBind([hold] {}), kRetiredListenerMs, true);
    }
  }
  return true;
}

std::string CRemtCtrlClient::TcpAddress() const {
  std::lock_guard<std::mutex> address(m_addressLock);
  return m_tcpAddress;
}

// This endpoint gives no P2P address through this call: it always returns false and leaves the
// output untouched.
bool CRemtCtrlClient::GetP2PAddress(unsigned int, const std::map<std::string, std::string> &, const std::string &,
                                    std::string &) {
  return false;
}

// Opens a TLS tunnel to server, honouring the proxy settings. The stack is the TCP stream, the
// proxy layer, TLS checked against the server's host name, a preamble carrying the query,
// keep-alive on the second reactor, and a multiplex acceptor named after the controller. The
// handler keeps the keep-alive layer as one of its streams and drops it again if the connect
// fails.
bool CRemtCtrlClient::OpenForwardTunnel(CRemtCtrlHandler *handler, const std::string &server, const std::string &query,
                                        const std::string &controller) {
  if (!m_manager) return false;
  const quorv::EndpointParams params = Params();
  CRefObj<CSockStream> tcp(new CSockStream(IBaseStream::connecting));
  std::string proxy_address;
  IBaseStream *top = ApplyProxySettings(tcp.get(), server, &proxy_address);
  // Forward tunnels are always TLS; the certificate must name the server.
  CSSLStream *tls = StreamDecorator<CSSLStream>(top);
  std::string host, port;
  Separater(server, host, port, ':');
  tls->SetHostName(host);
  CPreConnectProxySvrHandler *preamble = CPreConnectProxySvrHandler::Decorate(
      static_cast<IBaseStream *>(tls), query.c_str(), server.c_str(), kForwardTunnelVersion);
  CPassiveKeepAliveHandler *keep_alive =
      StreamDecorator<CPassiveKeepAliveHandler>(static_cast<IBaseStream *>(preamble));
  keep_alive->SetTimer(&m_manager->SecondReactor(), params.tunnel_keepalive_ms, nullptr);
  CMultiplexAcceptor *acceptor = StreamDecorator<CMultiplexAcceptor>(static_cast<IBaseStream *>(keep_alive));
  acceptor->SetName(controller);
  acceptor->SetEndpoint(this);
  if (handler) handler->AddStream(keep_alive);
  if (proxy_address.empty()) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RemoteControl] attempted to connect %s,no proxy", server.c_str());
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[RemoteControl] attempted to connect %s with proxy %s", server.c_str(),
                                proxy_address.c_str());
  }
  // When a proxy address is set, the TCP connection goes there, while the preamble still names
  // server.
  const std::string destination = proxy_address.empty() ? server : proxy_address;
  if (CSockConnector::Connect(tcp, destination.c_str(), &m_manager->FirstReactor(), params.tunnel_connect_ms,
                              kInfiniteMs, kInfiniteMs)) {
    return true;
  }
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[RemoteControl] connect forward server %s failed", destination.c_str());
  // Without a handler, the chain is disconnected directly.
  if (handler) handler->EraseStream(keep_alive);
  else keep_alive->Disconnect(0);
  return false;
}

void CRemtCtrlClient::SetAcceptDeadline(ITimer *timer, unsigned long ms) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_acceptTimer = timer;
  m_acceptDeadlineMs = ms;
}

void CRemtCtrlClient::SetUdpListener(CUDPLibWrapper *listener) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_udpListener = listener;
}

CUDPLibWrapper *CRemtCtrlClient::UdpListener() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_udpListener;
}

ITimer *CRemtCtrlClient::AcceptTimer() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_acceptTimer;
}

unsigned long CRemtCtrlClient::AcceptDeadlineMs() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_acceptDeadlineMs;
}

void CRemtCtrlClient::SetPageIdle(unsigned long ms) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_pageIdleMs = ms;
}

unsigned long CRemtCtrlClient::PageIdleMs() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_pageIdleMs;
}

void CRemtCtrlClient::KeepDeadline(CAcceptDeadline *deadline) {
  std::lock_guard<std::mutex> hold(m_deadlineLock);
  // The map's reference keeps the deadline alive until ForgetDeadline or the destructor; keeping
  // the same deadline twice replaces its entry.
  m_deadlines[deadline] = CRefObj<CAcceptDeadline>(deadline);
}

void CRemtCtrlClient::ForgetDeadline(CAcceptDeadline *deadline) {
  // Declared before the guard, so the last reference is dropped after the lock is released.
  CRefObj<CAcceptDeadline> gone;
  std::lock_guard<std::mutex> hold(m_deadlineLock);
  auto it = m_deadlines.find(deadline);
  if (it == m_deadlines.end()) return;
  gone = std::move(it->second);
  m_deadlines.erase(it);
}

CRefObj<CRemtCtrlHandler> CRemtCtrlClient::RegistrationHandler() {
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  return m_handler;
}

void CRemtCtrlClient::SetRegistrationHandler(CRemtCtrlHandler *handler) {
  // Declared before the guard, so the replaced handler is released outside the logon lock; it is
  // not retired here.
  CRefObj<CRemtCtrlHandler> previous;
  std::lock_guard<std::recursive_mutex> hold(m_logonLock);
  previous = std::move(m_handler);
  m_handler = handler;
}

void CRemtCtrlClient::SetConfig(IConfigManagerRaw *store) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_config = store;
}

CRefObj<IConfigManagerRaw> CRemtCtrlClient::Config() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_config.lock();
}

void CRemtCtrlClient::SetPluginManager(const CRefObj<IPluginManagerRaw> &manager) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_pluginManager = manager;
}

CRefObj<IPluginManagerRaw> CRemtCtrlClient::PluginManager() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_pluginManager;
}

std::shared_ptr<CControllerSessions> CRemtCtrlClient::Sessions() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_sessions;
}

void CRemtCtrlClient::SetSessions(std::shared_ptr<CControllerSessions> sessions) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_sessions = std::move(sessions);
}

// Decides whether a controller address may connect, reading [Security] afresh on each call. No
// store, an Enable that is empty or 0, or a Switch that is empty or anything other than 0 or 1 all
// allow the address.
bool CRemtCtrlClient::CheckControlClientIP(const char *address) {
  CRefObj<IConfigManagerRaw> store = Config();
  if (!store) return true;
  // Read afresh on every call: the user may change the lists at any time.
  const std::string enable = SecurityValue(store, "Enable");
  if (enable.empty() || std::atoi(enable.c_str()) == 0) return true;
  const std::string mode = SecurityValue(store, "Switch");
  if (mode.empty()) return true;
  // atoi reads text that is not a number as 0, so such a Switch selects the whitelist.
  switch (std::atoi(mode.c_str())) {
    case 1: {
      const std::string list = SecurityValue(store, "Blacklist");
      // Blacklist mode allows addresses that are not on the list, but an empty list allows none.
      return !list.empty() && !CFuzzyIPList(list.c_str()).In(address);
    }
    case 0: {
      const std::string list = SecurityValue(store, "Whitelist");
      // Whitelist mode allows only listed addresses, and an empty list allows none.
      return !list.empty() && CFuzzyIPList(list.c_str()).In(address);
    }
    default:
      return true;
  }
}
