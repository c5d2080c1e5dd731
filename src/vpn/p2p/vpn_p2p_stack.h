// CVpnP2pStack: the P2P acceptor's UDP endpoint, a reliable-UDP engine with a
// message map. It logs on to the rendezvous server to learn the host's public
// address, connects to members and authenticates the links with their
// registration keys, answers members that connect to it, and hands frames
// that arrive over an authenticated link to the card of the group that holds
// the link.
//
// Threading: hooks and message handlers run on the engine's "UdpStack"
// thread with the connection's mutex held; the operations may be called from
// any thread. The stack's lock guards the callbacks, the link maps and the
// logon state, and is never held while the engine or a callback is called:
// the engine's hooks hold a connection mutex and take this lock. Lock order:
// acceptor lock, then this lock, then a CP2PManager's.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/message/message_separation.h"
#include "core/message/msg_head.h"
#include "remote/rudp/udp_stack.h"
#include "vpn/p2p/get_local_address_handler.h"
#include "vpn/p2p/p2p_address.h"
#include "vpn/p2p/p2p_manager.h"

class CBaseP2PAcceptor;

class CVpnP2pStack : public CMessageSeparation_T<_VELK_MSG_HEAD, CSockItem*, 1>, public CUdpStack, public CReference {
 public:
  CVpnP2pStack(CBaseP2PAcceptor* acceptor, std::string server, std::string credential);
  ~CVpnP2pStack() override;

  // "address:port" (null: "0.0.0.0:0"). Message mode, the given encryption,
  // keep-alive every 10 s unless `params` is given, then opens the endpoint.
  bool StartListen(const char* text, bool encrypt, const quorv::rudp::UdpStackParams* params = nullptr);
  // Connects to "host:port" (a name is resolved) in encryption mode `mode`;
  // the newest connection becomes the server link. The time is not used.
  bool ConnectServer(const char* text, int mode, unsigned ms);
  // Connects to a member at "ip:port" and records the outgoing link with what
  // its authentication needs: the member's registration key, this host's
  // client id, the member's id, its group's manager and the member's P2P
  // address (a hello may redirect the connect only from one of its IPs).
  bool ConnectPeer(const char* text, int mode, unsigned ms, const RegistrationKey& key, uint32_t own_id,
                   uint32_t member, CP2PManager* manager, const P2PAddress& peer);
  unsigned short GetLocalPort() const;
  // Appends an address callback, answered at the login result (or its failure).
  void SetEventCallback(IGetLocalAddressHandler* handler, int kind, int member);
  // Drops every callback, or only those of `handler`.
  void RemoveAllPendingLogging();
  void RemoveAllPendingLogging(IGetLocalAddressHandler* handler);

  // The host's own P2P address once logged on; false before.
  bool OwnAddress(P2PAddress& address) const;
  bool LoggedOn() const;

  // One message of `type` (head word 0 = `marker`) with `body`; the engine's
  // result (0 sent).
  int SendMessage(const SOCK_INDEX& link, uint32_t type, uint32_t marker, const void* body, size_t length,
                  bool reliable);
  // Ends a link (engine Disconnect); 0 or the engine's error.
  int DisconnectLink(SOCK_INDEX link);

  // For diagnostics and tests.
  size_t OutgoingCount() const;
  size_t IncomingCount() const;
  size_t PendingSendCount() const;

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

 protected:
  const MapEntry* GetSeparationMessageMap(unsigned long& entry_size) const override;

  void OnConnectOK(CSockItem* item, unsigned accepted) override;
  void OnDisconnect(CSockItem* item, unsigned reason) override;
  void OnRecieve(CSockItem* item, const char* data, int len) override;
  void OnSendOk(CSockItem* item, unsigned id, const char* buf) override;
  void OnSendFailed(CSockItem* item, unsigned id, const char* buf, unsigned code, unsigned) override;
  void OnRecieveUnkownMsg(unsigned port, char* ip, const char* data, int size) override;

 private:
  struct Callback {
    CRefObj<IGetLocalAddressHandler> handler;
    int kind;
    int member;
  };
  struct OutgoingLink {
    RegistrationKey key;
    uint32_t own_id = 0;
    uint32_t member = 0;
    CRefObj<CP2PManager> manager;
    int mode = 0;
    bool key_sent = false;
    bool authenticated = false;
    P2PAddress peer;
  };
  struct IncomingLink {
    CRefObj<CP2PManager> manager;
    uint32_t member = 0;
  };
  struct PendingSend {
    SOCK_INDEX link;
    std::unique_ptr<char[]> data;
  };

  // Message handlers (map order).
  bool OnLoginResult(const void* body, unsigned long length, CSockItem* item);
  bool OnAuthRequest(const void* body, unsigned long length, CSockItem* item);
  bool OnAuthResult(const void* body, unsigned long length, CSockItem* item);
  bool OnFrame(const void* body, unsigned long length, CSockItem* item);

  bool Resolve(const char* text, std::string& ip, unsigned& port) const;
  void SendLogin(const SOCK_INDEX& link);
  void SendAuth(const SOCK_INDEX& link, const OutgoingLink& entry);
  // Answers every waiting callback (member and kind not -1), lock not held.
  void Answer(std::list<Callback> callbacks, bool ok, const P2PAddress& address);
  std::list<Callback> TakeCallbacks();
  void ForgetSends(const SOCK_INDEX& link);

  CBaseP2PAcceptor* const m_acceptor;  // owns this stack
  const std::string m_server;
  const std::string m_credential;

  mutable CMutexLock m_lock;  // guards everything below but the pending sends
  bool m_haveServerLink = false;
  SOCK_INDEX m_serverLink;
  std::string m_localAddress;  // dotted text
  uint32_t m_publicIp = 0;     // network byte order
  uint16_t m_publicPort = 0;
  bool m_loggedOn = false;
  std::list<Callback> m_callbacks;
  std::map<SOCK_INDEX, OutgoingLink> m_outgoing;
  std::map<SOCK_INDEX, IncomingLink> m_incoming;
  // Connecting links that came up before their connect call recorded them.
  std::set<SOCK_INDEX> m_earlyConnected;

  // Messages the engine still holds, by their first byte: the engine keeps a
  // reliable message's buffer until it is acknowledged.
  mutable std::mutex m_sendLock;  // innermost
  std::unordered_map<const char*, PendingSend> m_sends;
};
