// The endpoint's P2P logons that answer address queries: which logon a query
// gets (reliable UDP first, TCP or TLS as the fallback), the two maps that
// keep each logon until its connection ends, and how many run: capped, a few
// per source network, part of them kept for known addresses.
#include "remote/endpoint/remt_ctrl_client.h"

#include <arpa/inet.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "core/base/deadline.h"
#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/buffer/mem_alloctor.h"
#include "core/message/keep_alive_handler.h"
#include "core/proxy/proxy_info.h"
#include "core/socket/source_network.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/stream_decorator.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/p2p_logon_listener.h"
#include "remote/p2p/p2p_accepter_handler.h"
#include "remote/p2p/p2p_acceptor_tcp.h"
#include "remote/p2p/p2p_main_svr_client.h"
#include "remote/udp/udp_address.h"
#include "remote/udp/udp_lib_stream.h"
#include "remote/udp/udp_lib_wrapper.h"
#include "session/logon/connect_manager.h"

namespace {

// Mode bits of a query and a logon.
constexpr unsigned int kModeUdp = 1;
constexpr unsigned int kModeHttp = 2;
// Combined, these give the modes the logons below are started with: 1 is UDP alone, 3 UDP with
// HTTP, 7 UDP with HTTP and TLS, 2 HTTP over TCP, and 6 HTTP over TCP with TLS.
constexpr unsigned int kModeTls = 4;

}  // namespace

void CRemtCtrlClient::SetTcpListener(CSockAcceptor *listener) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_tcpListener = listener;
}

unsigned short CRemtCtrlClient::GetTcpPort() const {
  std::string address;
  {
    std::lock_guard<std::mutex> hold(m_partsLock);
    if (m_tcpListener && m_tcpListener->GetAddress()) address = m_tcpListener->GetAddress();
  }
  // With no listener, or one that has no address yet, the address Logon recorded is parsed
  // instead; before Logon or after Stop that is empty, and the port reads as 0.
  if (address.empty()) address = TcpAddress();
  const size_t colon = address.find(':');
  if (colon == std::string::npos) return 0;
  const std::string port = address.substr(colon + 1, address.find(':', colon + 1) - colon - 1);
  return static_cast<unsigned short>(std::atoi(port.c_str()));
}

void CRemtCtrlClient::SetReactor(CReactor *reactor) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_reactor = reactor;
}

CReactor *CRemtCtrlClient::Reactor() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_reactor;
}

void CRemtCtrlClient::SetP2PLogonSettings(const quorv::P2PLogonSettings &settings) {
  std::lock_guard<std::mutex> hold(m_partsLock);
  m_p2pSettings = settings;
}

quorv::P2PLogonSettings CRemtCtrlClient::P2PSettings() const {
  std::lock_guard<std::mutex> hold(m_partsLock);
  return m_p2pSettings;
}

size_t CRemtCtrlClient::TcpP2PLogonCount() {
  std::lock_guard<std::mutex> hold(m_p2pLock);
  return m_tcpP2PLogons.size();
}

size_t CRemtCtrlClient::UdpP2PLogonCount() {
  std::lock_guard<std::mutex> hold(m_p2pLock);
  return m_udpP2PLogons.size();
}

void CRemtCtrlClient::EraseP2PLogons(IBaseStream *query) {
  // Released outside the lock: the last reference to a logon's stream ends
  // its chain, whose listener closes the query stream.
  TcpP2PLogon tcp;
  UdpP2PLogon udp;
  // The guard is declared after tcp and udp, so it unlocks before they are destroyed and their
  // streams released.
  std::lock_guard<std::mutex> hold(m_p2pLock);
  auto t = m_tcpP2PLogons.find(query);
  if (t != m_tcpP2PLogons.end()) {
    tcp = std::move(t->second);
    m_tcpP2PLogons.erase(t);
  }
  auto u = m_udpP2PLogons.find(query);
  if (u != m_udpP2PLogons.end()) {
    udp = std::move(u->second);
    m_udpP2PLogons.erase(u);
  }
  // Once neither map holds the query, its admission place is freed too, which lets a new query
  // from the same source in.
  ReleaseP2PLogonLocked(query);
}

// Callers hold m_p2pLock. The place AdmitP2PLogon gave stays while either map still keeps a logon
// for the query, so a failed retry cannot free the place of a logon that is still running.
void CRemtCtrlClient::ReleaseP2PLogonLocked(IBaseStream *query) {
  if (m_tcpP2PLogons.count(query) == 0 && m_udpP2PLogons.count(query) == 0) m_p2pHolders.erase(query);
}

// Decides whether a query may start a P2P logon and, if it may, records its place in m_p2pHolders
// with its source address and network; ReleaseP2PLogonLocked gives the place back.
bool CRemtCtrlClient::AdmitP2PLogon(IBaseStream *query) {
  const size_t max_logons = P2PSettings().max_logons;
  const char *peer = query ? query->GetPeerName() : nullptr;
  // A query with no stream or no peer name is counted under the empty address, so all such queries
  // share one source.
  const std::string address = quorv::SourceAddress(peer ? peer : "");
  P2PLogonHolder holder;
  holder.address = address;
  holder.network = quorv::SourceNetwork(address);
  // Asked before the lock: the sessions take their own.
  std::shared_ptr<CControllerSessions> sessions = Sessions();
  holder.known = sessions && sessions->KnownSource(address.c_str());

  std::lock_guard<std::mutex> hold(m_p2pLock);
  // A query that already holds a place (a second request on its connection)
  // takes no other.
  if (m_p2pHolders.count(query) != 0) return true;
  size_t of_network = 0;  // the network's logons of sources not known
  size_t of_source = 0;
  size_t unknown = 0;
  // One pass counts the places held by unknown sources of this network, the places of this exact
  // address (known or not) and all places of unknown sources.
  for (const auto &entry : m_p2pHolders) {
    if (!entry.second.known && entry.second.network == holder.network) ++of_network;
    if (entry.second.address == holder.address) ++of_source;
    if (!entry.second.known) ++unknown;
  }
  // Every unauthenticated query holds a server connection while the server
  // keeps it: only so many at once, a few of them per network, and the part
  // kept for known sources left to them. A known source is bound on its own,
  // so that other addresses of its network cannot use up its room, nor it
  // theirs.
  const size_t kept = max_logons / quorv::kKnownSeatsShareDivisor;
  // The total cap comes first: a max_logons of 0 refuses every query that does not already hold a
  // place.
  if (m_p2pHolders.size() >= max_logons) {
    CLogRateLimit::network().write("", "p2p logons full", LOG_LEVEL_WARNING,
                                   "[RC] %u p2p logons running, address query refused",
                                   static_cast<unsigned>(m_p2pHolders.size()));
    return false;
  }
  // A known source is bounded by the places of its own address, and an unknown one by the unknown
  // places of its network.
  const size_t held = holder.known ? of_source : of_network;
  if (held >= (holder.known ? quorv::kP2PLogonsPerKnownSource : quorv::kP2PLogonsPerNetwork)) {
    CLogRateLimit::network().write("", "p2p logons of a network", LOG_LEVEL_WARNING,
                                   "[RC] %s holds %u p2p logons, address query refused",
                                   holder.known ? holder.address.c_str() : holder.network.c_str(),
                                   static_cast<unsigned>(held));
    return false;
  }
  // Unknown sources may fill only max_logons minus kept. With max_logons 40 and a divisor of 4,
  // kept is 10, so the 31st unknown query is refused while known sources can still take the last
  // 10 places.
  if (!holder.known && unknown >= max_logons - kept) {
    CLogRateLimit::network().write("", "p2p logons of unknown sources", LOG_LEVEL_WARNING,
                                   "[RC] %u p2p logons of unknown sources running, address query refused",
                                   static_cast<unsigned>(unknown));
    return false;
  }
  m_p2pHolders.emplace(query, std::move(holder));
  return true;
}

// exchange(true) makes the refusal one-shot: if the flag was already set, nothing is written. A
// null flag writes every time, and the write waits with no time limit.
void CRemtCtrlClient::RefuseQuery(IBaseStream *query, const std::shared_ptr<std::atomic<bool>> &answered) {
  if (!query || (answered && answered->exchange(true))) return;
  const std::string reply = CP2PEventListener::kRefusal;
  CRefObj<IBuffer> buffer = cpy2buf(reply.data(), reply.size());
  if (buffer) query->Write(buffer.get(), buffer->GetSize(), kInfiniteMs);
}

// Answers an address query by starting a P2P logon. A set access_address_hook takes the whole
// query and skips admission. Otherwise the query must win a place first. A refused or unstarted
// query gets the refusal reply, and a failed start gives its place back unless an older logon of
// the same query still holds it.
bool CRemtCtrlClient::GetAccessAddress2(unsigned int mode, const std::map<std::string, std::string> &servers,
                                        const std::string &sid, CRefObj<IBaseStream> query) {
  if (access_address_hook) return access_address_hook(mode, servers, sid, query);
  // The same flag goes to the logon's listener and to RefuseQuery.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const quorv::P2PLogonSettings settings = P2PSettings();
  if (!AdmitP2PLogon(query.get())) {
    RefuseQuery(query.get(), answered);
    return false;
  }
  const bool started = StartP2PLogon(mode, servers, sid, query, answered, settings);
  if (!started) {
    RefuseQuery(query.get(), answered);
    std::lock_guard<std::mutex> hold(m_p2pLock);
    ReleaseP2PLogonLocked(query.get());
  }
  return started;
}

bool CRemtCtrlClient::StartP2PLogon(unsigned int mode, const std::map<std::string, std::string> &servers,
                                    const std::string &sid, const CRefObj<IBaseStream> &query,
                                    const std::shared_ptr<std::atomic<bool>> &answered,
                                    const quorv::P2PLogonSettings &settings) {
  // A mode with neither UDP nor HTTP set is widened to all three bits, so 0 or 4 becomes 7.
  if (!(mode & (kModeUdp | kModeHttp))) mode |= kModeUdp | kModeHttp | kModeTls;
  const PROXY_INFO proxy = settings.proxy_info ? settings.proxy_info() : GetProxyInfo();
  CConnectManager *manager = Manager();
  const std::string p2p_type = manager ? manager->common_field_impl("p2p_type") : std::string();
  // A proxy, or p2p_type "2", rules out UDP: the mode keeps its TLS bit and gets HTTP alone.
  // p2p_type "1" keeps UDP alone, so 7 becomes 5 and the UDP attempt runs in mode 1, yet its
  // failure still falls back to TCP below.
  const bool tcp_only = proxy.is_proxy() || p2p_type == "2";
  if (tcp_only) {
    mode = (mode & ~(kModeUdp | kModeHttp)) | kModeHttp;
  } else if (p2p_type == "1") {
    mode = (mode & ~(kModeUdp | kModeHttp)) | kModeUdp;
  }

  std::string udp, http, https;
  // With p2p_test set to "1", the servers come from the manager's fields and the servers map is
  // ignored. Otherwise a missing key gives an empty server, which the start functions refuse.
  if (manager && manager->common_field_impl("p2p_test") == "1") {
    udp = manager->common_field_impl("p2p_server_udp");
    http = manager->common_field_impl("p2p_server_http");
    https = manager->common_field_impl("p2p_server_https");
  } else {
    auto value = [&servers](const char *key) {
      auto found = servers.find(key);
      return found == servers.end() ? std::string() : found->second;
    };
    udp = value("udp");
    http = value("http");
    https = value("https");
  }

  if (!tcp_only) {
    bool started;
    // The UDP logon's mode chooses the TCP server it pairs with: 7 uses the HTTPS server, while 3
    // and 1 use the HTTP one.
    if (mode & kModeHttp) {
      started = (mode & kModeTls) ? StartUdpLogon(udp, https, sid, 7, query, answered)
                                  : StartUdpLogon(udp, http, sid, 3, query, answered);
    } else {
      started = StartUdpLogon(udp, http, sid, 1, query, answered);
    }
    if (started) return true;
  }
  // Reached when UDP is ruled out or fails to start: with TLS set, mode 6 uses the HTTPS server,
  // otherwise mode 2 uses the HTTP one.
  return (mode & kModeTls) ? StartTcpLogon(https, sid, 6, query, answered) : StartTcpLogon(http, sid, 2, query, answered);
}

// Starts a UDP logon directly: no admission place is taken and no answered flag is shared.
bool CRemtCtrlClient::login_p2p_server_udp(const std::string &udp_server, const std::string &http_server,
                                           const std::string &sid, int mode, CRefObj<IBaseStream> query) {
  return StartUdpLogon(udp_server, http_server, sid, mode, std::move(query), nullptr);
}

// The TCP counterpart, likewise with no admission and no answered flag.
bool CRemtCtrlClient::login_p2p_server_https(const std::string &server, const std::string &sid, int mode,
                                             CRefObj<IBaseStream> query) {
  return StartTcpLogon(server, sid, mode, std::move(query), nullptr);
}

// Builds the UDP logon's chain, keeps it in m_udpP2PLogons under the query and connects it. It
// returns false, leaving no entry of its own, when a server or the sid is empty, a part is missing
// or the connect fails.
bool CRemtCtrlClient::StartUdpLogon(const std::string &udp_server, const std::string &http_server,
                                    const std::string &sid, int mode, CRefObj<IBaseStream> query,
                                    std::shared_ptr<std::atomic<bool>> answered) {
  if (udp_server.empty()) {
    CLogRateLimit::network().write("", "p2p server empty", LOG_LEVEL_ERROR, "[RC] p2p server is empty");
    return false;
  }
  if (sid.empty()) {
    CLogRateLimit::network().write("", "p2p sid empty", LOG_LEVEL_ERROR, "[RC] p2p sid is empty");
    return false;
  }
  CUDPLibWrapper *udp = UdpListener();
  CReactor *reactor = Reactor();
  if (!udp || !reactor) {
    CLogRateLimit::network().write("", "p2p no udp listener", LOG_LEVEL_ERROR,
                                   "[RC] no udp listener for the p2p logon");
    return false;
  }
  const quorv::P2PLogonSettings settings = P2PSettings();
  // Modes 7 and 6 set TLS, while 1 and 3 do not; mode 0, which only the direct entry points can
  // pass, also means TLS.
  const bool tls = mode == 0 || (mode & kModeTls);
  CUDPLibStream::StreamType type;
  type.type = IBaseStream::connecting;
  CRefObj<CUDPLibStream> stream(new CUDPLibStream(type));
  CRefObj<P2PAcceptor_TCP> acceptor(new P2PAcceptor_TCP(tls));
  acceptor->Initialize(this, reactor);
  acceptor->SetConnectTimeout(settings.connect_ms);
  acceptor->SetKeepAlive(settings.tcp_keep_alive_outer_ms, settings.tcp_keep_alive_inner_ms);
  // The keep-alive ends a logon the server stopped answering; the client
  // stays its handler.
  CPassiveKeepAliveHandler *keep_alive =
      StreamDecorator<CPassiveKeepAliveHandler>(static_cast<IBaseStream *>(stream.get()));
  keep_alive->SetTimer(reactor, settings.udp_keep_alive_ms, nullptr);
  // The handler decorates the keep-alive layer, so the stack is stream, then keep-alive, then
  // handler; a null handler ends the attempt before anything is stored.
  P2PAccepterHandler *handler = P2PAccepterHandler::Decorate(keep_alive, *udp, GetTcpPort(), udp_server, sid);
  if (!handler) return false;
  handler->AcceptorTCPHandler(acceptor.get());
  handler->SetLocalAddressSource(settings.local_target, m_manager ? m_manager->LocalAddress() : 0);
  // The endpoint outlives its P2P logons (see the class comment).
  handler->SetP2PRequestSink(
      [this](const std::string &public_ip, const std::string &local_ip) { NoteP2PRequest(public_ip, local_ip); });
  CRefObj<CP2PStreamListener> listener(new CP2PStreamListener(this, query, udp_server, http_server, sid, mode,
                                                              IP2PEventListener::kOverUdp, std::move(answered)));
  handler->SetEventListener(listener.get());
  {
    std::lock_guard<std::mutex> hold(m_p2pLock);
    // emplace keeps any entry an earlier call left for the same query, which is why the failure
    // path compares streams before erasing.
    m_udpP2PLogons.emplace(query.get(), UdpP2PLogon{query, CRefObj<IBaseStream>(stream.get())});
  }
  CLogRateLimit::network().write("", "p2p connect udp", LOG_LEVEL_INFO, "[RC] connect p2p server @ %s",
                                 udp_server.c_str());
  if (udp->Connect(stream, udp_server.c_str(), 0, nullptr, settings.connect_ms)) return true;
  // Nothing runs: forget this logon (not one an earlier call left) and let
  // the caller fall back.
  UdpP2PLogon gone;
  {
    std::lock_guard<std::mutex> hold(m_p2pLock);
    auto found = m_udpP2PLogons.find(query.get());
    if (found != m_udpP2PLogons.end() && found->second.stream.get() == stream.get()) {
      gone = std::move(found->second);
      m_udpP2PLogons.erase(found);
    }
  }
  return false;
}

// Works like StartUdpLogon but over TCP: the acceptor's Logon receives the server, sid, listener,
// local address and port through the hook, and the acceptor is kept in m_tcpP2PLogons.
bool CRemtCtrlClient::StartTcpLogon(const std::string &server, const std::string &sid, int mode,
                                    CRefObj<IBaseStream> query, std::shared_ptr<std::atomic<bool>> answered) {
  if (server.empty()) {
    CLogRateLimit::network().write("", "p2p server empty", LOG_LEVEL_ERROR, "[RC] p2p server is empty");
    return false;
  }
  if (sid.empty()) {
    CLogRateLimit::network().write("", "p2p sid empty", LOG_LEVEL_ERROR, "[RC] p2p sid is empty");
    return false;
  }
  CReactor *reactor = Reactor();
  if (!reactor) return false;
  const quorv::P2PLogonSettings settings = P2PSettings();
  const bool tls = mode == 0 || (mode & kModeTls);
  CRefObj<P2PAcceptor_TCP> acceptor(new P2PAcceptor_TCP(tls));
  acceptor->Initialize(this, reactor);
  acceptor->SetConnectTimeout(settings.connect_ms);
  acceptor->SetKeepAlive(settings.tcp_keep_alive_outer_ms, settings.tcp_keep_alive_inner_ms);

  P2PMainSvrClient::HOOK hook;
  hook.acceptor = acceptor;
  hook.reactor = reactor;
  hook.listener = new CP2PStreamListener(this, query, std::string(), server, sid, mode, IP2PEventListener::kOverTcp,
                                         std::move(answered));
  hook.sid = sid;
  hook.server = server;
  // Without a manager, the local address passed is 0.
  hook.local_address = quorv::udp::IpText(m_manager ? m_manager->LocalAddress() : 0);
  hook.tcp_port = GetTcpPort();
  hook.local_target = settings.local_target;
  {
    std::lock_guard<std::mutex> hold(m_p2pLock);
    // Stored before Logon runs; emplace leaves any older entry for the same query in place, which
    // is why the failure path compares acceptors.
    m_tcpP2PLogons.emplace(query.get(), TcpP2PLogon{query, acceptor});
  }
  CLogRateLimit::network().write("", "p2p connect tcp", LOG_LEVEL_INFO, "[RC] connect fwd server @ %s",
                                 server.c_str());
  if (acceptor->Logon(nullptr, server.c_str(), &hook)) return true;
  // Nothing runs for this query any more: forget it, but not a logon an
  // earlier call left in the map.
  TcpP2PLogon gone;
  {
    std::lock_guard<std::mutex> hold(m_p2pLock);
    auto found = m_tcpP2PLogons.find(query.get());
    if (found != m_tcpP2PLogons.end() && found->second.acceptor.get() == acceptor.get()) {
      gone = std::move(found->second);
      m_tcpP2PLogons.erase(found);
    }
  }
  return false;
}
