// CClientRouterHandler: the protocol handler of one VPN group's TLS
// connection to its router. It writes the preamble and the group login,
// learns the host's client id and the member list, writes frames from the
// router to the group's card, keeps the connection alive with echoes through
// the router, and brokers direct P2P links with the other members (forwards
// 0x80101 / 0x80102) through the P2P acceptor. After the group login it runs
// the group's frame path: a receiver on the shared card (or, for a group of
// network type 2, a card of its own) and a send thread that answers DHCP and
// ARP locally and sends other frames over a P2P link or through this
// connection.
//
// Threading: stream notifications, message handlers and KeepAlive run on the
// VPN client's reactor thread; the send thread writes frames and asks for
// links; OnAcceptorLogResult runs on the P2P stack's thread or the asking
// thread. A disconnect that one of the handler's own writes finds is reported
// inside that write, on the writing thread (the send thread, the P2P stack's,
// the reactor's): there it only closes the frame path's queues, which ends
// the send thread's loop, and OnDisconnect is posted to the reactor thread,
// which stops and joins the send thread. No OnDisconnect runs inside a write. m_lock guards the request times, the brokered ids, both pending
// lists and the leave flag, and is never held while the acceptor, the stream
// or the client is called. Lock order: this lock, the acceptor's, the
// stack's, a CP2PManager's. Counted; the stream's decorator chain, the
// acceptor's registration and every user hold references, and each
// notification holds one for its duration (the disconnect may drop the last
// other one). While the send thread runs, the client holds a reference for
// it (AddSender), dropped only by whoever joined the thread: the handler is
// never freed while its send thread runs, nor on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/base_thread.h"
#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/base/sem_queue.h"
#include "core/message/binary_handler.h"
#include "remote/udp/p2p_stune_msg.h"
#include "vpn/answer/arp_filter.h"
#include "vpn/answer/dhcp_filter.h"
#include "vpn/base/vpn_settings.h"
#include "vpn/card/global_eth_driver.h"
#include "vpn/group/members_mgr.h"
#include "vpn/p2p/get_local_address_handler.h"
#include "vpn/p2p/p2p_address.h"
#include "vpn/p2p/p2p_manager.h"
#include "vpn/router/qos.h"
#include "vpn/router/router_messages.h"
#include "vpn/router/router_sock_stream.h"
#include "vpn/webapi/vpn_records.h"

class CBaseVpnClient;
class CBaseP2PAcceptor;

class CClientRouterHandler : public CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long>, public IGetLocalAddressHandler {
 public:
  using MembersRef = CRefObj<CReference_T<CMembersMgr>>;

  // The group's receiver of frames read from a card: keeps broadcasts (not
  // taking them, so every group sees them) and unicasts to its members.
  class DriveReceiver : public CGlobalEthDriver::IReceiver, public CReference {
   public:
    static constexpr int kQueueFrames = 4096;
    explicit DriveReceiver(MembersRef members);
    ~DriveReceiver() override;
    bool Render(IBuffer* frame) override;
    void Close() override;
    // The send thread's wait: 0 frames, 1 time-out, -1 closed. After the
    // first frame it takes, without waiting, those already queued behind it
    // (at most kBatchFrames in all), appended to `frames` in queue order.
    int Pop(std::vector<CRefObj<IBuffer>>& frames, unsigned int wait_ms);
    static constexpr size_t kBatchFrames = 64;
    long AddRef() override { return CReference::AddRef(); }
    long Release() override { return CReference::Release(); }

   private:
    sem_queue<CRefObj<IBuffer>> m_queue;
    MembersRef m_members;
  };

  // A card of the group's own (network type 2), read into its receiver.
  class LocalDriver : public CEthernetDriver {
   public:
    explicit LocalDriver(MembersRef members);
    ~LocalDriver() override;
    bool OnNewFrame(IBuffer* frame) override;
    bool Stop() override;
    DriveReceiver* Receiver() const { return m_receiver.get(); }

   private:
    CRefObj<DriveReceiver> m_receiver;
  };

  // The group's send thread and its answerers.
  class SendThread : public CBaseThread {
   public:
    class CMyARPFilter : public CClientARPFilter {
     public:
      explicit CMyARPFilter(CClientRouterHandler* handler) : m_handler(handler) {}
      // Member N owns 172.0.0.1 + N; its MAC comes from the member list.
      bool WhoIs(unsigned int ip, _MACADDR& mac) override;

     private:
      CClientRouterHandler* m_handler;
    };
    class CCruDhcp : public CDHCPFilter {
     public:
      explicit CCruDhcp(CClientRouterHandler* handler);
      // Only the host's own card (MAC bytes 2-5 holding its client id) gets
      // 172.0.0.1 + client id in 172.0.0.0/8.
      bool AssignIP(const _MACADDR& mac, unsigned int& ip, unsigned int& mask) override;

     private:
      CClientRouterHandler* m_handler;
    };

    explicit SendThread(CClientRouterHandler* handler);
    ~SendThread() override;
    // Starts the thread over the group's card and receiver.
    bool Start(CEthernetDriver* driver, DriveReceiver* receiver, bool shared);
    bool ThreadLoop() override;
    void OnBegin() override;
    void OnExit() override;

   private:
    // A unicast frame: over the member's link, or queued for the router
    // (true).
    bool Handle(IBuffer* frame);

    CClientRouterHandler* const m_handler;  // owns this thread
    CMyARPFilter m_arp;
    CCruDhcp m_dhcp;
    unsigned int m_waitTime;
    bool m_shared = false;
    CRefObj<CEthernetDriver> m_driver;
    CRefObj<DriveReceiver> m_receiver;
    std::vector<CRefObj<IBuffer>> m_frames;  // the frames of one pass
    bool m_queued = false;                   // frames wait in the send queue
  };

  // Built through StreamDecorator over the TLS stream (the decorator counts).
  CClientRouterHandler(IBaseStream& stream, CBaseVpnClient* client, CRefObj<CGlobalEthDriver> card, VpnGroupItem group,
                       VpnClientSession session);
  ~CClientRouterHandler() override;

  using CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long>::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long count) override;

  // Every 30 s from the client: false when the echo timed out and the
  // connection was closed.
  bool KeepAlive();
  // Tears the frame path down and joins the send thread, then drops the
  // client's reference for it. Never on the send thread (it then does
  // nothing); the caller holds a reference of its own.
  void CloseFramePath();
  // The member's status changed or it joined again: forget its link and when
  // it was last asked.
  void CleanP2PCache(uint32_t member);
  uint32_t GetGroupID() const { return static_cast<uint32_t>(m_group.id); }
  uint32_t GetMemberID() const { return m_clientId.load(); }
  CRefObj<CP2PManager> GetP2PMgr() const { return m_p2pMgr; }
  MembersRef Members() const { return m_members; }
  bool GetMemberMac(uint32_t member, _MACADDR& mac);
  // One message to the router; the stream's write result (-1 failed).
  int SendRequest(uint32_t type, const void* body, unsigned long length);
  // One frame to the router the way the send thread sends its frames: a copy
  // joins the send queue, then everything queued is sent (SendQueuedFrames).
  // -1 when a frame was dropped meanwhile or the frame could not be queued.
  // From another thread than the send thread, its frames and the send
  // thread's may leave in either order.
  int SendFrame(const void* frame, unsigned long length);
  // Every frame waiting in the send queue to the router, in queue order, as
  // consecutive frame messages in as few writes of at most kFrameBatchBytes
  // as they fit. Each frame is dropped (and counted) instead while too many
  // router bytes wait to be written (in the TLS layer or on the socket
  // stream), those batched before it counting as waiting. False when the
  // queue was empty.
  bool SendQueuedFrames();
  static constexpr unsigned long kFrameBatchBytes = 64 * 1024;
  // The socket stream under the TLS layer, whose backlog counts towards the
  // cap; it outlives the handler (the handler is one of its decorators).
  void SetCarrier(CRouterSockStream* carrier) { m_carrier = carrier; }
  void SendForwardRequest(uint32_t target, uint32_t type, const void* body, unsigned long length);
  // Asks the member for a link unless it was asked within the request
  // window; true when it was asked now.
  bool SendP2PRequest(uint32_t member);
  void OnAcceptorLogResult(bool ok, int member, int kind, P2PAddress address) override;
  // True when this host answered a P2P request of `client_id` within the
  // request window: the router brokered that member with us.
  bool VouchedFor(uint32_t client_id);

  const VpnGroupItem& Group() const { return m_group; }
  const RegistrationKey& Key() const { return m_regKey; }
  uint32_t RequestWindowSeconds();
  bool EchoSeen() const { return m_echoSeen.load(); }
  uint64_t DroppedFrames() const { return m_droppedFrames.load(); }
  uint64_t PendingWriteBytes() const;
  // The card frames of this group are written to (none before the logon).
  CRefObj<CEthernetDriver> Driver();

  // Message handlers (map order).
  bool OnLogonRes(const void* body, unsigned long length, IBuffer* message);
  bool OnReceiveEthernetFrame(const void* body, unsigned long length, IBuffer* message);
  bool OnUpdateMembers(const void* body, unsigned long length, IBuffer* message);
  bool OnForwardMessage(const void* body, unsigned long length, IBuffer* message);
  bool OnCtrlLeaveGroup(const void* body, unsigned long length, IBuffer* message);

 protected:
  bool OnConnect() override;
  bool OnDisconnect() override;
  bool OnSendOk(IBuffer* written) override;
  const MapEntry* GetSeparationMessageMap(unsigned long& entry_size) const override;

 private:
  struct PendingRequest {
    uint32_t member;
    P2PAddress address;
  };
  struct PendingResponse {
    uint32_t member;
    uint32_t result;
    RegistrationKey key;
    P2PAddress address;
  };

  void OnPassP2pCntRequest(uint32_t member, const void* body, unsigned long length);
  void OnPassP2pCntResponse(uint32_t member, const void* body, unsigned long length);
  void SendP2PRespond(uint32_t member, const P2PAddress& own);
  // "Sent" when the member was asked within the window; otherwise marks it
  // asked now and answers "not sent".
  bool P2PReqHasBeenSent(uint32_t member);
  P2P_STUNE_MSG2 Hello(const P2PAddress& own) const;
  // Writes a frame to the group's card.
  bool RenderToCard(IBuffer* frame);
  bool StartFramePath();
  // Removes the receiver from its card and closes the queues; the send
  // thread's loop ends at its next wait. Any thread.
  void StopFramePath();
  // A disconnect met by a write of this handler: the path stops here, the
  // rest of OnDisconnect is posted to the reactor.
  void DeferDisconnect();
  int Write(IBuffer* message);
  CBaseP2PAcceptor* Acceptor() const;

  CBaseVpnClient* const m_client;  // owns the acceptor; outlives the handler
  const CRefObj<CGlobalEthDriver> m_card;
  const VpnGroupItem m_group;
  const VpnClientSession m_session;
  const VpnSettings m_settings;

  std::atomic<uint32_t> m_clientId{0};
  RegistrationKey m_regKey;
  std::atomic<bool> m_registered{false};
  std::atomic<bool> m_echoSeen{false};
  std::atomic<uint64_t> m_lastEcho{0};  // monotonic ms of the last echo

  CMutexLock m_lock;                            // guards the fields up to m_leave
  uint32_t m_window;                            // seconds
  std::map<uint32_t, uint64_t> m_requestTimes;  // member -> monotonic ms it was asked
  std::map<uint32_t, uint64_t> m_answered;      // member -> monotonic ms its request was answered
  std::list<PendingRequest> m_pendingRequests;
  std::list<PendingResponse> m_pendingResponses;
  bool m_leave = false;

  const MembersRef m_members;
  const CRefObj<CP2PManager> m_p2pMgr;
  CQos m_qos;

  std::atomic<uint64_t> m_pendingWrite{0};   // router bytes handed to the stream, not yet written
  std::atomic<uint64_t> m_droppedFrames{0};  // frames refused for the cap
  std::atomic<CRouterSockStream*> m_carrier{nullptr};

  std::mutex m_pathLock;  // guards the frame path fields below; innermost
  bool m_pathUp = false;
  CRefObj<CEthernetDriver> m_driver;
  CRefObj<DriveReceiver> m_receiver;
  CRefObj<LocalDriver> m_localDriver;
  SendThread m_sendThread;  // last: stopped before the fields it uses go
};
