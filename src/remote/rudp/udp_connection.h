// CConnection: one reliable-UDP connection of a stack. The handshake with
// its key exchange, the one reliable message in flight with its resend timer,
// the pending queue behind it, the big message being received, keep-alive
// and the liveness check.
// Threading: every operation runs under m_lock (recursive), hooks included;
// timers and received datagrams come on the stack's network thread, sends
// and disconnects on the caller's. The pending queue has its own lock, taken
// inside m_lock. Timer messages hold a reference while they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "jingle/critical_section.h"
#include "jingle/message_queue.h"
#include "jingle/ref_count.h"
#include "jingle/socket_address.h"
#include "remote/rudp/bigbit.h"
#include "remote/rudp/sock_item.h"
#include "remote/rudp/udp_aes.h"
#include "remote/rudp/udp_datagram.h"
#include "remote/rudp/udp_rsa.h"

class CUdpStack;

class CConnection : public CSockItem, public talk_base::MessageHandler, public talk_base::RefCountInterface {
 public:
  struct PendingItem {
    const char* buf;
    int len;
    SOCK_INDEX key;
    unsigned id;
  };

  // `stack` outlives the connection's use (its table and thread are stopped
  // before it goes).
  CConnection(CUdpStack* stack, const SOCK_INDEX& key, const talk_base::SocketAddress& peer, bool connecting,
              uint8_t mode);
  ~CConnection() override;

  talk_base::CriticalSection& lock() { return m_lock; }
  unsigned LiveState() const { return m_liveState.load(); }
  const talk_base::SocketAddress& peer() const { return m_peer; }
  // Bytes of datagrams received for this key, counted before any check of
  // state: the answer budget grows with them.
  void CountReceived(size_t bytes) { m_rxWire += bytes; }

  // Under lock(), on the caller's thread: state 5, UDP_CONNECT_REQ.
  void StartConnect();
  // Under lock(), on the network thread, for a new connection made by a
  // peer's request: state 2, UDP_CONNECT_RES. False when the request cannot
  // be answered (a bad public key); then Drop() it.
  bool AcceptRequest(const quorv::rudp::DatagramView& v);
  // Ends the connection without a hook.
  void Drop() { Finish(kSilentEnd); }
  int Send(const char* buf, int len, unsigned id, bool reliable);
  int Disconnect();
  bool LastState(unsigned& received, unsigned& total) const;
  void Traffic(unsigned long long& received, unsigned long long& sent) const;

  // Under lock(), on the network thread: one checked datagram for this key.
  void OnDatagram(const quorv::rudp::DatagramView& v);

  void OnMessage(talk_base::Message* msg) override;

 private:
  enum TimerId : uint32_t { kResendTimer = 1, kKeepAliveTimer, kLivenessTimer, kReassemblyTimer, kOkRepeatTimer };
  // UDP_CONNECT_OK copies sent after the first, one round trip and then two
  // more apart. The answering side resends its answer only while its answer
  // budget lasts (twice for a request), so after two lost OKs nothing else
  // would draw one and it would stay half-open while this side sends.
  static constexpr uint32_t kOkRepeats = 2;
  static constexpr unsigned kSilentEnd = 0xFFFFFFFFu;  // Finish without OnDisconnect

  // Handshake.
  void OnConnectAnswer(const quorv::rudp::DatagramView& v);
  void OnConnectOk(const quorv::rudp::DatagramView& v);
  void SendConnectOk();
  void RoundTripMeasured();
  void TakePeerKey(const uint8_t* enc);
  // Data.
  void OnData(const quorv::rudp::DatagramView& v);
  void OnBigPiece(const quorv::rudp::DatagramView& v);
  void OnBigAnswer(const quorv::rudp::DatagramView& v);
  void StartReliable(const char* buf, int len, unsigned id);
  void SendMissingParts();
  void Acknowledged();
  void SendNextPending();
  void SendBigAnswer(bool complete, uint16_t over_aux);
  // Takes the stack's budget for the pages of the reception buffer that
  // bytes [begin, end) touch first; false (nothing taken) when it is spent.
  bool ReservePages(uint32_t begin, uint32_t end);
  void EndReception();
  // Timers.
  void ArmResend(uint32_t delay_ms);
  void StopResend();
  void OnResendTimer(uint32_t generation);
  void OnKeepAliveTimer();
  void OnLivenessTimer();
  void OnReassemblyTimer();
  void OnOkRepeatTimer();
  void GiveUp();
  // Ends the connection: timers stop, it leaves the table, OnDisconnect
  // runs with `reason` (not for kSilentEnd).
  void Finish(unsigned reason);

  // Datagram output. Answers (handshake answers and the answers to
  // acknowledge, keep alive or disconnect) are limited to a multiple of the
  // bytes received for this key: an answer over the limit is skipped.
  void Fill(UDP_CTRL_MSG* msg, uint8_t type, int32_t value, uint16_t aux) const;
  // A data message of `len` bytes (< 1359) under the send sequence, encrypted in mode 2.
  void FillData(UDP_CTRL_MSG* msg, uint8_t type, const char* buf, int len);
  void Transmit(UDP_CTRL_MSG* msg, bool answer);
  void TransmitRaw(const void* data, size_t len, bool answer);
  void KeepCopy(UDP_CTRL_MSG* msg);
  void SetState(unsigned state);
  void TouchReceive();
  CSockItem* Item();
  uint64_t Now() const;

  CUdpStack* const m_stack;
  const talk_base::SocketAddress m_peer;             // where every datagram goes
  talk_base::CriticalSection m_lock;                 // guards everything below but the atomics
  std::atomic<unsigned> m_liveState{UDP_STATE_NEW};  // `state`, readable without m_lock
  std::atomic<uint64_t> m_rxWire{0};
  bool m_finished = false;  // removed from the table; nothing more happens
  uint8_t m_mode;
  uint8_t m_peerIndex = 0;
  uint64_t m_answered = 0;  // answer bytes sent
  uint64_t m_firstHandshakeMs = 0;
  uint64_t m_lastRecvMs = 0;
  uint32_t m_baseDelay;
  int32_t m_expectSeq = 0;
  int32_t m_sendSeq = 0;

  // Keys: the peer's public key, our key (decrypts what arrives) and the
  // peer's (encrypts what we send).
  std::unique_ptr<CUdpRsa> m_peerRsa;
  CUdpAes m_ownKey;
  CUdpAes m_peerKey;

  // Resend timer: the copy it repeats, its schedule and its count.
  std::vector<uint8_t> m_resendCopy;
  bool m_resendIsAnswer = false;
  uint32_t m_resendGen = 0;
  uint64_t m_resendDue = 0;
  uint32_t m_resendCount = 0;
  uint32_t m_okRepeatsLeft = 0;
  uint64_t m_keepAliveDue = 0;
  uint64_t m_livenessDue = 0;

  // The reliable message in flight.
  bool m_busy = false;
  bool m_big = false;
  const char* m_userBuf = nullptr;
  unsigned m_userId = 0;
  int m_userLen = 0;
  std::unique_ptr<char[]> m_cipher;  // mode 2: the encrypted copy of a big message
  const char* m_bigData = nullptr;   // what the parts are cut from
  uint32_t m_bigTotal = 0;
  CBigbit m_sendBits;

  // The big message being received, made at its first datagram and gone
  // when it ends (an idle connection holds only the pointer). Its buffer is
  // made at the first part and the system commits its pages as parts are
  // written; the stack's budget is taken page by page as parts arrive
  // (`pages`, `reserved`), so a peer holds only as much as it has sent. A
  // reception whose parts stop coming is dropped by the reassembly timer
  // (one pending at a time).
  struct Reception {
    uint32_t total = 0;
    std::unique_ptr<char[]> buf;
    CBigbit bits;
    CBigbit pages;          // pages of buf paid for
    uint64_t reserved = 0;  // bytes of the stack's budget held
    uint64_t progress_ms = 0;
    uint16_t over_aux = 0;
  };
  std::unique_ptr<Reception> m_rx;
  bool m_rxTimerArmed = false;

  std::mutex m_pendingLock;  // guards m_pending; taken inside m_lock
  std::deque<PendingItem> m_pending;
};
