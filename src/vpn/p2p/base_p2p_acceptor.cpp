/*
 * Manages the VPN client's peer-to-peer side around one shared UDP stack. It keeps registrations
 * that map random keys to router handlers, and it builds the stack lazily on the first
 * GetLocalAddress. It repeats hole-punch hellos through DrivePunches, at most once per second, and
 * starts peer connections in EstablishP2P. One recursive lock guards the server settings, the
 * stack, the registrations and the punch list, and calls into the stack or a handler are made with
 * that lock released. Stop hands the stack out and closes it, and the destructor runs Stop before
 * it releases the registrations.
 */
#include "vpn/p2p/base_p2p_acceptor.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/base/file_log.h"
#include "core/base/random_bytes.h"
#include "jingle/time_utils.h"
#include "vpn/router/client_router_handler.h"

namespace {

// Seconds of the monotonic clock (the message-queue clock, which tests drive).
uint64_t NowSeconds() { return talk_base::Time() / 1000; }

}  // namespace

CBaseP2PAcceptor::CBaseP2PAcceptor(CBaseVpnClient* client) : m_client(client) {
  VpnSettings defaults;
  m_server = RendezvousServer(defaults);
  m_credential = defaults.p2p_credential;
}

CBaseP2PAcceptor::~CBaseP2PAcceptor() {
  Stop();
  std::map<RegistrationKey, CRefObj<CClientRouterHandler>> dropped;
  std::lock_guard<CMutexLock> hold(m_lock);
  // The swap moves the handler references out under the lock. Because dropped outlives hold, the
  // handlers are released after the lock is.
  dropped.swap(m_registrations);
}

void CBaseP2PAcceptor::ApplySettings(const VpnSettings& settings) {
  std::lock_guard<CMutexLock> hold(m_lock);
  m_server = RendezvousServer(settings);
  m_credential = settings.p2p_credential;
  m_paramsSet = settings.p2p_params_set;
  m_params = settings.p2p_params;
}

RegistrationKey CBaseP2PAcceptor::RegClient(CClientRouterHandler* handler) {
  RegistrationKey key;
  // The key is what a connecting member proves membership with: its 12
  // random bytes come from the kernel's generator.
  if (!random_bytes(key.b + 4, 12)) std::memset(key.b + 4, 0, 12);
  std::lock_guard<CMutexLock> hold(m_lock);
  ++m_counter;
  // The first four bytes carry a counter that rises with every registration, and the random bytes
  // fill the rest. A key is never reused within one acceptor, even when the random bytes repeat.
  std::memcpy(key.b, &m_counter, 4);
  m_registrations[key] = handler;
  return key;
}

void CBaseP2PAcceptor::DelClient(const RegistrationKey& key) {
  // Declared before the guard, so the handler reference is released only after m_lock is.
  CRefObj<CClientRouterHandler> dropped;
  std::lock_guard<CMutexLock> hold(m_lock);
  auto it = m_registrations.find(key);
  if (it == m_registrations.end()) return;
  dropped = std::move(it->second);
  m_registrations.erase(it);
}

CRefObj<CClientRouterHandler> CBaseP2PAcceptor::FindClient(const RegistrationKey& key) {
  std::lock_guard<CMutexLock> hold(m_lock);
  auto it = m_registrations.find(key);
  return it == m_registrations.end() ? CRefObj<CClientRouterHandler>() : it->second;
}

void CBaseP2PAcceptor::SetP2PServer(const std::string& address, const std::string& credential) {
  std::lock_guard<CMutexLock> hold(m_lock);
  m_server = address;
  m_credential = credential;
}

std::string CBaseP2PAcceptor::P2PServer() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_server;
}

std::string CBaseP2PAcceptor::P2PCredential() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_credential;
}

CRefObj<CVpnP2pStack> CBaseP2PAcceptor::Stack() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_stack;
}

bool CBaseP2PAcceptor::GetLocalAddress(int member, int kind, IGetLocalAddressHandler* handler) {
  CRefObj<CVpnP2pStack> stack;
  std::string server, credential;
  bool params_set = false;
  quorv::rudp::UdpStackParams params;
  P2PAddress own;
  bool known = false;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // With no server configured, nothing is attempted and the caller gets false.
    if (m_server.empty()) return false;
    server = m_server;
    credential = m_credential;
    params_set = m_paramsSet;
    params = m_params;
    stack = m_stack;
    if (stack) {
      known = stack->OwnAddress(own);
      // When the stack has no own address yet, the handler is registered under the lock to receive
      // the result once the server answers.
      if (!known) stack->SetEventCallback(handler, kind, member);
    }
  }
  if (known) {
    std::printf("CBaseP2PAcceptor::GetLocalAddress logged\n");
    // Answered with the lock released: the handler punches and connects,
    // which takes this lock and the stack's again.
    handler->OnAcceptorLogResult(true, member, kind, own);
    return true;
  }
  std::printf("CBaseP2PAcceptor::GetLocalAddress logging...\n");
  if (!stack) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] attempted to connect p2p server @ %s", server.c_str());
    // The stack is made and started outside the lock. A second thread can therefore build one too,
    // and that race is settled below.
    CRefObj<CVpnP2pStack> made(new CVpnP2pStack(this, server, credential));
    if (!made->StartListen("0.0.0.0:0", true, params_set ? &params : nullptr)) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] start udp listen failed.");
      return false;
    }
    CRefObj<CVpnP2pStack> loser;
    {
      std::lock_guard<CMutexLock> hold(m_lock);
      if (m_stack) {
        loser = made;  // another thread made one meanwhile: use that one
      } else {
        m_stack = made;
        // The UPnP helper is initialised once, together with the stack that won.
        m_upnp.init(5, 1);
      }
      stack = m_stack;
    }
    if (loser) loser->Close();
    stack->SetEventCallback(handler, kind, member);
  }
  // Both a new stack and an existing one without an address ask the server again. The true result
  // only means the request started; the answer comes through the callback.
  if (!stack->ConnectServer(server.c_str(), 2, 20000)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] Connect p2p server failed in earlier step");
    return false;
  }
  return true;
}

void CBaseP2PAcceptor::RemoveAllPendingLogging() {
  CRefObj<CVpnP2pStack> stack = Stack();
  if (stack) stack->RemoveAllPendingLogging();
}

void CBaseP2PAcceptor::RemoveAllPendingLogging(IGetLocalAddressHandler* handler) {
  CRefObj<CVpnP2pStack> stack = Stack();
  if (stack) stack->RemoveAllPendingLogging(handler);
}

void CBaseP2PAcceptor::SetEthernetDriver(CP2PManager* manager, CEthernetDriver* driver) {
  if (manager) manager->SetFrameOutput(driver);
}

void CBaseP2PAcceptor::do_punch(const PUNCH_NODE& node, CVpnP2pStack* stack) {
  if (!stack) return;
  // The local address is tried first, and only when it differs from the public one, so a peer not
  // behind NAT receives one hello rather than two.
  if (node.local_ip != node.public_ip) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[p2p] sending hello to %s:%d", node.local_ip.c_str(),
                                static_cast<int>(node.local_port));
    stack->SendTo(const_cast<P2P_STUNE_MSG2*>(&node.hello), sizeof node.hello, node.local_port, node.local_ip.c_str());
  }
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[p2p] sending hello to %s:%d", node.public_ip.c_str(),
                              static_cast<int>(node.public_port));
  stack->SendTo(const_cast<P2P_STUNE_MSG2*>(&node.hello), sizeof node.hello, node.public_port, node.public_ip.c_str());
}

void CBaseP2PAcceptor::P2PHolePunch(uint32_t member, const std::string& public_ip, unsigned public_port,
                                    const std::string& local_ip, unsigned local_port, const P2P_STUNE_MSG2& hello,
                                    int count, int flag) {
  PUNCH_NODE node;
  node.member = member;
  node.public_ip = public_ip;
  node.public_port = public_port;
  node.local_ip = local_ip;
  node.local_port = local_port;
  node.hello = hello;
  node.count = count;
  node.flag = flag;
  CRefObj<CVpnP2pStack> stack = Stack();
  do_punch(node, stack.get());
  // A count of 0 means the single send above is all. Otherwise DrivePunches resends the node on up
  // to count later seconds: with count 3, that is one hello now and at most three more.
  if (count == 0) return;
  std::lock_guard<CMutexLock> hold(m_lock);
  m_punches.push_back(node);
}

void CBaseP2PAcceptor::DrivePunches() {
  std::vector<PUNCH_NODE> due;
  CRefObj<CVpnP2pStack> stack;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    const uint64_t now = NowSeconds();
    // Limits sending to one pass per clock second; a second call in the same second returns
    // without sending.
    if (m_lastPunch >= now) return;
    m_lastPunch = now;
    stack = m_stack;
    for (auto it = m_punches.begin(); it != m_punches.end(); ++it) {
      due.push_back(*it);
      // Each node's count drops as it is queued. The pass ends at the first node whose count
      // reaches zero, so nodes after it wait for the next second.
      if (--it->count <= 0) {
        m_punches.erase(it);
        break;
      }
    }
  }
  // The engine is called with no lock held.
  for (const PUNCH_NODE& node : due) do_punch(node, stack.get());
}

void CBaseP2PAcceptor::RemovePunchPeer(uint32_t member) {
  std::lock_guard<CMutexLock> hold(m_lock);
  // Removes only the first entry for the member.
  for (auto it = m_punches.begin(); it != m_punches.end(); ++it) {
    if (it->member == member) {
      m_punches.erase(it);
      return;
    }
  }
}

size_t CBaseP2PAcceptor::PunchCount() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_punches.size();
}

bool CBaseP2PAcceptor::AddUpnp(const char* local_address, unsigned short external_port, unsigned short internal_port,
                               const char* protocol) {
  std::lock_guard<CMutexLock> hold(m_lock);
  // Nothing in the VPN client searches for a gateway; without one there is
  // nobody to ask.
  if (m_upnp.control_url().empty()) return false;
  return m_upnp.add_port_mapping("dvvpn", local_address, external_port, internal_port, protocol);
}

bool CBaseP2PAcceptor::EstablishP2P(const IP_PORT_INFO& own_local, const IP_PORT_INFO& own_public,
                                    const IP_PORT_INFO& peer_local, const IP_PORT_INFO& peer_public, int mode,
                                    const RegistrationKey& key, uint32_t own_id, uint32_t member,
                                    CP2PManager* manager) {
  const unsigned char* ol = reinterpret_cast<const unsigned char*>(&own_local.ip);
  const unsigned char* op = reinterpret_cast<const unsigned char*>(&own_public.ip);
  const unsigned char* pl = reinterpret_cast<const unsigned char*>(&peer_local.ip);
  const unsigned char* pp = reinterpret_cast<const unsigned char*>(&peer_public.ip);
  flogger::s_logger.write_log(
      LOG_LEVEL_INFO,
      "[p2p] attempt to establish P2P connection (local)%u.%u.%u.%u:%u|(public)%u.%u.%u.%u:%u==> "
      "(local)%u.%u.%u.%u:%u|(public)%u.%u.%u.%u:%u",
      ol[0], ol[1], ol[2], ol[3], own_local.port, op[0], op[1], op[2], op[3], own_public.port, pl[0], pl[1], pl[2],
      pl[3], peer_local.port, pp[0], pp[1], pp[2], pp[3], peer_public.port);
  CRefObj<CVpnP2pStack> stack = Stack();
  if (!stack) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[p2p] no m_vpn_p2p_stack");
    return false;
  }
  // A differing public address means the host is behind NAT, so a port mapping is requested first;
  // its failure is only logged.
  if (own_public.ip != own_local.ip) {
    if (AddUpnp(DottedAddress(own_local.ip).c_str(), own_public.port, own_local.port, "UDP")) {
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "[udpwrapper] add UPNP OK");
    } else {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[udpwrapper] add UPNP failed,%s", "no gateway");
    }
  }
  // The peer's local address is used when the peer has no NAT (public equals local) or shares the
  // host's public address. Example: both sides behind one router with the same public address, so
  // the peer is dialed on its LAN address.
  const bool local = peer_public.ip == peer_local.ip || own_public.ip == peer_public.ip;
  const IP_PORT_INFO& target = local ? peer_local : peer_public;
  const std::string text = DottedAddress(target.ip) + ":" + std::to_string(target.port);
  P2PAddress peer;
  peer.public_ip = peer_public.ip;
  peer.public_port = peer_public.port;
  peer.local_ip = peer_local.ip;
  peer.local_port = peer_local.port;
  // The connect runs inside the stack, and true only means it was started; the 60 is passed on
  // unchanged.
  stack->ConnectPeer(text.c_str(), mode, 60, key, own_id, member, manager, peer);
  return true;
}

int CBaseP2PAcceptor::P2pSendRequest(const SOCK_INDEX& link, uint32_t type, const void* data, size_t length,
                                     bool acknowledged) {
  CRefObj<CVpnP2pStack> stack = Stack();
  // Without a stack, nothing is sent and 0 is returned.
  if (!stack) return 0;
  return stack->SendMessage(link, type, vpn_p2p::kVpnMarker, data, length, acknowledged);
}

void CBaseP2PAcceptor::Stop() {
  CRefObj<CVpnP2pStack> stack;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // The stack is taken out under the lock and closed after the lock is released, and pending
    // punches are dropped with it.
    stack = std::move(m_stack);
    m_punches.clear();
  }
  if (stack) stack->Close();
}
