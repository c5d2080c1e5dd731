/*
 * CConnection is one reliable-UDP connection and also its own CSockItem, since Item answers this.
 * The connecting side runs StartConnect, then OnConnectAnswer, then SendConnectOk; the accepting
 * side runs AcceptRequest, then OnConnectOk, which moves it from state 2 to connected. Short
 * unreliable messages go out at once. Reliable or long ones go one at a time while m_busy is set,
 * and the rest wait in m_pending; long ones are split into parts that the peer confirms with a
 * bitmap after each UDP_BIGPACK_OVER. Every timer is posted to the stack's thread with this object
 * as handler and runs under m_lock. Finish ends the connection once and hands it to the table's
 * removed list.
 */
#include "remote/rudp/udp_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "jingle/time_utils.h"
#include "remote/rudp/udp_stack.h"

using namespace quorv::rudp;

namespace {

// Truncates to whole seconds for the CSockItem times, e.g. 12999 ms gives 12.
uint32_t Seconds(uint64_t ms) { return static_cast<uint32_t>(ms / 1000); }

// The unit in which a reception pays for its buffer: the system commits
// memory a page at a time as it is first written.
constexpr uint32_t kReassemblyPage = 4096;

}  // namespace

// Both keys start empty and draw on the stack's random source. The resend base is
// handshake_delay_ms until RoundTripMeasured replaces it, and the liveness clock starts at
// construction.
CConnection::CConnection(CUdpStack* stack, const SOCK_INDEX& key, const talk_base::SocketAddress& peer,
                         bool is_connecting, uint8_t mode)
    : m_stack(stack),
      m_peer(peer),
      m_mode(mode),
      m_baseDelay(stack->params().handshake_delay_ms),
      m_ownKey(false, &stack->m_random),
      m_peerKey(false, &stack->m_random) {
  index = key;
  peer_port = peer.port();
  connecting = is_connecting;
  m_lastRecvMs = Now();
  last_recv = last_send = Seconds(m_lastRecvMs);
}

CConnection::~CConnection() {
  // Normally EndReception has already given the reservation back; this covers a reception still
  // held when the last reference goes.
  if (m_rx && m_rx->reserved) m_stack->ReleaseReassembly(m_rx->reserved);
}

uint64_t CConnection::Now() const { return talk_base::Time(); }

CSockItem* CConnection::Item() { return this; }

// Only a change out of UDP_STATE_ACCEPTING calls HalfOpenDone, so the table's half-open count
// drops at most once per connection.
void CConnection::SetState(unsigned s) {
  const unsigned old = state;
  state = s;
  m_liveState.store(s);
  if (old == UDP_STATE_ACCEPTING && s != UDP_STATE_ACCEPTING) m_stack->m_table.HalfOpenDone(this);
}

void CConnection::TouchReceive() {
  m_lastRecvMs = Now();
  last_recv = Seconds(m_lastRecvMs);
}

// ---------------------------------------------------------------- output

void CConnection::Fill(UDP_CTRL_MSG* msg, uint8_t type, int32_t value, uint16_t aux) const {
  std::memset(&msg->head, 0, sizeof msg->head);
  UDP_CTRL_HEAD& h = msg->head;
  h.magic = kMagic;
  h.version = m_stack->Version();
  h.type = type;
  // The header carries the connection's mode only while the stack has encryption turned on.
  h.encrypt = m_stack->encryption() ? m_mode : uint8_t(UDP_ENCRYPT_NONE);
  h.head_len = kHeadSize;
  h.src_port = index.local_port;
  h.dst_port = index.peer_port;
  h.src_index = static_cast<uint8_t>(index.index);
  h.dst_index = m_peerIndex;
  h.value = value;
  h.aux = aux;
}

void CConnection::Transmit(UDP_CTRL_MSG* msg, bool answer) { TransmitRaw(msg, SealDatagram(msg), answer); }

// Example: with answer_factor 3 and 100 wire bytes received, answers total at most 300 bytes. Any
// answer past that is dropped without a word, and last_send is not updated.
void CConnection::TransmitRaw(const void* data, size_t len, bool answer) {
  if (answer) {
    // A forged source address must not turn us into an amplifier.
    if (m_answered + len > uint64_t(m_stack->params().answer_factor) * m_rxWire.load()) return;
    m_answered += len;
  }
  m_stack->SendDatagram(data, len, m_peer);
  last_send = Seconds(Now());
}

void CConnection::KeepCopy(UDP_CTRL_MSG* msg) {
  // Copies header, body and the CRC bytes after them as they stand in msg. Callers take the copy
  // right after Transmit, so a resend repeats the bytes that went out.
  const size_t len = size_t(msg->head.head_len) + msg->head.body_len + kCrcSize;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(msg);
  m_resendCopy.assign(p, p + len);
}

// ---------------------------------------------------------------- timers

namespace {

void PostAt(talk_base::Thread& thread, talk_base::MessageHandler* handler, uint32_t id, uint64_t due, uint64_t now,
            std::unique_ptr<talk_base::MessageData> data = nullptr) {
  // Timers keep their own schedule: one that fires late does not push the
  // next one back (a moved test clock fires all that are due at once).
  const uint64_t delay = due > now ? due - now : 0;
  // PostDelayed takes an int, so longer delays are clamped to its maximum.
  thread.PostDelayed(static_cast<int>(std::min<uint64_t>(delay, 0x7FFFFFFF)), handler, id, std::move(data));
}

}  // namespace

void CConnection::ArmResend(uint32_t delay_ms) {
  // Bumping the generation voids a resend message that Clear cannot reach, such as one already
  // being handled. OnResendTimer drops any message whose generation differs.
  ++m_resendGen;
  m_stack->m_thread.Clear(this, kResendTimer);
  const uint64_t now = Now();
  m_resendDue = now + delay_ms;
  PostAt(m_stack->m_thread, this, kResendTimer, m_resendDue, now,
         std::make_unique<talk_base::TypedMessageData<uint32_t>>(m_resendGen));
}

void CConnection::StopResend() {
  ++m_resendGen;
  // Swapping with an empty vector frees the memory, and the empty copy alone also stops
  // OnResendTimer.
  std::vector<uint8_t>().swap(m_resendCopy);
  m_stack->m_thread.Clear(this, kResendTimer);
}

void CConnection::OnMessage(talk_base::Message* msg) {
  // The table may let go of this connection while a timer runs on it.
  talk_base::scoped_refptr<CConnection> hold(this);
  talk_base::CritScope lock(&m_lock);
  // After Finish no timer acts, even one already queued.
  if (m_finished) return;
  switch (msg->message_id) {
    case kResendTimer:
      OnResendTimer(static_cast<talk_base::TypedMessageData<uint32_t>*>(msg->pdata.get())->data());
      break;
    case kKeepAliveTimer:
      OnKeepAliveTimer();
      break;
    case kLivenessTimer:
      OnLivenessTimer();
      break;
    case kReassemblyTimer:
      OnReassemblyTimer();
      break;
    case kOkRepeatTimer:
      OnOkRepeatTimer();
      break;
  }
}

void CConnection::OnResendTimer(uint32_t generation) {
  if (generation != m_resendGen || m_resendCopy.empty()) return;
  const uint32_t n = m_resendCount;
  TransmitRaw(m_resendCopy.data(), m_resendCopy.size(), m_resendIsAnswer);
  ++m_resendCount;
  // Resends go on while the count before this send is below resend_limit. With resend_limit 2
  // there are three resends (n = 0, 1, 2), then GiveUp. Each due time is added to the previous due
  // time, not to now.
  if (n < m_stack->params().resend_limit) {
    // Waits of 1, 1, 2, 3, 4, 5, 11, 12, ... times the base: steps of five.
    m_resendDue += uint64_t(m_baseDelay) * (5 * (n / 5) + n + 1);
    PostAt(m_stack->m_thread, this, kResendTimer, m_resendDue, Now(),
           std::make_unique<talk_base::TypedMessageData<uint32_t>>(m_resendGen));
    return;
  }
  GiveUp();
}

void CConnection::OnOkRepeatTimer() {
  if (state != UDP_STATE_CONNECTED || m_okRepeatsLeft == 0) return;
  --m_okRepeatsLeft;
  SendConnectOk();
  // The first repeat comes one base delay after connecting, and later ones every two base delays,
  // kOkRepeats in all.
  if (m_okRepeatsLeft > 0) PostAt(m_stack->m_thread, this, kOkRepeatTimer, Now() + 2 * uint64_t(m_baseDelay), Now());
}

void CConnection::GiveUp() {
  // The message in flight is reported failed before the connection ends. If that hook already
  // finished the connection, nothing more is done.
  if (m_busy) {
    m_busy = false;
    m_stack->OnSendFailed(Item(), m_userId, m_userBuf, kSendFailedCode, 0);
    if (m_finished) return;
  }
  Finish(0);
}

void CConnection::OnKeepAliveTimer() {
  if (state == UDP_STATE_CONNECTED) {
    UDP_CTRL_MSG msg;
    Fill(&msg, UDP_KEEPALIVE, 0, 0);
    Transmit(&msg, false);
  }
  // This timer is armed only in OnConnectAnswer, so only the connecting side sends keep-alives. In
  // other states it keeps its schedule without sending.
  m_keepAliveDue += m_stack->params().keepalive_ms;
  PostAt(m_stack->m_thread, this, kKeepAliveTimer, m_keepAliveDue, Now());
}

void CConnection::OnLivenessTimer() {
  const uint64_t now = Now();
  // This timer is armed from StartConnect and AcceptRequest, so it also ends a handshake that
  // hears nothing for liveness_limit_ms.
  if (now - m_lastRecvMs >= m_stack->params().liveness_limit_ms) {
    Finish(0);
    return;
  }
  m_livenessDue += m_stack->params().liveness_check_ms;
  PostAt(m_stack->m_thread, this, kLivenessTimer, m_livenessDue, now);
}

void CConnection::OnReassemblyTimer() {
  m_rxTimerArmed = false;
  if (!m_rx) return;
  const uint64_t now = Now();
  const uint64_t stall = m_stack->params().reassembly_stall_ms;
  // progress_ms moves only when a new part is stored, so repeats and end markers do not keep a
  // stalled reception alive.
  if (now - m_rx->progress_ms >= stall) {
    // The sender stopped: the memory goes. Its next end marker, if any,
    // starts the message afresh.
    EndReception();
    return;
  }
  m_rxTimerArmed = true;
  PostAt(m_stack->m_thread, this, kReassemblyTimer, m_rx->progress_ms + stall, now);
}

// m_finished is set first, so hooks that call back in return at once. Reason is 0 for give-up and
// lost liveness, 1 when our UDP_DISCONNECT is answered, and 2 on the peer's UDP_DISCONNECT.
void CConnection::Finish(unsigned reason) {
  if (m_finished) return;
  m_finished = true;
  StopResend();
  m_stack->m_thread.Clear(this);
  EndReception();
  m_stack->m_table.Remove(this);
  {
    // Messages still queued stay their callers'; nothing reports them.
    std::lock_guard<std::mutex> g(m_pendingLock);
    m_pending.clear();
  }
  if (reason != kSilentEnd) m_stack->OnDisconnect(Item(), reason);
}

// ---------------------------------------------------------------- handshake

void CConnection::StartConnect() {
  SetState(UDP_STATE_CONNECTING);
  m_peerIndex = static_cast<uint8_t>(index.index);  // the request repeats our own index
  m_firstHandshakeMs = Now();
  TouchReceive();
  UDP_CTRL_MSG msg;
  Fill(&msg, UDP_CONNECT_REQ, 0, UDP_STATE_CONNECTING);
  if (m_mode == UDP_ENCRYPT_RSA_AES) {
    const std::string& pem = m_stack->m_pem;
    // Body: u16 PEM length, then zero bytes to offset 6, then the PEM and two trailing zero bytes.
    // A 450-byte PEM gives a 458-byte body.
    std::memset(msg.body, 0, pem.size() + 8);
    WriteU16(msg.body, static_cast<uint16_t>(pem.size()));
    std::memcpy(msg.body + 6, pem.data(), pem.size());
    msg.head.body_len = static_cast<uint16_t>(pem.size() + 8);
  }
  Transmit(&msg, false);
  KeepCopy(&msg);
  m_resendIsAnswer = false;
  ArmResend(m_baseDelay);
  m_livenessDue = m_firstHandshakeMs + m_stack->params().liveness_check_ms;
  PostAt(m_stack->m_thread, this, kLivenessTimer, m_livenessDue, m_firstHandshakeMs);
}

bool CConnection::AcceptRequest(const DatagramView& v) {
  // Mode 2 only when this stack encrypts and the request asks for RSA+AES; otherwise the
  // connection is plain.
  m_mode = (m_stack->encryption() && v.head.encrypt == UDP_ENCRYPT_RSA_AES) ? UDP_ENCRYPT_RSA_AES : UDP_ENCRYPT_NONE;
  if (m_mode == UDP_ENCRYPT_RSA_AES) {
    m_peerRsa = std::make_unique<CUdpRsa>(&m_stack->m_random);
    // A false return comes before SetState, so the connection never counts as half-open.
    if (!m_peerRsa->pem_read_public_key(v.pem, v.pem_len)) return false;
    m_ownKey.rand_key();
    if (!m_ownKey.has_key()) return false;
  }
  m_peerIndex = v.head.src_index;
  m_firstHandshakeMs = Now();
  TouchReceive();
  SetState(UDP_STATE_ACCEPTING);

  UDP_CTRL_MSG msg;
  Fill(&msg, UDP_CONNECT_RES, 1, UDP_STATE_ACCEPTING);
  if (m_mode == UDP_ENCRYPT_RSA_AES) {
    const std::string& pem = m_stack->m_pem;
    char key[kAesKeySize];
    int key_len = 0;
    m_ownKey.get_key(key, key_len);
    uint8_t enc[kRsaCipherSize];
    const int enc_len = m_peerRsa->encode(reinterpret_cast<const unsigned char*>(key), key_len, enc);
    std::memset(key, 0, sizeof key);
    if (enc_len != kRsaCipherSize) return false;
    // Body: u16 PEM length, u16 cipher size, u16 AES key size, then the PEM, the RSA-encrypted own
    // key and two zero bytes.
    const size_t body = pem.size() + kRsaCipherSize + 8;
    std::memset(msg.body, 0, body);
    WriteU16(msg.body, static_cast<uint16_t>(pem.size()));
    WriteU16(msg.body + 2, kRsaCipherSize);
    WriteU16(msg.body + 4, kAesKeySize);
    std::memcpy(msg.body + 6, pem.data(), pem.size());
    std::memcpy(msg.body + 6 + pem.size(), enc, kRsaCipherSize);
    msg.head.body_len = static_cast<uint16_t>(body);
  } else {
    uint32_t word = 0;
    m_stack->m_random.Fill(reinterpret_cast<unsigned char*>(&word), sizeof word);
    WriteU32(msg.body, word);
    msg.head.body_len = 4;
  }
  // This answers a request from an unchecked address, so it is counted against the answer budget,
  // and so are its resends (m_resendIsAnswer).
  Transmit(&msg, true);
  KeepCopy(&msg);
  m_resendIsAnswer = true;
  ArmResend(m_baseDelay);
  m_livenessDue = m_firstHandshakeMs + m_stack->params().liveness_check_ms;
  PostAt(m_stack->m_thread, this, kLivenessTimer, m_livenessDue, m_firstHandshakeMs);
  return true;
}

void CConnection::TakePeerKey(const uint8_t* enc) {
  unsigned char plain[1024];
  const int n = m_stack->m_rsa.decode(enc, kRsaCipherSize, plain);
  // Only a result of exactly kAesKeySize bytes is taken as the peer's key.
  if (n == kAesKeySize) {
    m_peerKey.set_key_(reinterpret_cast<const char*>(plain), n);
  } else {
    // Carry on exactly as on success, so the answer tells nothing about the
    // padding; the connection then simply cannot read what it receives.
    std::printf("rsa_decode failed\n");
    m_peerKey.rand_key();
  }
  std::memset(plain, 0, sizeof plain);
}

void CConnection::RoundTripMeasured() {
  // The +1 keeps the delay above zero. Example: handshake started at 1000 ms and answered at 1080
  // ms gives 81 ms, raised to min_delay_ms if that is larger.
  const uint64_t rtt = Now() - m_firstHandshakeMs + 1;
  m_baseDelay = static_cast<uint32_t>(std::max<uint64_t>(rtt, m_stack->params().min_delay_ms));
}

void CConnection::OnConnectAnswer(const DatagramView& v) {
  // A repeated answer means our UDP_CONNECT_OK was lost, so it is sent again.
  if (state == UDP_STATE_CONNECTED) {
    std::printf("duplicate UDP_CONNECT_RES received\n");
    TouchReceive();
    SendConnectOk();
    return;
  }
  if (state != UDP_STATE_CONNECTING) return;
  const uint8_t mode =
      (m_stack->encryption() && v.head.encrypt == UDP_ENCRYPT_RSA_AES) ? UDP_ENCRYPT_RSA_AES : UDP_ENCRYPT_NONE;
  if (mode == UDP_ENCRYPT_RSA_AES) {
    // Without the answering stack's key our own cannot be sent: wait for a
    // better answer.
    auto rsa = std::make_unique<CUdpRsa>(&m_stack->m_random);
    // Returning here leaves the state CONNECTING and the resend timer running, so the request
    // keeps going out.
    if (!rsa->pem_read_public_key(v.pem, v.pem_len)) return;
    m_ownKey.rand_key();
    if (!m_ownKey.has_key()) return;
    m_peerRsa = std::move(rsa);
    TakePeerKey(v.enc_key);
  }
  m_mode = mode;
  StopResend();
  RoundTripMeasured();
  m_peerIndex = v.head.src_index;
  TouchReceive();
  // Sent before SetState, so the first OK carries the connecting state in aux, and
  // OnOkRepeatTimer's repeats carry the connected state.
  SendConnectOk();
  SetState(UDP_STATE_CONNECTED);
  m_okRepeatsLeft = kOkRepeats;
  PostAt(m_stack->m_thread, this, kOkRepeatTimer, Now() + m_baseDelay, Now());
  m_sendSeq = m_expectSeq = 1;
  m_keepAliveDue = Now() + m_stack->params().keepalive_ms;
  PostAt(m_stack->m_thread, this, kKeepAliveTimer, m_keepAliveDue, Now());
  m_stack->OnConnectOK(Item(), 0);
}

void CConnection::SendConnectOk() {
  UDP_CTRL_MSG msg;
  Fill(&msg, UDP_CONNECT_OK, 1, static_cast<uint16_t>(state));
  // m_peerRsa is set only by a mode-2 handshake. On an encode failure nothing is sent. Body: u16
  // cipher size, u16 key size, encrypted key and two zero bytes.
  if (m_mode == UDP_ENCRYPT_RSA_AES && m_peerRsa) {
    char key[kAesKeySize];
    int key_len = 0;
    m_ownKey.get_key(key, key_len);
    uint8_t enc[kRsaCipherSize];
    const int enc_len = m_peerRsa->encode(reinterpret_cast<const unsigned char*>(key), key_len, enc);
    std::memset(key, 0, sizeof key);
    if (enc_len != kRsaCipherSize) return;
    std::memset(msg.body, 0, kRsaCipherSize + 6);
    WriteU16(msg.body, kRsaCipherSize);
    WriteU16(msg.body + 2, kAesKeySize);
    std::memcpy(msg.body + 4, enc, kRsaCipherSize);
    msg.head.body_len = kRsaCipherSize + 6;
  }
  Transmit(&msg, false);
}

void CConnection::OnConnectOk(const DatagramView& v) {
  if (state == UDP_STATE_CONNECTED) {
    std::printf("duplicate UDP_CONNECT_OK received\n");
    return;
  }
  if (state != UDP_STATE_ACCEPTING) return;
  // A mode-2 connection needs the key; an answer without one is not taken.
  if (m_mode == UDP_ENCRYPT_RSA_AES && !v.enc_key) return;
  StopResend();
  RoundTripMeasured();
  if (m_mode == UDP_ENCRYPT_RSA_AES) TakePeerKey(v.enc_key);
  TouchReceive();
  SetState(UDP_STATE_CONNECTED);
  m_sendSeq = m_expectSeq = 1;
  m_stack->OnConnectOK(Item(), 1);
}

// ---------------------------------------------------------------- receiving

void CConnection::OnDatagram(const DatagramView& v) {
  if (m_finished) return;
  // Read before the switch, because UDP_DISCONNECT changes the state.
  const bool closing = state == UDP_STATE_DISCONNECTING;
  switch (v.head.type) {
    case UDP_CONNECT_RES:
      OnConnectAnswer(v);
      break;
    case UDP_CONNECT_OK:
      OnConnectOk(v);
      break;
    case UDP_DATA:
    case UDP_DATA_RELIABLE:
      OnData(v);
      break;
    case UDP_BIGPACK_PART:
    case UDP_BIGPACK_OVER:
      OnBigPiece(v);
      break;
    case UDP_BIGPACK_RES:
      OnBigAnswer(v);
      break;
    case UDP_ACK_RES:
      // Only an acknowledgement of the message in flight counts: its value is that message's
      // sequence plus one.
      if (state == UDP_STATE_CONNECTED && m_busy && v.head.value == m_sendSeq + 1) {
        TouchReceive();
        Acknowledged();
      }
      break;
    case UDP_KEEPALIVE:
      // A disconnecting connection neither answers nor counts keep-alives,
      // so a lost UDP_DISCONNECT still ends both sides by liveness.
      if (closing) break;
      TouchReceive();
      {
        UDP_CTRL_MSG msg;
        Fill(&msg, UDP_KEEPALIVE_RES, 0, 0);
        Transmit(&msg, true);
      }
      break;
    case UDP_KEEPALIVE_RES:
    case UDP_PSEUDOTCP:
      if (!closing) TouchReceive();
      break;
    // The answer is sent once, counted against the budget, and the connection ends with reason 2
    // straight away.
    case UDP_DISCONNECT: {
      TouchReceive();
      SetState(UDP_STATE_DISCONNECTING);
      UDP_CTRL_MSG msg;
      Fill(&msg, UDP_DISCONNECT_RES, 0, UDP_STATE_DISCONNECTING);
      Transmit(&msg, true);
      Finish(2);
      break;
    }
    // Taken in any state and ends with reason 1.
    case UDP_DISCONNECT_RES:
      TouchReceive();
      Finish(1);
      break;
    default:
      break;
  }
}

void CConnection::OnData(const DatagramView& v) {
  if (state != UDP_STATE_CONNECTED) {
    std::printf("on normal data before connected!!!\n");
    return;
  }
  TouchReceive();
  const int32_t value = v.head.value;
  const bool reliable = v.head.type == UDP_DATA_RELIABLE;
  // Only the expected sequence or 0 is delivered. An unreliable message carries the current send
  // sequence and does not advance m_expectSeq, so it is delivered each time it arrives.
  if (value == m_expectSeq || value == 0) {
    const char* data = reinterpret_cast<const char*>(v.body);
    int len = static_cast<int>(v.body_len);
    char plain[kMaxBody];
    if (m_mode == UDP_ENCRYPT_RSA_AES) {
      len = m_ownKey.crypt_into(data, len, plain, false);
      if (len <= 0) return;  // not whole blocks: not ours to acknowledge
      data = plain;
    }
    received += uint64_t(len);
    m_stack->OnRecieve(Item(), data, len);
    // The hook may finish the connection, in which case no acknowledgement goes out.
    if (!reliable || m_finished) return;
    UDP_CTRL_MSG msg;
    // The acknowledgement carries value + 1, which equals m_expectSeq once it is incremented
    // below.
    Fill(&msg, UDP_ACK_RES, value + 1, 0);
    Transmit(&msg, true);
    ++m_expectSeq;
    return;
  }
  // A repeat of something delivered (its acknowledgement was lost), or an
  // unreliable message from that window: acknowledge again, deliver nothing.
  UDP_CTRL_MSG msg;
  Fill(&msg, UDP_ACK_RES, value + 1, 0);
  Transmit(&msg, true);
}

void CConnection::OnBigPiece(const DatagramView& v) {
  if (state != UDP_STATE_CONNECTED) {
    std::printf("on big data before connected!!!\n");
    return;
  }
  const int32_t value = v.head.value;
  const bool over = v.head.type == UDP_BIGPACK_OVER;
  if (value == m_expectSeq - 1) {
    // Already complete: the complete answer was lost. It carries that
    // packet's sequence, which the sender matches.
    TouchReceive();
    SendBigAnswer(true, static_cast<uint16_t>(value));
    return;
  }
  if (value != m_expectSeq) return;
  const uint32_t total = v.total;
  const bool mode2 = m_mode == UDP_ENCRYPT_RSA_AES;
  // A new reception takes totals from 1 to kMaxMessage, and in mode 2 only whole 16-byte blocks. A
  // reception already under way takes only its own total.
  if (m_rx ? total != m_rx->total : (total < 1 || total > kMaxMessage || (mode2 && total % 16 != 0))) return;
  const uint32_t parts = PartCount(total);
  // Each datagram is checked whole before it starts or changes a reception.
  if (!over) {
    const uint32_t part = v.head.aux;
    // The part index must lie within the parts and the body must have exactly that part's length.
    if (part >= parts || v.body_len != PartLength(total, part)) return;
  } else if (mode2 && !(v.plain <= total && v.plain + 16 >= total)) {
    // Never acknowledge what cannot be delivered. Padding is 1 to 16 bytes,
    // so the plain size lies within the last block.
    return;
  }
  TouchReceive();
  if (!m_rx) {
    m_rx = std::make_unique<Reception>();
    m_rx->total = total;
    m_rx->bits.reset(parts);
    m_rx->progress_ms = Now();
    if (!m_rxTimerArmed) {
      m_rxTimerArmed = true;
      PostAt(m_stack->m_thread, this, kReassemblyTimer, m_rx->progress_ms + m_stack->params().reassembly_stall_ms,
             m_rx->progress_ms);
    }
  }
  if (!over) {
    const uint32_t part = v.head.aux;
    // A part already held is dropped without updating progress.
    if (m_rx->bits[part]) return;
    if (!m_rx->buf) {
      // The buffer is made at the first part, so a reception known only from an end marker holds
      // no memory. Pages round up: total 10000 gives 3 page bits.
      m_rx->buf.reset(new char[m_rx->total]);
      m_rx->pages.reset((m_rx->total + kReassemblyPage - 1) / kReassemblyPage);
    }
    // Over the budget the part is left out; the sender's next round brings
    // it again once other receptions have ended.
    const uint32_t begin = part * kPartSize;
    if (!ReservePages(begin, begin + v.body_len)) return;
    std::memcpy(m_rx->buf.get() + begin, v.body, v.body_len);
    m_rx->bits.set(part, true);
    m_rx->progress_ms = Now();
    return;
  }
  m_rx->over_aux = v.head.aux;
  // Not complete: the answer sends the bitmap of parts held, and the sender then sends only what
  // is missing.
  if (m_rx->bits.count() < parts) {
    SendBigAnswer(false, m_rx->over_aux);
    return;
  }
  int len = static_cast<int>(m_rx->total);
  if (mode2) {
    const int plain = m_ownKey.crypt_into(m_rx->buf.get(), len, m_rx->buf.get(), false);
    // The plain size announced in the end marker must not exceed what the padding leaves;
    // otherwise the reception is dropped unacknowledged.
    if (plain <= 0 || v.plain > uint32_t(plain)) {
      EndReception();
      return;
    }
    len = static_cast<int>(v.plain);
  }
  // Advanced before the answer, so the answer's value is the next sequence the sender must use.
  ++m_expectSeq;
  SendBigAnswer(true, m_rx->over_aux);
  received += uint64_t(len);
  // Delivered after the reception has ended (the hook may send, or end the
  // connection); its memory stays paid for until the hook returns.
  std::unique_ptr<char[]> data = std::move(m_rx->buf);
  const uint64_t reserved = m_rx->reserved;
  m_rx->reserved = 0;
  EndReception();
  m_stack->OnRecieve(Item(), data.get(), len);
  data.reset();
  m_stack->ReleaseReassembly(reserved);
}

bool CConnection::ReservePages(uint32_t begin, uint32_t end) {
  const uint32_t first = begin / kReassemblyPage;
  // Covers the pages of [begin, end): begin 4000 and end 5200 span pages 0 and 1.
  const uint32_t last = (end - 1) / kReassemblyPage;
  uint64_t need = 0;
  for (uint32_t page = first; page <= last; ++page) {
    if (!m_rx->pages[page]) need += kReassemblyPage;
  }
  if (need == 0) return true;
  // All or nothing: when the stack refuses, no page is marked and nothing is reserved.
  if (!m_stack->ReserveReassembly(need)) return false;
  for (uint32_t page = first; page <= last; ++page) m_rx->pages.set(page, true);
  m_rx->reserved += need;
  return true;
}

void CConnection::EndReception() {
  if (!m_rx) return;
  if (m_rx->reserved) m_stack->ReleaseReassembly(m_rx->reserved);
  m_rx.reset();
}

void CConnection::SendBigAnswer(bool complete, uint16_t over_aux) {
  UDP_CTRL_MSG msg;
  Fill(&msg, UDP_BIGPACK_RES, m_expectSeq, 0);
  // Body: u32 complete flag and u16 echoed end-marker aux. A complete answer adds six zero bytes
  // (12 in all); otherwise a u16 word count and the bitmap words follow.
  WriteU32(msg.body, complete ? 1 : 0);
  WriteU16(msg.body + 4, over_aux);
  if (complete) {
    std::memset(msg.body + 6, 0, 6);
    msg.head.body_len = 12;
  } else {
    const uint32_t words = m_rx->bits.words();
    WriteU16(msg.body + 6, static_cast<uint16_t>(words));
    std::vector<uint32_t> bits(words);
    m_rx->bits.Copy(bits.data(), words);
    std::memcpy(msg.body + 8, bits.data(), 4 * size_t(words));
    msg.head.body_len = static_cast<uint16_t>(8 + 4 * words);
  }
  Transmit(&msg, true);
}

// ---------------------------------------------------------------- sending

void CConnection::FillData(UDP_CTRL_MSG* msg, uint8_t type, const char* buf, int len) {
  Fill(msg, type, m_sendSeq, 0);
  if (m_mode == UDP_ENCRYPT_RSA_AES) {
    // In mode 2 the body is the padded ciphertext, EncryptedLength(len) bytes.
    int n = m_peerKey.crypt_into(buf, len, reinterpret_cast<char*>(msg->body), true);
    msg->head.body_len = static_cast<uint16_t>(n);
  } else {
    std::memcpy(msg->body, buf, size_t(len));
    msg->head.body_len = static_cast<uint16_t>(len);
  }
}

int CConnection::Send(const char* buf, int len, unsigned id, bool reliable) {
  if (m_finished || state != UDP_STATE_CONNECTED) return kErrNoConnection;
  const bool mode2 = m_mode == UDP_ENCRYPT_RSA_AES;
  // Encryption pads: the largest encrypted message must still fit the parts.
  if (mode2 && uint32_t(len) >= kMaxMessage) return kErrTooLong;
  // Only a short unreliable message goes out at once and is reported sent at once. Everything else
  // goes one message at a time through StartReliable.
  if (uint32_t(len) < kBigThreshold && !reliable) {
    UDP_CTRL_MSG msg;
    FillData(&msg, UDP_DATA, buf, len);
    Transmit(&msg, false);
    sent += uint64_t(len);
    m_stack->OnSendOk(Item(), id, buf);
    return 0;
  }
  if (m_busy) {
    std::lock_guard<std::mutex> g(m_pendingLock);
    // The buffer is not copied: it stays the caller's and must live until its hook reports it.
    m_pending.push_back(PendingItem{buf, len, index, id});
    return 0;
  }
  StartReliable(buf, len, id);
  return 0;
}

void CConnection::StartReliable(const char* buf, int len, unsigned id) {
  m_busy = true;
  m_userBuf = buf;
  m_userLen = len;
  m_userId = id;
  m_resendCount = 0;
  const bool mode2 = m_mode == UDP_ENCRYPT_RSA_AES;
  // A short reliable message is one sequenced datagram resent by the timer until acknowledged.
  if (uint32_t(len) < kBigThreshold) {
    m_big = false;
    UDP_CTRL_MSG msg;
    FillData(&msg, UDP_DATA_RELIABLE, buf, len);
    Transmit(&msg, false);
    KeepCopy(&msg);
    m_resendIsAnswer = false;
    ArmResend(m_baseDelay);
    return;
  }
  m_big = true;
  if (mode2) {
    // In mode 2 the parts come from an encrypted copy, and m_bigTotal is the ciphertext length.
    // Plain parts are read straight from the caller's buffer.
    m_cipher.reset(new char[size_t(CUdpAes::EncryptedLength(len))]);
    m_bigTotal = static_cast<uint32_t>(m_peerKey.crypt_into(buf, len, m_cipher.get(), true));
    m_bigData = m_cipher.get();
  } else {
    m_bigTotal = static_cast<uint32_t>(len);
    m_bigData = buf;
  }
  m_sendBits.reset(PartCount(m_bigTotal));
  SendMissingParts();
}

void CConnection::SendMissingParts() {
  // Parts go out in batches, each batch in one system call where the
  // socket has one; the datagrams are the same as one by one.
  constexpr uint32_t kBatch = 32;
  std::unique_ptr<UDP_CTRL_MSG[]> batch(new UDP_CTRL_MSG[kBatch]);
  talk_base::AsyncSocket::OutDatagram out[kBatch];
  uint32_t filled = 0;
  auto flush = [&] {
    if (filled == 0) return;
    m_stack->SendDatagrams(out, filled, m_peer);
    last_send = Seconds(Now());
    filled = 0;
  };
  const uint32_t parts = PartCount(m_bigTotal);
  for (uint32_t i = 0; i < parts; ++i) {
    // A set bit is a part the peer holds. The bitmap starts empty, so the first round sends every
    // part.
    if (m_sendBits[i]) continue;
    const uint32_t len = PartLength(m_bigTotal, i);
    UDP_CTRL_MSG& part = batch[filled];
    Fill(&part, UDP_BIGPACK_PART, m_sendSeq, static_cast<uint16_t>(i));
    part.head.head_len = kBigHeadSize;
    part.head.big_flag = 1;
    part.head.body_len = static_cast<uint16_t>(len);
    WriteU32(part.body, m_bigTotal);
    // The body starts with the u32 total, and the part's bytes follow it.
    std::memcpy(part.body + (kBigHeadSize - kHeadSize), m_bigData + size_t(i) * kPartSize, len);
    out[filled] = {&part, SealDatagram(&part)};
    if (++filled == kBatch) flush();
  }
  flush();
  UDP_CTRL_MSG msg;
  // aux carries the low 16 bits of the sequence; the receiver echoes it and OnBigAnswer matches
  // it.
  Fill(&msg, UDP_BIGPACK_OVER, m_sendSeq, static_cast<uint16_t>(m_sendSeq));
  WriteU32(msg.body, m_bigTotal);
  // Body: u32 total and, in mode 2, the plain length (else 0).
  WriteU32(msg.body + 4, m_mode == UDP_ENCRYPT_RSA_AES ? uint32_t(m_userLen) : 0);
  msg.head.body_len = 8;
  Transmit(&msg, false);
  KeepCopy(&msg);
  m_resendIsAnswer = false;
  // Only the end marker is resent by the timer. Missing parts go out again only when a bitmap
  // answer arrives.
  ArmResend(m_baseDelay);
}

void CConnection::OnBigAnswer(const DatagramView& v) {
  if (state != UDP_STATE_CONNECTED || !m_busy || !m_big) return;
  if (v.over_aux != static_cast<uint16_t>(m_sendSeq)) return;
  TouchReceive();
  if (v.complete) {
    if (v.head.value == m_sendSeq + 1) Acknowledged();
    return;
  }
  StopResend();
  // Each bitmap answer restarts the resend count, so a slow but advancing transfer is not given
  // up.
  m_resendCount = 0;
  const uint32_t parts = PartCount(m_bigTotal);
  // A bitmap with more words than the message needs is cut to the needed words.
  const uint32_t take = std::min<uint32_t>(v.words, (parts + 31) / 32);
  std::vector<uint32_t> words(take);
  std::memcpy(words.data(), v.bitmap, 4 * size_t(take));
  m_sendBits.Init(words.data(), parts, take);
  SendMissingParts();
}

void CConnection::Acknowledged() {
  StopResend();
  m_resendCount = 0;
  sent += uint64_t(m_userLen);
  m_cipher.reset();
  m_sendBits.release();
  m_bigData = nullptr;
  const char* buf = m_userBuf;
  const unsigned id = m_userId;
  // The sequence moves on before the hook: an unacknowledged message that
  // the hook sends carries the number the peer now expects (the old one
  // would be dropped there). Still busy during the hook: a reliable message
  // it sends queues behind the others.
  ++m_sendSeq;
  m_stack->OnSendOk(Item(), id, buf);
  if (m_finished) return;
  // Cleared only after the hook, and only if the hook left the connection open. The next queued
  // message then starts.
  m_busy = false;
  m_big = false;
  m_userBuf = nullptr;
  SendNextPending();
}

void CConnection::SendNextPending() {
  // Runs only when no message is in flight and the connection is connected; otherwise the queue
  // waits.
  if (m_busy || state != UDP_STATE_CONNECTED) return;
  PendingItem next;
  {
    std::lock_guard<std::mutex> g(m_pendingLock);
    if (m_pending.empty()) return;
    next = m_pending.front();
    m_pending.pop_front();
  }
  StartReliable(next.buf, next.len, next.id);
}

int CConnection::Disconnect() {
  if (m_finished) return kErrNoConnection;
  if (state == UDP_STATE_DISCONNECTING) return 0;  // sent once: a repeat could end a newer connection
  UDP_CTRL_MSG msg;
  Fill(&msg, UDP_DISCONNECT, 0, UDP_STATE_DISCONNECTING);
  Transmit(&msg, false);
  // UDP_DISCONNECT is not resent. The connection ends on UDP_DISCONNECT_RES, or by liveness if
  // that never comes.
  SetState(UDP_STATE_DISCONNECTING);
  return 0;
}

bool CConnection::LastState(unsigned& rx, unsigned& total) const {
  if (!m_rx) return false;
  total = m_rx->total;
  // Counted in whole parts and capped at the total, since the last part may be shorter.
  rx = static_cast<unsigned>(std::min<uint64_t>(uint64_t(m_rx->bits.count()) * kPartSize, m_rx->total));
  return true;
}

void CConnection::Traffic(unsigned long long& rx, unsigned long long& tx) const {
  rx = received;
  tx = sent;
}
