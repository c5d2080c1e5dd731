// CBaseP2PAcceptor: the VPN client's one P2P acceptor for all groups. It
// holds the rendezvous server settings, hands out the registration keys that
// name a group's router connection to members connecting over P2P, learns
// the host's own P2P address through its stack (made on first need), punches
// holes towards members, connects to them and sends frames over links.
//
// Threading: one lock guards the registrations, the counter, the punch list
// and the stack pointer; it is never held while the stack's engine or a
// router handler is called (the engine's hooks take it, and handlers take it
// again from their callbacks). Lock order: a router handler's lock, this
// lock, the stack's lock, a CP2PManager's.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "protocol/upnp/upnp_nat.h"
#include "remote/rudp/udp_datagram.h"
#include "remote/udp/p2p_stune_msg.h"
#include "vpn/base/vpn_settings.h"
#include "vpn/p2p/get_local_address_handler.h"
#include "vpn/p2p/p2p_address.h"
#include "vpn/p2p/p2p_manager.h"
#include "vpn/p2p/vpn_p2p_stack.h"

class CBaseVpnClient;
class CClientRouterHandler;
class CEthernetDriver;

class CBaseP2PAcceptor {
 public:
  struct PUNCH_NODE {
    uint32_t member = 0;
    std::string public_ip;
    unsigned public_port = 0;
    std::string local_ip;
    unsigned local_port = 0;
    P2P_STUNE_MSG2 hello{};
    int count = 0;
    int flag = 0;
  };

  explicit CBaseP2PAcceptor(CBaseVpnClient* client);
  ~CBaseP2PAcceptor();
  CBaseP2PAcceptor(const CBaseP2PAcceptor&) = delete;
  CBaseP2PAcceptor& operator=(const CBaseP2PAcceptor&) = delete;

  // Server and credential from the settings; the stack's timers when set.
  void ApplySettings(const VpnSettings& settings);

  // A new key {counter, 12 random bytes} naming `handler` (referenced).
  RegistrationKey RegClient(CClientRouterHandler* handler);
  void DelClient(const RegistrationKey& key);
  CRefObj<CClientRouterHandler> FindClient(const RegistrationKey& key);
  // Replaces both texts; a stack made before keeps its copies.
  void SetP2PServer(const std::string& address, const std::string& credential);
  std::string P2PServer();
  std::string P2PCredential();

  // Asks for the host's own P2P address on behalf of `handler`: answered at
  // once (before returning) when known, else after the rendezvous login.
  // False when no server is set or the stack cannot start or connect.
  bool GetLocalAddress(int member, int kind, IGetLocalAddressHandler* handler);
  void RemoveAllPendingLogging();
  void RemoveAllPendingLogging(IGetLocalAddressHandler* handler);
  // Frames arriving over the group's links go to `driver`.
  void SetEthernetDriver(CP2PManager* manager, CEthernetDriver* driver);

  // Sends `hello` towards the member once now and, for a count above 0,
  // keeps the node for later passes.
  void P2PHolePunch(uint32_t member, const std::string& public_ip, unsigned public_port, const std::string& local_ip,
                    unsigned local_port, const P2P_STUNE_MSG2& hello, int count, int flag);
  // One punch pass over the list, at most once per second.
  void DrivePunches();
  void RemovePunchPeer(uint32_t member);
  size_t PunchCount();

  bool EstablishP2P(const IP_PORT_INFO& own_local, const IP_PORT_INFO& own_public, const IP_PORT_INFO& peer_local,
                    const IP_PORT_INFO& peer_public, int mode, const RegistrationKey& key, uint32_t own_id,
                    uint32_t member, CP2PManager* manager);
  // One message of `type` marked "vpn:" over a link; the engine's result, 0
  // without a stack.
  int P2pSendRequest(const SOCK_INDEX& link, uint32_t type, const void* data, size_t length, bool acknowledged);
  // Closes the stack's endpoint and drops the stack.
  void Stop();

  CRefObj<CVpnP2pStack> Stack();
  CBaseVpnClient* client() const { return m_client; }

 private:
  void do_punch(const PUNCH_NODE& node, CVpnP2pStack* stack);
  bool AddUpnp(const char* local_address, unsigned short external_port, unsigned short internal_port,
               const char* protocol);

  CBaseVpnClient* const m_client;  // owns this acceptor

  CMutexLock m_lock;  // guards everything below
  std::map<RegistrationKey, CRefObj<CClientRouterHandler>> m_registrations;
  uint32_t m_counter = 0;
  std::string m_server;
  std::string m_credential;
  bool m_paramsSet = false;
  quorv::rudp::UdpStackParams m_params;
  CRefObj<CVpnP2pStack> m_stack;
  UPNPNAT m_upnp;
  std::list<PUNCH_NODE> m_punches;
  uint64_t m_lastPunch = 0;  // monotonic seconds of the last pass
};
