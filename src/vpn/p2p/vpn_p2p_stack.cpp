/*
 * Runs the host's reliable-UDP endpoint for the P2P acceptor. It logs in to the rendezvous server
 * to learn the host's public address, then answers the callbacks queued by SetEventCallback. It
 * dials members, sends them the registration key, and checks keys that other members send through
 * the acceptor and the router handler. Authenticated links go into m_outgoing or m_incoming and
 * into the group's CP2PManager, and frames arriving on them go to that group's card. Connection
 * state is guarded by m_lock. Send buffers are held in m_sends under m_sendLock until the engine
 * reports on them, and m_earlyConnected covers a connect report that arrives before the connect
 * call returns.
 */
#include "vpn/p2p/vpn_p2p_stack.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/buffer/mem_alloctor.h"
#include "core/codec/url_code.h"
#include "core/socket/local_address.h"
#include "remote/udp/p2p_stune_msg.h"
#include "remote/udp/udp_address.h"
#include "vpn/p2p/base_p2p_acceptor.h"
#include "vpn/router/client_router_handler.h"

namespace {

// Received messages shorter than this head are dropped in OnRecieve; SendMessage makes each
// message this head plus the body.
constexpr uint32_t kHeadSize = sizeof(_VELK_MSG_HEAD);
// Used only when StartListen gets no parameters.
constexpr uint32_t kKeepAliveMs = 10000;

// The peer's dotted address and port, for log lines only.
std::string LinkName(const SOCK_INDEX& link) { return DottedAddress(link.ip) + ":" + std::to_string(link.peer_port); }

}  // namespace

// Takes its own copies of the server and credential, so later changes made through the acceptor do
// not reach this stack.
CVpnP2pStack::CVpnP2pStack(CBaseP2PAcceptor* acceptor, std::string server, std::string credential)
    : m_acceptor(acceptor), m_server(std::move(server)), m_credential(std::move(credential)) {}

// The endpoint is closed first, then every send buffer still awaiting a report from the engine is
// freed.
CVpnP2pStack::~CVpnP2pStack() {
  Close();
  std::lock_guard<std::mutex> g(m_sendLock);
  m_sends.clear();
}

// Dispatches received messages by the head's type word to the four handlers below.
const CVpnP2pStack::MapEntry* CVpnP2pStack::GetSeparationMessageMap(unsigned long& entry_size) const {
  static const MapEntry map[] = {Entry<&CVpnP2pStack::OnLoginResult>(vpn_p2p::kMsgLoginResult),
                                 Entry<&CVpnP2pStack::OnAuthRequest>(vpn_p2p::kMsgAuthRequest),
                                 Entry<&CVpnP2pStack::OnAuthResult>(vpn_p2p::kMsgAuthResult),
                                 Entry<&CVpnP2pStack::OnFrame>(vpn_p2p::kMsgFrame), End()};
  entry_size = sizeof(MapEntry);
  return map;
}

bool CVpnP2pStack::StartListen(const char* text, bool encrypt, const quorv::rudp::UdpStackParams* params) {
  char ip[quorv::udp::kAddressTextMax + 1] = {};
  unsigned port = 0;
  separate_ip_port(text ? text : "0.0.0.0:0", ip, port);
  SetStreamMode(false);
  SetEncryption(encrypt);
  if (params) {
    SetParams(*params);
  } else {
    SetKeepAliveInterval(kKeepAliveMs);
  }
  unsigned short bound = static_cast<unsigned short>(port);
  const bool any = ip[0] == '\0' || std::strcmp(ip, "0.0.0.0") == 0;
  return Open(bound, any ? nullptr : ip) == 0;
}

// The text must contain a colon and give a nonzero port. When address2ip accepts the host as a
// literal it is used as is; otherwise the first IPv4 address returned by getaddrinfo is used.
bool CVpnP2pStack::Resolve(const char* text, std::string& ip, unsigned& port) const {
  if (!text || !std::strchr(text, ':')) return false;
  char host[quorv::udp::kAddressTextMax + 1] = {};
  if (!separate_ip_port(text, host, port) || port == 0) return false;
  if (address2ip(host) != 0) {
    ip = host;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  ip = DottedAddress(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return true;
}

// The wait time is ignored. When the connect report already came (the link is in m_earlyConnected)
// and no login has succeeded, the login is sent here, because OnConnectOK found no server link to
// act on.
bool CVpnP2pStack::ConnectServer(const char* text, int mode, unsigned /*ms*/) {
  std::string ip;
  unsigned port = 0;
  if (!Resolve(text, ip, port)) return false;
  SOCK_INDEX link;
  if (SendConnectMsg(port, ip.c_str(), link, 0, static_cast<unsigned char>(mode), 0) != 0) return false;
  bool early = false;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_serverLink = link;
    m_haveServerLink = true;
    early = m_earlyConnected.erase(link) != 0 && !m_loggedOn;
  }
  if (early) SendLogin(link);
  return true;
}

// Records everything needed to authenticate and later redial the member. key_sent is set under the
// lock when the link came up early, so OnConnectOK can never send the key a second time.
bool CVpnP2pStack::ConnectPeer(const char* text, int mode, unsigned /*ms*/, const RegistrationKey& key, uint32_t own_id,
                               uint32_t member, CP2PManager* manager, const P2PAddress& peer) {
  std::string ip;
  unsigned port = 0;
  if (!Resolve(text, ip, port)) return false;
  SOCK_INDEX link;
  if (SendConnectMsg(port, ip.c_str(), link, 0, static_cast<unsigned char>(mode), 0) != 0) return false;
  OutgoingLink entry;
  entry.key = key;
  entry.own_id = own_id;
  entry.member = member;
  entry.manager = manager;
  entry.mode = mode;
  entry.peer = peer;
  bool early = false;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    early = m_earlyConnected.erase(link) != 0;
    entry.key_sent = early;
    m_outgoing[link] = entry;
  }
  // The link came up before it was recorded: its authentication goes now.
  if (early) SendAuth(link, entry);
  return true;
}

unsigned short CVpnP2pStack::GetLocalPort() const { return GetLocalAddress().port(); }

// The queued entry holds a reference on the handler until it is answered or removed.
void CVpnP2pStack::SetEventCallback(IGetLocalAddressHandler* handler, int kind, int member) {
  std::lock_guard<CMutexLock> hold(m_lock);
  m_callbacks.push_back(Callback{CRefObj<IGetLocalAddressHandler>(handler), kind, member});
}

// dropped is declared before the guard, so the handlers' references are released after the lock is
// freed.
void CVpnP2pStack::RemoveAllPendingLogging() {
  std::list<Callback> dropped;
  std::lock_guard<CMutexLock> hold(m_lock);
  dropped.swap(m_callbacks);
}

// The iterator is advanced before splice moves its node, so the loop keeps a valid position.
void CVpnP2pStack::RemoveAllPendingLogging(IGetLocalAddressHandler* handler) {
  std::list<Callback> dropped;
  std::lock_guard<CMutexLock> hold(m_lock);
  for (auto it = m_callbacks.begin(); it != m_callbacks.end();) {
    if (it->handler.get() == handler) {
      dropped.splice(dropped.end(), m_callbacks, it++);
    } else {
      ++it;
    }
  }
}

// False until a login has succeeded. The local address is the one detected when the login was
// sent, and the port is the endpoint's own.
bool CVpnP2pStack::OwnAddress(P2PAddress& address) const {
  std::lock_guard<CMutexLock> hold(m_lock);
  if (!m_loggedOn) return false;
  address.public_ip = m_publicIp;
  address.public_port = m_publicPort;
  address.local_ip = inet_addr(m_localAddress.c_str());
  address.local_port = GetLocalPort();
  return true;
}

bool CVpnP2pStack::LoggedOn() const {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_loggedOn;
}

// Head and body are built in one heap buffer and filed in m_sends under its first byte, which is
// the pointer OnSendOk and OnSendFailed receive. The buffer is filed before SendTo, so a report
// that comes before SendTo returns still finds it. A nonzero result drops it at once. For example,
// a 4-byte authentication result becomes a buffer of kHeadSize + 4 bytes.
int CVpnP2pStack::SendMessage(const SOCK_INDEX& link, uint32_t type, uint32_t marker, const void* body, size_t length,
                              bool reliable) {
  const size_t total = kHeadSize + length;
  std::unique_ptr<char[]> data(new char[total]);
  _VELK_MSG_HEAD head{};
  head.word0 = marker;
  head.length = static_cast<uint32_t>(total);
  head.type = type;
  std::memcpy(data.get(), &head, kHeadSize);
  if (length) std::memcpy(data.get() + kHeadSize, body, length);
  char* first = data.get();
  {
    std::lock_guard<std::mutex> g(m_sendLock);
    m_sends[first] = PendingSend{link, std::move(data)};
  }
  SOCK_INDEX key = link;
  unsigned id = 0;
  int result = SendTo(first, static_cast<int>(total), key, id, reliable);
  if (result != 0) {
    std::lock_guard<std::mutex> g(m_sendLock);
    m_sends.erase(first);
  }
  return result;
}

int CVpnP2pStack::DisconnectLink(SOCK_INDEX link) { return Disconnect(link); }

size_t CVpnP2pStack::OutgoingCount() const {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_outgoing.size();
}

size_t CVpnP2pStack::IncomingCount() const {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_incoming.size();
}

size_t CVpnP2pStack::PendingSendCount() const {
  std::lock_guard<std::mutex> g(m_sendLock);
  return m_sends.size();
}

// Called on disconnect, because no further reports for that link's buffers are relied on.
void CVpnP2pStack::ForgetSends(const SOCK_INDEX& link) {
  std::lock_guard<std::mutex> g(m_sendLock);
  for (auto it = m_sends.begin(); it != m_sends.end();) {
    if (it->second.link == link) {
      it = m_sends.erase(it);
    } else {
      ++it;
    }
  }
}

void CVpnP2pStack::SendLogin(const SOCK_INDEX& link) {
  // The local address the routing picks toward the server (no traffic).
  std::string local;
  if (!DetectLocalIP2(local, m_server)) local = "0.0.0.0";
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_localAddress = local;
  }
  std::string body(12, '\0');
  const uint32_t ip = inet_addr(local.c_str());
  const uint16_t port = GetLocalPort();
  const uint16_t version = vpn_p2p::kLoginVersion;
  const uint32_t n = static_cast<uint32_t>(m_credential.size());
  std::memcpy(&body[0], &ip, 4);
  std::memcpy(&body[4], &port, 2);
  std::memcpy(&body[6], &version, 2);
  std::memcpy(&body[8], &n, 4);
  body += m_credential;
  body.push_back('\0');
  body += "host=" + url_encode(m_server) + ";";
  // Login uses head word 0, not the "vpn:" marker, and is sent reliably.
  SendMessage(link, vpn_p2p::kMsgLogin, 0, body.data(), body.size(), true);
}

// The body is the sender's own client id followed by the accepting member's 16-byte registration
// key.
void CVpnP2pStack::SendAuth(const SOCK_INDEX& link, const OutgoingLink& entry) {
  std::printf("send auth key...\n");
  VPNMSG_AUTH_REQ_STRUCT request{};
  request.client_id = entry.own_id;
  std::memcpy(request.key, entry.key.b, sizeof request.key);
  SendMessage(link, vpn_p2p::kMsgAuthRequest, vpn_p2p::kVpnMarker, &request, sizeof request, true);
}

// Takes all queued callbacks under the lock, so Answer can call the handlers with no lock held.
std::list<CVpnP2pStack::Callback> CVpnP2pStack::TakeCallbacks() {
  std::list<Callback> taken;
  std::lock_guard<CMutexLock> hold(m_lock);
  taken.swap(m_callbacks);
  return taken;
}

// Entries with member or kind of -1, or with no handler, are skipped. On failure every handler
// gets an all-zero address.
void CVpnP2pStack::Answer(std::list<Callback> callbacks, bool ok, const P2PAddress& address) {
  for (Callback& c : callbacks) {
    if (c.member == -1 || c.kind == -1 || !c.handler) continue;
    c.handler->OnAcceptorLogResult(ok, c.member, c.kind, ok ? address : P2PAddress{});
  }
}

// ---- Engine hooks -------------------------------------------------------------

void CVpnP2pStack::OnConnectOK(CSockItem* item, unsigned accepted) {
  // A nonzero accepted means the peer dialled us. Nothing is sent, and the link waits for the
  // peer's authentication request.
  const SOCK_INDEX link = item->index;
  if (accepted) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] P2P %s connected, id %d", LinkName(link).c_str(),
                                static_cast<int>(link.index));
    return;
  }
  // The decision is made under the lock, and the login or key is sent after the lock is dropped.
  enum { kNothing, kLogin, kAuth } next = kNothing;
  OutgoingLink entry;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    if (m_haveServerLink && link == m_serverLink) {
      // A connect report for the server link sends the login only while no login has succeeded.
      if (!m_loggedOn) next = kLogin;
    } else {
      auto it = m_outgoing.find(link);
      if (it == m_outgoing.end()) {
        // The connect call has not recorded it yet; it sends what is due.
        m_earlyConnected.insert(link);
      } else if (!it->second.key_sent) {
        // Marked before sending, so a later report or ConnectPeer seeing the link early cannot
        // send the key twice.
        it->second.key_sent = true;
        entry = it->second;
        next = kAuth;
      }
    }
  }
  if (next == kLogin) {
    SendLogin(link);
  } else if (next == kAuth) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] P2P %s connected, id %d", LinkName(link).c_str(),
                                static_cast<int>(link.index));
    SendAuth(link, entry);
  }
}

void CVpnP2pStack::OnDisconnect(CSockItem* item, unsigned /*reason*/) {
  const SOCK_INDEX link = item->index;
  // The link's pending buffers are dropped before anything else, because the engine will not
  // report on them.
  ForgetSends(link);
  bool server = false;
  bool logged = false;
  // A link can appear in both maps, so up to two owners are collected and removed after the lock
  // is released.
  std::vector<std::pair<CRefObj<CP2PManager>, uint32_t>> owners;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_earlyConnected.erase(link);
    if (m_haveServerLink && link == m_serverLink) {
      server = true;
      logged = m_loggedOn;
      m_haveServerLink = false;
    } else {
      auto out = m_outgoing.find(link);
      if (out != m_outgoing.end()) {
        owners.emplace_back(out->second.manager, out->second.member);
        m_outgoing.erase(out);
      }
      auto in = m_incoming.find(link);
      if (in != m_incoming.end()) {
        owners.emplace_back(in->second.manager, in->second.member);
        m_incoming.erase(in);
      }
    }
  }
  if (server) {
    if (logged) {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][UDP] %s disconnected", LinkName(link).c_str());
    } else {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][UDP] %s connected failed", LinkName(link).c_str());
      // The server link failed before any login result, so every queued asker is told the address
      // could not be learnt.
      Answer(TakeCallbacks(), false, P2PAddress{});
    }
    return;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P] %s disconnected, id %d", LinkName(link).c_str(),
                              static_cast<int>(link.index));
  for (auto& owner : owners) {
    // Removes the member's link only when it is still this one, so a newer link to the same member
    // survives.
    if (owner.first) owner.first->DelP2PMember(owner.second, link);
  }
}

// Anything at least a head long is handed to the message map.
void CVpnP2pStack::OnRecieve(CSockItem* item, const char* data, int len) {
  if (!data || len < static_cast<int>(kHeadSize)) return;
  SeparationMessage(data, static_cast<unsigned long>(len), item);
}

// The buffer pointer the engine reports is the key SendMessage filed it under, so the buffer is
// freed here.
void CVpnP2pStack::OnSendOk(CSockItem* /*item*/, unsigned /*id*/, const char* buf) {
  std::lock_guard<std::mutex> g(m_sendLock);
  m_sends.erase(buf);
}

void CVpnP2pStack::OnSendFailed(CSockItem* /*item*/, unsigned /*id*/, const char* buf, unsigned, unsigned) {
  std::lock_guard<std::mutex> g(m_sendLock);
  m_sends.erase(buf);
}

// Datagrams the engine does not recognise. Only punch hellos, which start with one of two 4-byte
// tags, are acted on, and all others are logged at a limited rate.
void CVpnP2pStack::OnRecieveUnkownMsg(unsigned port, char* ip, const char* data, int size) {
  std::printf("OnRecieveUnkownMsg from %s:%u,size %d\n", ip ? ip : "", port, size);
  const bool hello =
      data && size >= 4 &&
      (std::memcmp(data, quorv::udp::kPunchTag, 4) == 0 || std::memcmp(data, quorv::udp::kPunchTagAlt, 4) == 0);
  if (!hello) {
    CLogRateLimit::network().write(ip ? ip : "", "vpn p2p unknown", LOG_LEVEL_ERROR,
                                   "[CVpnP2pStack] receive unknown message from %s:%u,size %d", ip ? ip : "", port, size);
    return;
  }
  // Hellos shorter than the minimum are ignored. Longer ones are copied up to the size of the
  // message, and a shorter copy leaves the rest zero.
  if (size < quorv::udp::kPunchMinLength || !ip) return;
  P2P_STUNE_MSG2 msg{};
  std::memcpy(&msg, data, static_cast<size_t>(size) < sizeof msg ? static_cast<size_t>(size) : sizeof msg);
  const uint32_t source = inet_addr(ip);

  SOCK_INDEX old;
  OutgoingLink entry;
  bool redo = false;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // Looks for a pending outgoing link dialled to either address the hello names. A link whose
    // key was already sent is left alone.
    for (auto it = m_outgoing.begin(); it != m_outgoing.end(); ++it) {
      const SOCK_INDEX& k = it->first;
      const bool local = k.ip == msg.local_ip && k.peer_port == static_cast<uint16_t>(msg.local_port);
      const bool pub = k.ip == msg.public_ip && k.peer_port == static_cast<uint16_t>(msg.public_port);
      if (!local && !pub) continue;
      if (it->second.key_sent) break;
      // Only the member itself redirects its pending connect: the hello must
      // come from one of the addresses the router gave for it.
      const P2PAddress& peer = it->second.peer;
      if (source != peer.local_ip && source != peer.public_ip) break;
      // From the address already dialled: starting again gains nothing and
      // would restart a handshake under way at every hello.
      if (k.ip == source && k.peer_port == static_cast<uint16_t>(port)) break;
      old = k;
      entry = it->second;
      m_outgoing.erase(it);
      redo = true;
      break;
    }
  }
  if (!redo) return;
  const std::string target = std::string(ip) + ":" + std::to_string(port);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[CVpnP2pStack] receive unknown message from %s:%u, reconnecting our %s",
                              ip, port, LinkName(old).c_str());
  Disconnect(old);
  // The 60 is ignored by ConnectPeer. entry still holds its reference on the manager while
  // ConnectPeer runs.
  ConnectPeer(target.c_str(), entry.mode, 60, entry.key, entry.own_id, entry.member, entry.manager.get(), entry.peer);
}

// ---- Messages -------------------------------------------------------------------

bool CVpnP2pStack::OnLoginResult(const void* body, unsigned long length, CSockItem* item) {
  // Body: result (4 bytes), public IPv4 (4, network order), public port (2), within at least
  // kLoginResultMin bytes.
  SOCK_INDEX link = item->index;
  if (length < vpn_p2p::kLoginResultMin) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR,
                                "[P2P][UDP] receive invalid REMT_LOGIN_RES_STRUCT from [%s] ,size = %d",
                                LinkName(link).c_str(), static_cast<int>(length));
    return true;
  }
  const unsigned char* b = static_cast<const unsigned char*>(body);
  uint32_t result, ip;
  uint16_t port;
  std::memcpy(&result, b, 4);
  std::memcpy(&ip, b + 4, 4);
  std::memcpy(&port, b + 8, 2);
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // Results from any link other than the current server link are ignored.
    if (!m_haveServerLink || link != m_serverLink) return true;
  }
  if (result != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[P2P][UDP] login p2p server [%s] failed:0x%x", LinkName(link).c_str(),
                                result);
    // A refused login closes the server link without answering the queued callbacks here.
    Disconnect(link);
    return true;
  }
  P2PAddress own;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_publicIp = ip;
    m_publicPort = port;
    m_loggedOn = true;
    own.public_ip = ip;
    own.public_port = port;
    own.local_ip = inet_addr(m_localAddress.c_str());
  }
  own.local_port = GetLocalPort();
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[P2P][UDP] login p2p server [%s] OK,received public ip %s:%u",
                              LinkName(link).c_str(), DottedAddress(ip).c_str(), static_cast<unsigned>(port));
  // Every caller queued so far is answered with the address just learnt.
  Answer(TakeCallbacks(), true, own);
  return true;
}

bool CVpnP2pStack::OnAuthRequest(const void* body, unsigned long length, CSockItem* item) {
  const SOCK_INDEX link = item->index;
  if (length < sizeof(VPNMSG_AUTH_REQ_STRUCT)) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[VPN] receive invalid VPNMSG_AUTH_REQ_STRUCT");
    return true;
  }
  VPNMSG_AUTH_REQ_STRUCT request;
  std::memcpy(&request, body, sizeof request);
  RegistrationKey key;
  std::memcpy(key.b, request.key, sizeof key.b);
  // Looks the key up through the acceptor, which takes the acceptor's lock, while this stack's
  // lock is not held.
  CRefObj<CClientRouterHandler> handler = m_acceptor->FindClient(key);
  _VPNMSG_AUTH_RES_STRUCT answer{vpn_p2p::kAuthInvalidKey};
  if (!handler) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[VPN] RES_INVALID_KEY");
    SendMessage(link, vpn_p2p::kMsgAuthResult, 0, &answer, sizeof answer, true);
    return true;
  }
  // The key names the group; the router must also have brokered this client
  // id with this host lately: a key alone does not make a member.
  if (!handler->VouchedFor(request.client_id)) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[VPN] P2P %s claims client id %u, not brokered by the router",
                                LinkName(link).c_str(), request.client_id);
    // An unbrokered client id gets the same invalid-key result as an unknown key.
    SendMessage(link, vpn_p2p::kMsgAuthResult, 0, &answer, sizeof answer, true);
    return true;
  }
  answer.result = vpn_p2p::kAuthAccepted;
  SendMessage(link, vpn_p2p::kMsgAuthResult, 0, &answer, sizeof answer, true);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] P2P %s connected, OnAuthReq done!", LinkName(link).c_str());
  CRefObj<CP2PManager> manager = handler->GetP2PMgr();
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // Incoming links are recorded only after acceptance, so OnFrame trusts every entry in
    // m_incoming.
    m_incoming[link] = IncomingLink{manager, request.client_id};
  }
  SOCK_INDEX old;
  // A previous link to the same member is disconnected after the new one takes its place.
  if (manager && manager->AddP2PMember(request.client_id, link, old) && old != link) Disconnect(old);
  // The member reached us, so further hole punching towards it is stopped.
  m_acceptor->RemovePunchPeer(request.client_id);
  return true;
}

bool CVpnP2pStack::OnAuthResult(const void* body, unsigned long length, CSockItem* item) {
  SOCK_INDEX link = item->index;
  if (length < sizeof(_VPNMSG_AUTH_RES_STRUCT)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "Invalid Package.");
    return true;
  }
  uint32_t result;
  std::memcpy(&result, body, 4);
  if (result != vpn_p2p::kAuthAccepted) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "receive VPNMSG_AUTH_RES 0x%x", result);
    // Any result other than acceptance closes the link.
    Disconnect(link);
    return true;
  }
  CRefObj<CP2PManager> manager;
  uint32_t member = 0;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    auto it = m_outgoing.find(link);
    // Results are acted on only for our own outgoing link after its key was sent, and only once;
    // duplicate or unsolicited results change nothing.
    if (it == m_outgoing.end() || !it->second.key_sent || it->second.authenticated) return true;
    it->second.authenticated = true;
    manager = it->second.manager;
    member = it->second.member;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] P2P %s connected, OnAuthRes done!", LinkName(link).c_str());
  SOCK_INDEX old;
  if (manager && manager->AddP2PMember(member, link, old) && old != link) Disconnect(old);
  return true;
}

bool CVpnP2pStack::OnFrame(const void* body, unsigned long length, CSockItem* item) {
  const SOCK_INDEX link = item->index;
  CRefObj<CP2PManager> manager;
  uint32_t member = 0;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // An incoming link counts as soon as it is recorded, while an outgoing link counts only after
    // its result was accepted.
    auto in = m_incoming.find(link);
    if (in != m_incoming.end()) {
      manager = in->second.manager;
      member = in->second.member;
    } else {
      auto out = m_outgoing.find(link);
      if (out != m_outgoing.end() && out->second.authenticated) {
        manager = out->second.manager;
        member = out->second.member;
      }
    }
  }
  // Frames only over an authenticated link, and only to the card of the group
  // that holds it.
  if (!manager || !manager->HoldsLink(member, link)) return true;
  CRefObj<CEthernetDriver> output = manager->FrameOutput();
  if (!output || length == 0) return true;
  // The frame is copied into a buffer and written to the card, and an empty frame is dropped.
  CRefObj<IBuffer> frame = cpy2buf(body, length);
  if (frame) output->RenderFrame(frame.get());
  return true;
}
