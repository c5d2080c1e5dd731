/*
 * Runs the carrier side of the multiplexer. Handle receives carrier notifications and passes read
 * events to the current read state under m_lock, and header results arrive in OnReadHeaderOK,
 * which opens, feeds or closes tunnels. A tunnel is filed by id in m_tunnels once it is opened by
 * Connect or accepted, and waits in m_pendingAccepts until an open request pairs it. Each tunnel
 * change takes the lock only to update the map, then runs the hooks and notifies the tunnel after
 * releasing it. Control frames go out through SendFrame, and write completions are routed back to
 * the tunnel recorded in the frame buffer.
 */
#include "core/mux/multiplex_handler.h"

#include <cstdio>
#include <mutex>

#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "core/message/msg_package.h"
#include "core/mux/cur_mem_buffer.h"
#include "core/mux/multiplex_header.h"
#include "core/wire_constants.h"

namespace {}

// The machine starts in READ_IDLE, so nothing is read from the carrier until it connects.
CMultiplexHandler::CMultiplexHandler(IBaseStream& carrier) : m_carrier(carrier), m_state(&m_readIdle) {}

CMultiplexHandler::~CMultiplexHandler() = default;

bool CMultiplexHandler::Handle(IBaseStream*, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long count) {
  switch (type) {
    case IBaseStream::client_connect:
      OnCarrierConnect();
      break;
    case IBaseStream::client_disconnect:
      OnCarrierDisconnect();
      break;
    case IBaseStream::read_tranf: {
      std::lock_guard<CMutexLock> hold(m_lock);
      m_state->OnReadTranf(buffer, count, false);
      break;
    }
    case IBaseStream::peek_tranf: {
      std::lock_guard<CMutexLock> hold(m_lock);
      m_state->OnReadTranf(buffer, count, true);
      break;
    }
    case IBaseStream::read_completed: {
      std::lock_guard<CMutexLock> hold(m_lock);
      m_state->OnReadCompleted(buffer, count);
      break;
    }
    case IBaseStream::write_completed:
      // Write completions never touch the read state, so they are handled without the lock.
      OnWriteCompleted(buffer);
      break;
    default:
      break;
  }
  return true;
}

bool CMultiplexHandler::Connect(IBaseStream** out, IBaseStream::IInitHook* hook) {
  if (out) *out = nullptr;
  auto* tunnel = new CMultiplexLogicStream(*this, m_carrier, IBaseStream::connecting);
  TunnelRef keep(tunnel);  // until the map or the caller holds it
  if (hook) hook->OnInitialize(tunnel);
  if (!Connect(tunnel)) return false;  // the refused tunnel goes with `keep`, and what it holds with it
  if (out) {
    // This extra reference belongs to the caller. `keep` is dropped on return, which leaves the
    // map's reference and the caller's.
    tunnel->AddRef();
    *out = tunnel;
  }
  return true;
}

bool CMultiplexHandler::Connect(CMultiplexLogicStream* tunnel) {
  if (!tunnel) return false;
  uint16_t id;
  bool send_now;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // A closed carrier could never send the open request, so the tunnel is refused before any id
    // is taken.
    if (m_carrier.IsClosed()) return false;
    id = TakeId();
    if (id == 0) return false;
    tunnel->m_ownId = id;
    m_tunnels[id] = TunnelRef(tunnel);
    send_now = m_connected;  // else the carrier's client_connect sends it
  }
  // The request is sent after the lock is released. It carries dst 0 and this tunnel's id as src,
  // and the peer answers with its own id.
  if (send_now) SendFrame(quorv::kMultiplexFlagOpen, 0, id);
  return true;
}

bool CMultiplexHandler::Accept(IBaseStream** out, IBaseStream::IInitHook*) {
  if (out) *out = nullptr;
  auto* tunnel = new CMultiplexLogicStream(*this, m_carrier, IBaseStream::accepted);
  TunnelRef keep(tunnel);
  if (!Accept(tunnel)) return false;
  if (out) {
    tunnel->AddRef();
    *out = tunnel;
  }
  return true;
}

bool CMultiplexHandler::Accept(CMultiplexLogicStream* tunnel) {
  // An accepted tunnel is not put in the map here. It stays pending until AcceptTunnel pairs it
  // with the peer's open request.
  if (!tunnel || !m_carrier.IsConnect()) return false;
  std::lock_guard<CMutexLock> hold(m_lock);
  const uint16_t id = TakeId();
  if (id == 0) return false;
  tunnel->m_ownId = id;
  // Pending accepts are served oldest first.
  m_pendingAccepts.emplace_back(tunnel);
  return true;
}

unsigned long CMultiplexHandler::StreamCount() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_tunnels.size();
}

uint16_t CMultiplexHandler::LastIndex() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_nextId;
}

uint16_t CMultiplexHandler::TakeId() {
  // The counter runs 1..65535 and wraps; an id still filed (in the map or the
  // pending accepts) is skipped, so two tunnels never share one.
  for (unsigned tries = 0; tries < 65535; ++tries) {
    const uint16_t id = m_nextId;
    // For example, when m_nextId is 65535, id 65535 is tried and the counter wraps to 1, never 0.
    // Zero is the failure result, and it marks an open request's dst on the wire.
    m_nextId = m_nextId == 65535 ? 1 : static_cast<uint16_t>(m_nextId + 1);
    if (!m_idsInUse.test(id)) {
      m_idsInUse.set(id);
      return id;
    }
  }
  // All 65535 candidates were in use.
  return 0;
}

void CMultiplexHandler::SendFrame(uint16_t flag, uint16_t dst, uint16_t src) {
  // The frame is a header with no body. MsgPackage's traits fill in the flag and the header
  // length.
  MsgPackage<_MULTIPLEX_HEADER> frame(g_pCurAlloctor.get(), flag);
  if (!frame.Head()) return;
  frame.Head()->dst_id = dst;
  frame.Head()->src_id = src;
  m_carrier.Write(frame.Buffer(), quorv::kMultiplexHeaderSize, kInfiniteMs);
}

void CMultiplexHandler::OnCarrierConnect() {
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    m_connected = true;
    // Open requests for tunnels that Connect filed before the carrier came up go out now.
    for (const auto& entry : m_tunnels) SendFrame(quorv::kMultiplexFlagOpen, 0, entry.first);
  }
  // The hook runs before the first header is read: an owner that keeps an
  // Accept pending must have it in place before the peer's first open request
  // can be processed (a carrier read may complete on this very thread).
  OnConnect();
  std::lock_guard<CMutexLock> hold(m_lock);
  // Only the first connect moves reading out of READ_IDLE. A state that has already moved on is
  // left as it is.
  if (m_state == &m_readIdle) ChangeState(&m_readingHeader);
}

void CMultiplexHandler::OnCarrierDisconnect() {
  // Tunnels are unfiled one at a time under the lock and closed after it is released, so the hooks
  // and tunnel handlers run with the inner level released.
  for (;;) {
    TunnelRef tunnel;
    {
      std::lock_guard<CMutexLock> hold(m_lock);
      if (m_tunnels.empty()) break;
      auto first = m_tunnels.begin();
      tunnel = first->second;
      FreeId(first->first);
      m_tunnels.erase(first);
    }
    OnDisconnect(tunnel.get());
    tunnel->m_closed = true;
    tunnel->Notify(IBaseStream::client_disconnect, nullptr, 0);
  }
  // Pending accepts never connected, but they still get client_disconnect, so their owners learn
  // that the carrier is gone.
  for (;;) {
    TunnelRef tunnel;
    {
      std::lock_guard<CMutexLock> hold(m_lock);
      if (m_pendingAccepts.empty()) break;
      tunnel = m_pendingAccepts.front();
      m_pendingAccepts.pop_front();
      FreeId(tunnel->m_ownId);
    }
    OnDisconnect(tunnel.get());
    tunnel->m_closed = true;
    tunnel->Notify(IBaseStream::client_disconnect, nullptr, 0);
  }
  // The carrier hook runs last, once no tunnel is left in either container.
  OnDisconnect();
}

void CMultiplexHandler::OnWriteCompleted(IBuffer* buffer) {
  // Control frames and the header of a gather write are CCurMemBuffers without a tunnel, so they
  // stop here. For tunnel data, the caller's buffer and count are reported, not the frame's.
  auto* frame = dynamic_cast<CCurMemBuffer*>(buffer);
  if (!frame || !frame->Tunnel()) return;
  // The frame's internal reference keeps the tunnel alive here.
  frame->Tunnel()->NotifyData(IBaseStream::write_completed, frame->Parent(), frame->Length());
}

// Called with m_lock held. Each known flag either sets the next read state itself or hands the
// body to SkipBody, which also sets one. An unknown flag closes the whole carrier.
void CMultiplexHandler::OnReadHeaderOK(uint32_t length, uint16_t dst, uint16_t src, uint16_t flag) {
  switch (flag) {
    case quorv::kMultiplexFlagOpen:
      // Any body an open frame carries is discarded.
      SkipBody(length);
      // A dst of 0 marks the peer's request. A nonzero dst means the peer is answering one of our
      // requests, with its own id in src.
      if (dst == 0) {
        AcceptTunnel(src);
      } else {
        CompleteTunnel(dst, src);
      }
      break;
    case quorv::kMultiplexFlagData: {
      TunnelRef tunnel;
      {
        std::lock_guard<CMutexLock> hold(m_lock);
        auto it = m_tunnels.find(dst);
        if (it != m_tunnels.end()) tunnel = it->second;
        if (tunnel) {
          // An empty data frame delivers nothing, so the next header is read at once.
          if (length == 0) {
            ToReadingHeader();
          } else if (tunnel->m_readQueue.empty()) {
            ToSuspension(length, tunnel);
          } else {
            ToReadingBody(length, tunnel);
          }
          // This leaves the switch, and the lock guard is released on the way out.
          break;
        }
      }
      // No tunnel is filed under dst. The peer is told to close its side, addressed by its src id,
      // and the body is thrown away.
      SendFrame(quorv::kMultiplexFlagClose, src, 0);
      SkipBody(length);
      break;
    }
    case quorv::kMultiplexFlagClose:
      CloseTunnel(dst);
      SkipBody(length);
      break;
    default:
      std::printf("unknown MULTIPLEX_HEADER::flag 0x%x\n", flag);
      std::fflush(stdout);
      // An unknown flag takes down the carrier and every tunnel on it.
      m_carrier.Disconnect(0);
      break;
  }
}

bool CMultiplexHandler::AcceptTunnel(uint16_t source) {
  TunnelRef tunnel;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    // Only the oldest pending Accept is paired. With none pending, the request is refused below.
    if (!m_pendingAccepts.empty()) {
      tunnel = m_pendingAccepts.front();
      m_pendingAccepts.pop_front();
      // The peer id is known before anyone can find the tunnel in the map, so
      // a close racing with this accept is addressed correctly.
      tunnel->m_peerId = source;
      tunnel->m_bound = true;
      m_tunnels[tunnel->m_ownId] = tunnel;
    }
  }
  if (!tunnel) {
    // A refusal is a close frame addressed to the requester's id.
    SendFrame(quorv::kMultiplexFlagClose, source, 0);
    return false;
  }
  // The answer carries the requester's id as dst and our id as src, which is the pair that
  // CompleteTunnel on the peer matches.
  SendFrame(quorv::kMultiplexFlagOpen, source, tunnel->m_ownId);
  // OnAccept's result only goes back to OnReadHeaderOK, which ignores it.
  const bool result = OnAccept(tunnel.get());
  OnConnect(tunnel.get());
  // m_connected is set after the hooks have run. Until then IsConnect is false, so the tunnel
  // refuses reads and writes and NotifyData stays silent.
  tunnel->m_connected = true;
  tunnel->Notify(IBaseStream::client_connect, nullptr, 0);
  return result;
}

bool CMultiplexHandler::CompleteTunnel(uint16_t destination, uint16_t source) {
  TunnelRef tunnel;
  bool repeated = false;
  bool first_repeat = false;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    auto it = m_tunnels.find(destination);
    if (it != m_tunnels.end()) {
      tunnel = it->second;
      if (tunnel->m_bound) {
        // Already answered or accepted: a repeat would overwrite the peer id
        // and connect the tunnel's handler a second time.
        repeated = true;
        first_repeat = !tunnel->m_repeatLogged;
        tunnel->m_repeatLogged = true;
      } else {
        tunnel->m_bound = true;
        tunnel->m_peerId = source;
      }
    }
  }
  if (repeated) {
    // Logged once per tunnel, so a peer repeating it cannot flood the log.
    if (first_repeat) {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[multiplex] repeated open answer for tunnel %u dropped",
                                  static_cast<unsigned>(destination));
    }
    return false;
  }
  // An answer for an id that is not filed, for example one closed meanwhile, gets a close back so
  // the peer drops its side.
  if (!tunnel) {
    SendFrame(quorv::kMultiplexFlagClose, source, 0);
    return false;
  }
  OnConnect(tunnel.get());
  tunnel->m_connected = true;
  tunnel->Notify(IBaseStream::client_connect, nullptr, 0);
  return true;
}

// The lock is taken twice here: first to unfile the tunnel and free its id, then, after the hooks,
// to tell the read state, which may hold this tunnel suspended or mid-body.
bool CMultiplexHandler::CloseTunnel(uint16_t id, CMultiplexLogicStream* expected) {
  TunnelRef tunnel;
  {
    std::lock_guard<CMutexLock> hold(m_lock);
    auto it = m_tunnels.find(id);
    if (it == m_tunnels.end() || (expected && it->second.get() != expected)) return false;
    tunnel = it->second;
    m_tunnels.erase(it);
    // Freeing the id now lets TakeId reuse it, which is why Disconnect_impl passes `expected`.
    FreeId(id);
  }
  OnDisconnect(tunnel.get());
  tunnel->m_closed = true;
  tunnel->Notify(IBaseStream::client_disconnect, nullptr, 0);
  std::lock_guard<CMutexLock> hold(m_lock);
  // READBODY_SUSPENSION overrides this and can drop a tunnel it was waiting on. The other states
  // return true.
  m_state->OnDisconnect(tunnel.get());
  return true;
}

bool CMultiplexHandler::DropPending(CMultiplexLogicStream* tunnel) {
  TunnelRef dropped;  // released after the lock
  std::lock_guard<CMutexLock> hold(m_lock);
  for (auto it = m_pendingAccepts.begin(); it != m_pendingAccepts.end(); ++it) {
    if (it->get() != tunnel) continue;
    dropped = *it;
    // This is safe before the erase because `dropped` still holds the tunnel.
    FreeId(tunnel->m_ownId);
    m_pendingAccepts.erase(it);
    return true;
  }
  return false;
}
