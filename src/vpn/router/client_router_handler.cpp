/*
 * Runs one group's connection to the router on the client side. OnConnect writes a text preamble
 * and a login message, then registers with the P2P acceptor; a zero login result opens the frame
 * queue and starts the frame path (a local driver for group type 2, otherwise a receiver on the
 * shared card) together with the send thread. Outgoing frames pass through the QoS queue into
 * batched frame messages, capped by the write backlog, while incoming frames go to the card.
 * Forwarded messages carry the echo keep-alive and the P2P request/response exchange. Each P2P
 * step waits for the acceptor's address answer, which arrives with kind 0, 1 or 2. A disconnect
 * found by this handler's own write is deferred to the reactor, because OnDisconnect joins the
 * send thread.
 */
#include "vpn/router/client_router_handler.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "core/base/task_bind.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/buffer/store_buffer.h"
#include "core/message/msg_package.h"
#include "jingle/time_utils.h"
#include "vpn/client/base_vpn_client.h"
#include "vpn/p2p/base_p2p_acceptor.h"

namespace {

// Every message, and every message nested in a forward, begins with a head of this size.
constexpr uint32_t kHead = sizeof(_VELK_MSG_HEAD);

// Reads four bytes in host order through memcpy, so message fields need no alignment.
uint32_t U32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Milliseconds of the monotonic clock: the message-queue clock, which tests drive.
uint64_t NowMs() { return talk_base::Time(); }

// The handler whose Write this thread is inside: a disconnect reported to it
// now was found by that write.
thread_local const CClientRouterHandler* t_writing = nullptr;

}  // namespace

// Settings come from the client, or are defaults when there is none; the request window starts at
// request_window_s. The send thread is only bound to this handler here and is started by
// StartFramePath.
CClientRouterHandler::CClientRouterHandler(IBaseStream& stream, CBaseVpnClient* client, CRefObj<CGlobalEthDriver> card,
                                           VpnGroupItem group, VpnClientSession session)
    : CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long>(stream, vpn_router::kMaxMessage),
      m_client(client),
      m_card(std::move(card)),
      m_group(std::move(group)),
      m_session(std::move(session)),
      m_settings(client ? client->Settings() : VpnSettings()),
      m_window(m_settings.request_window_s),
      m_members(new CReference_T<CMembersMgr>(client)),
      m_p2pMgr(new CP2PManager()),
      m_sendThread(this) {
  m_members->set_group_id(static_cast<unsigned int>(m_group.id));
}

// The client's reference for a running send thread keeps the handler until
// the thread has been joined: here it has ended (or never ran).
CClientRouterHandler::~CClientRouterHandler() { StopFramePath(); }

// Null when the handler has no client; every P2P step checks this before using it.
CBaseP2PAcceptor* CClientRouterHandler::Acceptor() const { return m_client ? &m_client->P2PAcceptor() : nullptr; }

// The base dispatches each received message by type through this table; End() terminates it and
// entry_size is the stride.
const CClientRouterHandler::MapEntry* CClientRouterHandler::GetSeparationMessageMap(unsigned long& entry_size) const {
  static const MapEntry map[] = {Entry<&CClientRouterHandler::OnLogonRes>(vpn_router::kMsgLoginResult),
                                 Entry<&CClientRouterHandler::OnReceiveEthernetFrame>(vpn_router::kMsgFrame),
                                 Entry<&CClientRouterHandler::OnUpdateMembers>(vpn_router::kMsgMembers),
                                 Entry<&CClientRouterHandler::OnForwardMessage>(vpn_router::kMsgForward),
                                 Entry<&CClientRouterHandler::OnCtrlLeaveGroup>(vpn_router::kMsgLeaveGroup),
                                 End()};
  entry_size = sizeof(MapEntry);
  return map;
}

// Example: the send thread writes a batch, and the stream finds the connection gone and reports
// client_disconnect inside that Write. Running OnDisconnect there would make the send thread try
// to join itself, so the disconnect is deferred instead.
bool CClientRouterHandler::Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer,
                                  unsigned long count) {
  // The disconnect removes the group, which may drop every other reference.
  CRefObj<CClientRouterHandler> self(this);
  // Found by one of our writes: the writer (perhaps the send thread, which
  // cannot join itself) goes on inside the stream chain after this returns.
  if (type == IBaseStream::client_disconnect && m_client &&
      (t_writing == this || m_sendThread.IsCurrentThread())) {
    // Closes the receiver and the queue now; OnDisconnect runs later on the reactor.
    DeferDisconnect();
    return true;
  }
  // Every other notification, and any disconnect not found by our own write, goes to the base
  // handler.
  return CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long>::Handle(stream, type, buffer, count);
}

// ---- Writing ----------------------------------------------------------------------

int CClientRouterHandler::Write(IBuffer* message) {
  // A null message returns -1 and counts nothing.
  if (!message) return -1;
  const unsigned long size = message->GetSize();
  // The bytes are counted before the write, so an OnSendOk that arrives during the write finds
  // them to subtract.
  m_pendingWrite += size;
  // Saved and restored rather than cleared, so a write nested inside another handler's write
  // leaves the outer marker intact afterwards.
  const CClientRouterHandler* outer = t_writing;
  t_writing = this;
  int result = Stream().Write(message, size, kInfiniteMs);
  t_writing = outer;
  // -1 means nothing was queued, so these bytes come back out; any other result leaves them
  // pending until OnSendOk.
  if (result == -1) m_pendingWrite -= size;
  return result;
}

// Subtracts the written size with a compare-exchange loop, clamping at zero. Example: 100 pending
// and a 150-byte buffer gives 0, not a wrapped value.
bool CClientRouterHandler::OnSendOk(IBuffer* written) {
  if (written) {
    const uint64_t size = written->GetSize();
    uint64_t now = m_pendingWrite.load();
    while (!m_pendingWrite.compare_exchange_weak(now, now >= size ? now - size : 0)) {
    }
  }
  return true;
}

// A null head means the package could not be allocated, and the result is -1.
int CClientRouterHandler::SendRequest(uint32_t type, const void* body, unsigned long length) {
  MsgPackage<_VELK_MSG_HEAD> message(g_pMemAlloctor.get(), type);
  if (!message.Head()) return -1;
  message.Write(body, length);
  return Write(message.Buffer());
}

// Bytes handed to Write but not yet confirmed, plus whatever the carrier stream still holds; with
// no carrier the second term is zero.
uint64_t CClientRouterHandler::PendingWriteBytes() const {
  CRouterSockStream* carrier = m_carrier.load();
  return m_pendingWrite.load() + (carrier ? carrier->Backlog() : 0);
}

// The frame is copied because the queue keeps it after this returns. The result is -1 when any
// frame was dropped during this pass, even one queued by another thread.
int CClientRouterHandler::SendFrame(const void* frame, unsigned long length) {
  CRefObj<IBuffer> copy = cpy2buf(frame, length);
  if (!copy) return -1;
  const uint64_t dropped = m_droppedFrames.load();
  if (!m_qos.Push(copy, false)) return -1;
  SendQueuedFrames();
  return m_droppedFrames.load() == dropped ? 0 : -1;
}

// Drains the queue into batches of frame messages of up to kFrameBatchBytes each. Returns false
// only when the queue was already empty.
bool CClientRouterHandler::SendQueuedFrames() {
  CRefObj<IBuffer> frame = m_qos.Pop();
  if (!frame) return false;
  CRefObj<IBuffer> batch;
  uint64_t pending = PendingWriteBytes();
  for (; frame; frame = m_qos.Pop()) {
    const unsigned long length = frame->GetSize();
    const unsigned long message = kHead + length;
    // The cap as if each frame had been written on its own: those batched
    // before it count as waiting.
    if (pending + (batch ? batch->GetSize() : 0) >= m_settings.router_write_cap) {
      ++m_droppedFrames;
      continue;
    }
    // The batch is full: write it and add its size to pending, so later frames in this pass see it
    // as waiting.
    if (batch && batch->GetSize() + message > kFrameBatchBytes) {
      pending += batch->GetSize();
      Write(batch.get());
      batch = nullptr;
    }
    if (!batch) {
      // At least kFrameBatchBytes, and more for a single oversized frame, so that any frame fits
      // in an empty batch.
      batch = g_pMemAlloctor->GetFreeBuffer(std::max<unsigned long>(kFrameBatchBytes, message));
      // No memory: this frame is lost, as a failed write loses it; the rest
      // go in the next pass.
      if (!batch) return true;
      // The allocator's buffer may carry a size; the batch is filled from offset zero.
      batch->SetSize(0);
    }
    // Each frame gets its own frame-type head whose length covers head plus frame.
    _VELK_MSG_HEAD head{};
    MsgHeadTraits<_VELK_MSG_HEAD>::Init(head, vpn_router::kMsgFrame, kHead);
    MsgHeadTraits<_VELK_MSG_HEAD>::SetLength(head, message);
    char* at = batch->GetPointer() + batch->GetSize();
    std::memcpy(at, &head, kHead);
    std::memcpy(at + kHead, frame->GetPointer(), length);
    batch->SetSize(batch->GetSize() + message);
  }
  // Writes the last, partly filled batch; when every frame was dropped there is none to write.
  if (batch && batch->GetSize() > 0) Write(batch.get());
  return true;
}

// Layout: kForwardHead bytes holding the source (this client's id, 0 before login) at 0, the
// target at 4 and the inner length at 8; then the inner head and body; then kForwardTrailer zero
// bytes. Example: a 4-byte body gives an inner length of kHead + 4.
void CClientRouterHandler::SendForwardRequest(uint32_t target, uint32_t type, const void* body, unsigned long length) {
  _VELK_MSG_HEAD inner{};
  inner.length = static_cast<uint32_t>(kHead + length);
  inner.type = type;
  std::string forward(vpn_router::kForwardHead, '\0');
  const uint32_t source = m_clientId.load();
  const uint32_t inner_length = inner.length;
  std::memcpy(&forward[0], &source, 4);
  std::memcpy(&forward[4], &target, 4);
  std::memcpy(&forward[8], &inner_length, 4);
  forward.append(reinterpret_cast<const char*>(&inner), kHead);
  if (length) forward.append(static_cast<const char*>(body), length);
  forward.append(vpn_router::kForwardTrailer, '\0');
  SendRequest(vpn_router::kMsgForward, forward.data(), forward.size());
}

// ---- Connection ---------------------------------------------------------------------

bool CClientRouterHandler::OnConnect() {
  IBaseStream& stream = Stream();
  // The local narrow character set is UTF-8 here: the name is logged as it is.
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[vpn] connected group OK, id:%d, name: %s, server:%s", m_group.id,
                              m_group.name.c_str(), stream.GetPeerName());
  // The group's own server name wins; the session's is used only when it is empty.
  const std::string host = !m_group.server.empty() ? m_group.server : m_session.server;
  const std::string preamble = std::string(vpn_router::kPreambleMethod) + " " + vpn_router::kPreamblePath + " " +
                               vpn_router::kPreambleProtocol + "\r\nHost: " + host + "\r\n\r\n";
  // Written before the login so the router reads it first; this write's result is not checked.
  Write(cpy2buf(preamble.data(), preamble.size()).get());

  // Login layout: group id at 0, session id at 4, a 16-byte key at 8, 12 reserved bytes at 24,
  // with the rest of kLoginSize left zero.
  unsigned char login[vpn_router::kLoginSize] = {};
  const uint32_t group = static_cast<uint32_t>(m_group.id);
  std::memcpy(login, &group, 4);
  std::memcpy(login + 4, &m_session.id, 4);
  std::memcpy(login + 8, m_session.key, 16);
  std::memcpy(login + 24, m_session.reserved, 12);
  if (SendRequest(vpn_router::kMsgLogin, login, sizeof login) == -1) std::printf("send request error %d\n", errno);

  // The registration key is what SendP2PRespond hands to members; m_registered lets OnDisconnect
  // delete it exactly once.
  if (CBaseP2PAcceptor* acceptor = Acceptor()) {
    m_regKey = acceptor->RegClient(this);
    m_registered = true;
  }
  // Resets the echo state so a new connection does not time out on an echo left over from the
  // previous one.
  m_echoSeen = false;
  m_lastEcho = 0;
  return true;
}

// Order: unregister and drop this group's address callbacks, remove the group, report leave or
// disconnect, close the frame path, clear the P2P windows, then refresh the groups.
bool CClientRouterHandler::OnDisconnect() {
  IBaseStream& stream = Stream();
  if (stream.HadConnected()) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] %s group disconnected, name: %s(id:%d) ", stream.GetPeerName(),
                                m_group.name.c_str(), m_group.id);
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] %s group connected failed, name: %s(id:%d) ",
                                stream.GetPeerName(), m_group.name.c_str(), m_group.id);
  }
  if (CBaseP2PAcceptor* acceptor = Acceptor()) {
    // exchange makes DelClient happen at most once per RegClient.
    if (m_registered.exchange(false)) acceptor->DelClient(m_regKey);
    // Only this group's waiting address requests: the other groups' stay.
    acceptor->RemoveAllPendingLogging(this);
  }
  if (m_client) m_client->RemoveGroup(GetGroupID(), this);
  bool leave = false;
  {
    // Read and cleared under the lock: OnCtrlLeaveGroup sets the flag before it disconnects, which
    // picks OnLeaveGroup over OnDisconnectGroup.
    std::lock_guard<CMutexLock> hold(m_lock);
    leave = m_leave;
    m_leave = false;
  }
  if (m_client) {
    if (leave) {
      m_client->OnLeaveGroup(this);
    } else {
      m_client->OnDisconnectGroup(this);
    }
  }
  // Does nothing on the send thread; that case goes through DeferDisconnect, so it never reaches
  // this point on that thread.
  CloseFramePath();
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_requestTimes.clear();
    m_answered.clear();
  }
  if (m_client) m_client->RefreshGroups(60000);
  return true;
}

// ---- Messages -----------------------------------------------------------------------

bool CClientRouterHandler::OnLogonRes(const void* body, unsigned long length, IBuffer*) {
  // A result of 0 means joined; any other value ends the connection.
  if (length < vpn_router::kLoginResultMin) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "Invalid Package.");
    return true;
  }
  const uint32_t result = U32(body);
  if (result != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] login network failed with %d", static_cast<int>(result));
    Stream().Disconnect(0);
    return true;
  }
  if (m_client) m_client->OnJoinGroup(this);
  // Assigned after OnJoinGroup; the id becomes the source of forwards and the target of echoes.
  m_clientId = U32(static_cast<const char*>(body) + 4);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] joined group OK. client id: %d", static_cast<int>(m_clientId));
  // From here the queue accepts frames until StopFramePath closes it.
  m_qos.Open();
  return StartFramePath();
}

// The view shares the received buffer, which stays alive through RenderToCard; the frame is
// dropped when no driver is up.
bool CClientRouterHandler::OnReceiveEthernetFrame(const void* body, unsigned long length, IBuffer* message) {
  if (!message || length == 0) return true;
  // A view of the received message: no copy.
  CRefObj<IBuffer> frame(
      new CStoreBuffer2_T<IBuffer>(message, const_cast<char*>(static_cast<const char*>(body)), length));
  RenderToCard(frame.get());
  return true;
}

// An empty body is ignored; otherwise the raw list goes to the members manager and the client is
// told.
bool CClientRouterHandler::OnUpdateMembers(const void* body, unsigned long length, IBuffer*) {
  if (length == 0) return true;
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] updated group members OK, group id: %d ", m_group.id);
  m_members->Update(static_cast<const char*>(body), length);
  if (m_client) m_client->OnGroupMemberInfoUpdate(this);
  return true;
}

// Let H = kForwardHead, T = kForwardTrailer and L = the inner length at offset 8. The body must be
// between H+L and H+L+T bytes, L must be at least a head, and the inner head's own length must lie
// between kHead and L.
bool CClientRouterHandler::OnForwardMessage(const void* body, unsigned long length, IBuffer*) {
  if (length <= 15) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "Invalid Package.");
    return true;
  }
  const char* b = static_cast<const char*>(body);
  const uint32_t source = U32(b);
  // Widened to 64 bits so that H + L cannot wrap: an L near 2^32 would otherwise pass the size
  // check.
  const uint64_t inner_length = U32(b + 8);
  const char* inner = b + vpn_router::kForwardHead;
  bool valid = length >= vpn_router::kForwardHead + inner_length &&
               length <= inner_length + vpn_router::kForwardHead + vpn_router::kForwardTrailer && inner_length >= kHead;
  uint32_t inner_total = 0;
  if (valid) {
    inner_total = U32(inner + 8);
    // The inner head must fit its own length: at least a head, at most L.
    valid = inner_total >= kHead && inner_total <= inner_length;
  }
  if (!valid) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] Invalid Forward Package.");
    return true;
  }
  // Only the inner head's length counts for the body; any bytes up to L after it are ignored.
  const uint32_t type = U32(inner + 12) & quorv::kVelkMsgTypeMask;
  const char* inner_body = inner + kHead;
  const unsigned long inner_body_length = inner_total - kHead;
  switch (type) {
    case vpn_router::kInnerEcho:
      // Any echo refreshes the clock, whatever its source; KeepAlive addresses its echoes to this
      // client itself.
      m_lastEcho = NowMs();
      m_echoSeen = true;
      break;
    case vpn_router::kInnerP2PRequest:
      OnPassP2pCntRequest(source, inner_body, inner_body_length);
      break;
    case vpn_router::kInnerP2PResponse:
      OnPassP2pCntResponse(source, inner_body, inner_body_length);
      break;
    default:
      std::printf("unrecognize package.\n");
      break;
  }
  return true;
}

// The flag is set before Disconnect so that OnDisconnect, which reads it, reports a leave.
bool CClientRouterHandler::OnCtrlLeaveGroup(const void*, unsigned long, IBuffer*) {
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] Received leave group message");
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_leave = true;
  }
  Stream().Disconnect(0);
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] Refresh groups in CtrlLeaveGroup");
  return true;
}

// ---- Operations ---------------------------------------------------------------------

bool CClientRouterHandler::KeepAlive() {
  // Times out only after a first echo has been seen. Example: a timeout of 30000, the last echo at
  // 10000 and now at 45000 gives 35000 > 30000, so the connection is dropped.
  const uint64_t now = NowMs();
  if (m_echoSeen.load() && now - m_lastEcho.load() > m_settings.echo_timeout_ms) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] client keepalive timed out");
    Stream().Disconnect(0);
    return false;
  }
  // The wire carries the wall-clock second; only the echo's arrival counts.
  const uint32_t stamp = static_cast<uint32_t>(std::time(nullptr));
  // Sent to this client's own id, so the router's return of it is the echo.
  SendForwardRequest(m_clientId.load(), vpn_router::kInnerEcho, &stamp, sizeof stamp);
  return true;
}

// Erasing the request time lets the next SendP2PRequest for this member go out at once.
void CClientRouterHandler::CleanP2PCache(uint32_t member) {
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_requestTimes.erase(member);
  }
  m_p2pMgr->DelP2PMember(member);
}

// False when the member has no macaddr attribute or it is empty; otherwise the text is parsed by
// _MACADDR.
bool CClientRouterHandler::GetMemberMac(uint32_t member, _MACADDR& mac) {
  std::string text;
  if (!m_members->GetAttrs(static_cast<int>(member), "macaddr", text) || text.empty()) return false;
  mac = _MACADDR(text.c_str());
  return true;
}

uint32_t CClientRouterHandler::RequestWindowSeconds() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_window;
}

// Test-and-set. Example with a 5 s window: a request at 1000 ms, then a check at 4000 gives true;
// a check at 7000 gives false and moves the stamp to 7000.
bool CClientRouterHandler::P2PReqHasBeenSent(uint32_t member) {
  const uint64_t now = NowMs();
  std::lock_guard<CMutexLock> hold(m_lock);
  auto it = m_requestTimes.find(member);
  if (it != m_requestTimes.end() && now - it->second < uint64_t(m_window) * 1000) return true;
  m_requestTimes[member] = now;
  return false;
}

// Read only: unlike P2PReqHasBeenSent, it records nothing.
bool CClientRouterHandler::VouchedFor(uint32_t client_id) {
  const uint64_t now = NowMs();
  std::lock_guard<CMutexLock> hold(m_lock);
  auto it = m_answered.find(client_id);
  return it != m_answered.end() && now - it->second < uint64_t(m_window) * 1000;
}

// Returns true even when the address request fails; the time stays recorded, so a retry waits out
// the window.
bool CClientRouterHandler::SendP2PRequest(uint32_t member) {
  if (P2PReqHasBeenSent(member)) return false;
  flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[VPN] P2P hasnot been sent, send P2P request(memberID: %d)",
                              static_cast<int>(member));
  CBaseP2PAcceptor* acceptor = Acceptor();
  if (!acceptor || !acceptor->GetLocalAddress(static_cast<int>(member), 0, this)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] %s GetLocalAddress failed", "SendP2PRequest");
  }
  return true;
}

// The body starts with the requesting member's P2P address; the request waits in the queue for the
// acceptor's kind-1 answer.
void CClientRouterHandler::OnPassP2pCntRequest(uint32_t member, const void* body, unsigned long length) {
  if (length < vpn_router::kP2PRequestSize) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "Invalid Package.");
    return;
  }
  std::printf("recv P2P Request\n");
  PendingRequest request{member, P2PAddress{}};
  std::memcpy(&request.address, body, sizeof request.address);
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_pendingRequests.push_back(request);
  }
  CBaseP2PAcceptor* acceptor = Acceptor();
  if (!acceptor || !acceptor->GetLocalAddress(static_cast<int>(member), 1, this)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] %s GetLocalAddress failed", "OnPassP2pCntRequest");
  }
}

// Layout: result at 0, where nonzero drops the response; then a 16-byte registration key at 4 and
// the member's P2P address at 20.
void CClientRouterHandler::OnPassP2pCntResponse(uint32_t member, const void* body, unsigned long length) {
  if (length < vpn_router::kP2PResponseSize) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "Invalid Package.");
    return;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] recv P2P resposne from member(%d)", static_cast<int>(member));
  const char* b = static_cast<const char*>(body);
  PendingResponse response{member, U32(b), RegistrationKey{}, P2PAddress{}};
  if (response.result != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[VPN] p2p request denied.\n");
    return;
  }
  std::memcpy(response.key.b, b + 4, 16);
  std::memcpy(&response.address, b + 20, sizeof response.address);
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_pendingResponses.push_back(response);
  }
  CBaseP2PAcceptor* acceptor = Acceptor();
  if (!acceptor || !acceptor->GetLocalAddress(static_cast<int>(member), 2, this)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] %s GetLocalAddress failed", "OnPassP2pCntResponse");
  }
}

// Same layout as OnPassP2pCntResponse reads: a zero result, this host's registration key and its
// own address.
void CClientRouterHandler::SendP2PRespond(uint32_t member, const P2PAddress& own) {
  unsigned char body[vpn_router::kP2PResponseSize] = {};
  std::memcpy(body + 4, m_regKey.b, 16);
  std::memcpy(body + 20, &own, sizeof own);
  SendForwardRequest(member, vpn_router::kInnerP2PResponse, body, sizeof body);
}

// The punch message carries both of this host's addresses.
P2P_STUNE_MSG2 CClientRouterHandler::Hello(const P2PAddress& own) const {
  P2P_STUNE_MSG2 hello{};
  std::memcpy(hello.tag, quorv::udp::kPunchTag, sizeof hello.tag);
  std::memcpy(hello.text, quorv::udp::kPunchText, sizeof hello.text);
  hello.local_ip = own.local_ip;
  hello.local_port = own.local_port;
  hello.public_ip = own.public_ip;
  hello.public_port = own.public_port;
  return hello;
}

// Kind 0 is our own request, 1 an answer to a member's request, 2 the connect after a member's
// response. On failure the window doubles up to its maximum (example with a maximum of 60:
// 5→10→20→40→60), and the waiting entries of that kind are discarded.
void CClientRouterHandler::OnAcceptorLogResult(bool ok, int member, int kind, P2PAddress address) {
  CBaseP2PAcceptor* acceptor = Acceptor();
  if (!ok) {
    std::list<PendingRequest> requests;
    std::list<PendingResponse> responses;
    {
      std::lock_guard<CMutexLock> hold(m_lock);
      m_window = m_window > m_settings.request_window_max_s / 2 ? m_settings.request_window_max_s : m_window * 2;
      if (kind == 1) requests.swap(m_pendingRequests);
      if (kind == 2) responses.swap(m_pendingResponses);
    }
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[VPN] %d OnAcceptorLogResult GetLocalAddress failed", kind);
    return;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] %d OnAcceptorLogResult GetLocalAddress done", kind);
  if (kind == 0) {
    // Kind 0: this host's address goes to the member as a P2P request.
    SendForwardRequest(static_cast<uint32_t>(member), vpn_router::kInnerP2PRequest, &address, sizeof address);
    return;
  }
  const P2P_STUNE_MSG2 hello = Hello(address);
  if (kind == 1) {
    std::list<PendingRequest> requests;
    const uint64_t now = NowMs();
    {
      std::lock_guard<CMutexLock> hold(m_lock);
      // Every queued request is taken and answered with the same address, including those that
      // other members' requests queued.
      requests.swap(m_pendingRequests);
      // The router brokered these members with us: their authentication is
      // accepted within the window.
      for (const PendingRequest& r : requests) m_answered[r.member] = now;
    }
    for (const PendingRequest& r : requests) {
      SendP2PRespond(r.member, address);
      const std::string pub = DottedAddress(r.address.public_ip), local = DottedAddress(r.address.local_ip);
      flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] receive P2P request (public %s:%d local %s:%d)", pub.c_str(),
                                  r.address.public_port, local.c_str(), r.address.local_port);
      if (!acceptor) continue;
      // The driver may be null once the frame path has stopped.
      acceptor->SetEthernetDriver(m_p2pMgr.get(), Driver().get());
      acceptor->P2PHolePunch(r.member, pub, r.address.public_port, local, r.address.local_port, hello, 20, 0);
    }
    return;
  }
  if (kind == 2) {
    std::list<PendingResponse> responses;
    {
      std::lock_guard<CMutexLock> hold(m_lock);
      responses.swap(m_pendingResponses);
    }
    if (!acceptor) return;
    // Kind 2: punch toward the member, then connect in mode 2 with the member's registration key
    // so the link can authenticate.
    for (const PendingResponse& r : responses) {
      const std::string pub = DottedAddress(r.address.public_ip), local = DottedAddress(r.address.local_ip);
      acceptor->SetEthernetDriver(m_p2pMgr.get(), Driver().get());
      acceptor->P2PHolePunch(r.member, pub, r.address.public_port, local, r.address.local_port, hello, 20, 0);
      const IP_PORT_INFO own_local{address.local_ip, address.local_port};
      const IP_PORT_INFO own_public{address.public_ip, address.public_port};
      const IP_PORT_INFO peer_local{r.address.local_ip, r.address.local_port};
      const IP_PORT_INFO peer_public{r.address.public_ip, r.address.public_port};
      acceptor->EstablishP2P(own_local, own_public, peer_local, peer_public, 2, r.key, m_clientId.load(), r.member,
                             m_p2pMgr.get());
    }
  }
}

// ---- Frame path ---------------------------------------------------------------------

CRefObj<CEthernetDriver> CClientRouterHandler::Driver() {
  // Copied under the path lock, so the caller keeps a reference even after StopFramePath clears
  // the field.
  std::lock_guard<std::mutex> g(m_pathLock);
  return m_driver;
}

bool CClientRouterHandler::RenderToCard(IBuffer* frame) {
  CRefObj<CEthernetDriver> driver = Driver();
  return driver && driver->RenderFrame(frame);
}

// Group type 2 runs its own LocalDriver and uses its receiver; other groups add a new receiver to
// the shared card. Both are published under the lock before the P2P output is set and the send
// thread starts.
bool CClientRouterHandler::StartFramePath() {
  const _MACADDR& mac = m_session.mac;
  CRefObj<CEthernetDriver> driver;
  CRefObj<DriveReceiver> receiver;
  CRefObj<LocalDriver> local;
  bool shared = false;
  if (m_group.type == 2) {
    local = new LocalDriver(m_members);
    if (!local->Run(mac, nullptr, "velkboxvpn")) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR,
                                  "[VPN] start EthernetDriver(mac=%02x-%02x-%02x-%02x-%02x-%02x) failed", mac.b[0],
                                  mac.b[1], mac.b[2], mac.b[3], mac.b[4], mac.b[5]);
      // Fails before anything is published, so StopFramePath finds the path down.
      return false;
    }
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] start EthernetDriver(mac=%02x-%02x-%02x-%02x-%02x-%02x) OK",
                                mac.b[0], mac.b[1], mac.b[2], mac.b[3], mac.b[4], mac.b[5]);
    driver = local.get();
    receiver = local->Receiver();
  } else {
    // A shared-card group without a card cannot start.
    if (!m_card) return false;
    receiver = new DriveReceiver(m_members);
    m_card->AddReceiver(receiver.get());
    driver = m_card.get();
    shared = true;
  }
  {
    std::lock_guard<std::mutex> g(m_pathLock);
    m_driver = driver;
    m_receiver = receiver;
    m_localDriver = local;
    m_pathUp = true;
  }
  m_p2pMgr->SetFrameOutput(driver.get());
  // The client's reference for the send thread, dropped by whoever joins it.
  if (m_client) m_client->AddSender(this);
  if (m_sendThread.Start(driver.get(), receiver.get(), shared)) return true;
  if (m_client) m_client->DropSender(this);
  return false;
}

// Runs once per started path because of m_pathUp; the queue is closed either way. Joining the send
// thread is left to CloseFramePath.
void CClientRouterHandler::StopFramePath() {
  CRefObj<CEthernetDriver> driver;
  CRefObj<DriveReceiver> receiver;
  CRefObj<LocalDriver> local;
  {
    std::lock_guard<std::mutex> g(m_pathLock);
    if (!m_pathUp) {
      m_qos.Close();
      return;
    }
    m_pathUp = false;
    driver = std::move(m_driver);
    receiver = std::move(m_receiver);
    local = std::move(m_localDriver);
  }
  // The P2P output is cleared first, so frames from P2P links stop reaching the driver before it
  // is stopped or detached.
  m_p2pMgr->SetFrameOutput(nullptr);
  if (local) {
    local->Stop();
  } else if (m_card && receiver) {
    m_card->DelReceiver(receiver.get());
  }
  if (receiver) receiver->Close();
  m_qos.Close();
}

void CClientRouterHandler::CloseFramePath() {
  // The send thread cannot join itself; its disconnect is deferred to the reactor instead.
  if (m_sendThread.IsCurrentThread()) return;
  StopFramePath();
  m_sendThread.Stop();
  if (m_client) m_client->DropSender(this);
}

// The receiver and the queue close at once, so no more frames are taken; the captured self keeps
// the handler alive until the timer runs OnDisconnect.
void CClientRouterHandler::DeferDisconnect() {
  {
    CRefObj<DriveReceiver> receiver;
    {
      std::lock_guard<std::mutex> g(m_pathLock);
      receiver = m_receiver;
    }
    if (receiver) receiver->Close();
  }
  m_qos.Close();
  CRefObj<CClientRouterHandler> self(this);
  // Not run when the reactor stops first: StopGroups then joins the send thread.
  m_client->Reactor().SetTimer(ITaskBind([self] { self->OnDisconnect(); }), 0, true);
}
