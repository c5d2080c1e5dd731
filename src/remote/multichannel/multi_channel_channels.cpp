// The multi-channel stream's channel side: notifications of the forward and
// the P2P channel, the P2P handshake and the completion of split reads and
// writes. Each runs on its channel's thread. A channel's request head alone
// brings a stream and its lines, before any logon: they go through the
// network rate limit, as the other lines a peer short of the gate causes.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/buffer/store_buffer.h"
#include "remote/multichannel/multi_channel_stream.h"

namespace {

using Hold = std::lock_guard<CMutexLock>;
constexpr unsigned long kNoTimeout = kInfiniteMs;
constexpr unsigned int kFlushAll = 7;
constexpr unsigned int kFlushReads = 3;
constexpr unsigned int kFlushWrites = 4;

// Stores the value as four little-endian bytes whatever the host order: 0x01020304 becomes 04 03
// 02 01.
void PutLe32(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t GetLe32(const char* at) {
  uint32_t value = 0;
  // Walks from the highest byte down, so each shift makes room for the next lower byte and undoes
  // PutLe32 exactly.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(at[i]);
  return value;
}

}  // namespace

void CMultiChannelStream::OnForward(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer,
                                    unsigned long count) {
  {
    Hold hold(m_lock);
    // The check is made under the lock because OnForwardDisconnect resets m_forward under it. A
    // notification that arrives after the reset no longer matches and changes nothing.
    if (stream != m_forward.stream.get()) return;  // a late word of a channel already dropped
  }
  switch (code) {
    case IBaseStream::client_connect:
      CLogRateLimit::network().write("", "multichannel forward shake", LOG_LEVEL_INFO,
                                     "[MultiChannel] Forward channel shake handle %s", stream->GetPeerName());
      // Work that was queued while no forward channel could take it is flushed first.
      // HandleConnect then reports the connection to the stream's handler, and it does so at most
      // once.
      TrytoFlush(kFlushAll);
      HandleConnect();
      OnConnectEvent(9);
      return;
    case IBaseStream::client_disconnect:
      OnForwardDisconnect(stream);
      return;
    case IBaseStream::read_tranf: {
      // Counted by pieces: some channels report a completion with the
      // size of its last piece only.
      Hold hold(m_lock);
      m_forwardReceived += static_cast<uint32_t>(count);
    }
      Notify(code, buffer, count);
      return;
    case IBaseStream::read_completed: {
      bool first;
      bool end = false;
      bool pass = true;
      CRefObj<IBaseStream> p2p;
      unsigned long left = 0;
      {
        Hold hold(m_lock);
        first = !m_forwardHadData;
        m_forwardHadData = true;
        // This branch is the forward part of a pending split read completing; on_p2p is still
        // false because the rest has not moved to the P2P channel. Any other buffer is passed on
        // unchanged.
        if (buffer && buffer == m_ReadLeftBuf.buffer.get() && !m_ReadLeftBuf.on_p2p) {
          // When bytes are left, the user hears nothing yet. For example, a 100-byte read with 40
          // bytes owed completes 40 bytes here, then reads the other 60 bytes on the P2P channel.
          // If no P2P channel is left, those 60 bytes can never arrive, so the stream ends.
          if (m_ReadLeftBuf.left > 0) {
            pass = false;
            if (m_p2p.stream) {
              m_ReadLeftBuf.on_p2p = true;
              p2p = m_p2p.stream;
              left = m_ReadLeftBuf.left;
            } else {
              end = true;
            }
          } else {
            // The whole read was served by the forward channel (left is 0). The handler gets the
            // user's full length, and clearing the slot lets FlushDir move on.
            count = m_ReadLeftBuf.total;
            m_ReadLeftBuf = ReadLeft();
          }
        }
      }
      // m_forwardHadData is set on the first read completion only. OnForwardDisconnect later uses
      // it to decide whether to call OnConnectEvent(10).
      if (first) {
        CLogRateLimit::network().write("", "multichannel forward connected", LOG_LEVEL_INFO,
                                       "[MultiChannel] Forward channel connected %s", stream->GetPeerName());
        OnConnectEvent(8);
      }
      if (end) {
        EndStream("the direct channel of a split read is gone");
      } else if (p2p) {
        p2p->Read(buffer, left, kNoTimeout);  // the rest, into the same buffer
      } else if (pass) {
        Notify(code, buffer, count);
        TrytoFlush(kFlushReads);
      }
      return;
    }
    case IBaseStream::write_completed: {
      bool end = false;
      CRefObj<IBaseStream> p2p;
      CRefObj<IBuffer> view;
      CRefObj<IBuffer> whole;
      unsigned long total = count;
      {
        Hold hold(m_lock);
        m_forwardWritten += static_cast<uint32_t>(count);
        // The !view test means only the forward part of a split write is handled here. Once the
        // view exists, the rest belongs to the P2P channel, whose completions OnP2P handles.
        if (buffer && buffer == m_WriteLeftBuf.buffer.get() && !m_WriteLeftBuf.view) {
          if (m_WriteLeftBuf.left > 0) {
            if (m_p2p.stream) {
              const unsigned long sent = m_WriteLeftBuf.total - m_WriteLeftBuf.left;
              // The view shares the whole buffer's memory from the first unsent byte. With total
              // 100 and left 60, sent is 40, so the view covers bytes 40 to 99.
              view = new CStoreBuffer_T<CRefObj<IBuffer>>(m_WriteLeftBuf.buffer, buffer->GetPointer() + sent,
                                                          m_WriteLeftBuf.left);
              m_WriteLeftBuf.view = view;
              p2p = m_p2p.stream;
            } else {
              end = true;
            }
          } else {
            // whole keeps the user's buffer referenced after m_WriteLeftBuf is reset, for as long
            // as the handler is being notified. The handler also gets the total of the user's
            // write rather than this piece's count.
            whole = m_WriteLeftBuf.buffer;
            total = m_WriteLeftBuf.total;
            m_WriteLeftBuf = WriteLeft();
          }
        }
      }
      if (end) {
        EndStream("the direct channel of a split write is gone");
      } else if (p2p) {
        p2p->Write(view.get(), view->GetSize(), kNoTimeout);
      } else {
        Notify(code, buffer, total);
        TrytoFlush(kFlushWrites);
      }
      return;
    }
    default:
      Notify(code, buffer, count);
      return;
  }
}

void CMultiChannelStream::OnForwardDisconnect(IBaseStream* stream) {
  HandleDisconnect();
  // The handler is detached only while it is still this stream's, so later words of the dropped
  // channel no longer reach OnForward.
  if (stream->Handler() == &m_forwardHandler) stream->Handler(nullptr);
  bool event10;
  bool end = false;
  {
    Hold hold(m_lock);
    // Event 10 needs a forward channel that connected and carried data while no P2P channel was
    // bound.
    event10 = !m_p2p.stream && stream->HadConnected() && m_forwardHadData;
    if (m_p2p.stream && stream->HadConnected()) {
      if (m_eP2pState != CONNECTED || OwedReadLocked() > 0 || OwedWriteLocked() > 0) {
        CLogRateLimit::network().write(
            "", "multichannel forward ended early", LOG_LEVEL_INFO,
            "[MultiChannel] Forward channel disconnect when p2p handshake was not completed %s @ %d",
            stream->GetPeerName(), 60);
      }
      // Bytes one side still expects there can no longer arrive.
      end = ForwardNeededLocked();
    }
    // m_forwardGone stays true after the slot is emptied. RouteLocked and SwitchToP2P use it to
    // tell a forward channel that is still to bind from one that has ended.
    m_forward = Channel();
    m_forwardGone = true;
  }
  if (event10) OnConnectEvent(10);
  if (end) EndStream("the forward channel ended while bytes were owed on it");
}

void CMultiChannelStream::OnP2P(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer,
                                unsigned long count) {
  P2PState state;
  {
    Hold hold(m_lock);
    // As in OnForward, a word from a P2P channel already dropped is ignored.
    if (stream != m_p2p.stream.get()) return;
    state = m_eP2pState;
  }
  if (code == IBaseStream::client_connect) {
    OnP2PConnect(stream);
    return;
  }
  if (code == IBaseStream::client_disconnect) {
    OnP2PDisconnect(stream);
    return;
  }
  // Before CONNECTED, only this side's handshake write and the reads of the peer's handshake are
  // acted on.
  if (state != CONNECTED) {
    if (code == IBaseStream::write_completed) {
      bool own;
      {
        Hold hold(m_lock);
        // Only the completion of this side's own handshake buffer counts. Once it has gone out,
        // the peer's handshake head is read as sizeof(SHAKE_HANDLES_MSG) bytes into a buffer the
        // channel provides.
        own = buffer && buffer == m_ownShake.get();
        if (own) m_ownShake = nullptr;
      }
      if (own) stream->Read(nullptr, sizeof(SHAKE_HANDLES_MSG), kNoTimeout);
    } else if (code == IBaseStream::read_completed) {
      OnP2PShakeRead(stream, buffer, count);
    }
    return;  // nothing else of the channel matters before the switch
  }

  switch (code) {
    case IBaseStream::write_tranf: {
      CRefObj<IBuffer> whole;
      {
        Hold hold(m_lock);
        // Progress on the P2P part of a split write is reported against the user's whole buffer,
        // not against the view.
        if (buffer && buffer == m_WriteLeftBuf.view.get()) whole = m_WriteLeftBuf.buffer;
      }
      Notify(code, whole ? whole.get() : buffer, count);
      return;
    }
    case IBaseStream::read_completed: {
      unsigned long total = count;
      {
        Hold hold(m_lock);
        // on_p2p means the forward part has already completed, so this completion ends the split
        // read and the handler gets the user's full length.
        if (buffer && buffer == m_ReadLeftBuf.buffer.get() && m_ReadLeftBuf.on_p2p) {
          total = m_ReadLeftBuf.total;
          m_ReadLeftBuf = ReadLeft();
        }
      }
      Notify(code, buffer, total);
      TrytoFlush(kFlushReads);
      return;
    }
    case IBaseStream::write_completed: {
      CRefObj<IBuffer> whole;
      unsigned long total = count;
      {
        Hold hold(m_lock);
        // A completed view ends a split write: the handler gets the user's buffer and total, and
        // the slot is freed for the next write.
        if (buffer && buffer == m_WriteLeftBuf.view.get()) {
          whole = m_WriteLeftBuf.buffer;
          total = m_WriteLeftBuf.total;
          m_WriteLeftBuf = WriteLeft();
        }
      }
      Notify(code, whole ? whole.get() : buffer, total);
      TrytoFlush(kFlushWrites);
      return;
    }
    default:
      Notify(code, buffer, count);
      return;
  }
}

void CMultiChannelStream::OnP2PConnect(IBaseStream* stream) {
  CLogRateLimit::network().write("", "multichannel p2p shake", LOG_LEVEL_INFO,
                                 "[MultiChannel] P2P channel shake handle %s", stream->GetPeerName());
  OnConnectEvent(7);
  // When no buffer is free the channel is dropped. m_shakeSent is not yet set, so its disconnect
  // returns the stream to forward-only use instead of ending it.
  CRefObj<IBuffer> shake = g_pMemAlloctor->GetFreeBuffer(sizeof(SHAKE_HANDLES_MSG));
  if (!shake) {
    stream->Disconnect(0);
    return;
  }
  {
    Hold hold(m_lock);
    // A repeated client_connect, or one that comes after the state has moved on, sends no second
    // handshake.
    if (m_eP2pState != UNCONNECTED) return;
    // From here every user operation queues until the switch, so the totals
    // sent are the ones the forward channel ends with.
    m_eP2pState = SHAKE_HANDLES;
    char* at = shake->GetPointer();
    // In little-endian order, the handshake holds its own size and then this side's forward read
    // and write totals. This side treats the peer's handshake the same way in OwedReadLocked and
    // OwedWriteLocked.
    PutLe32(at, sizeof(SHAKE_HANDLES_MSG));
    PutLe32(at + 4, m_fwdReadTotal);
    PutLe32(at + 8, m_fwdWriteTotal);
    shake->SetSize(sizeof(SHAKE_HANDLES_MSG));
    m_ownShake = shake;
    m_shakeSent = true;
  }
  stream->Write(shake.get(), sizeof(SHAKE_HANDLES_MSG), kNoTimeout);
}

void CMultiChannelStream::OnP2PShakeRead(IBaseStream* stream, IBuffer* buffer, unsigned long count) {
  unsigned long next_piece = 0;
  bool refuse = false;
  {
    Hold hold(m_lock);
    if (m_eP2pState != SHAKE_HANDLES || !buffer) return;
    // The handshake is read in two phases. kShakeHead reads the fixed head. kShakeRest drains, and
    // discards, any extra bytes announced by the peer's size, in pieces of at most
    // kMultiChannelShakeRestPiece.
    if (m_shakeRead == kShakeHead) {
      uint32_t size = 0;
      if (count == sizeof(SHAKE_HANDLES_MSG) && buffer->GetSize() >= sizeof(SHAKE_HANDLES_MSG)) {
        // The head is taken from the last sizeof(SHAKE_HANDLES_MSG) bytes of the buffer.
        const char* at = buffer->GetPointer() + buffer->GetSize() - sizeof(SHAKE_HANDLES_MSG);
        size = GetLe32(at);
        m_peerShake.size = size;
        m_peerShake.forward_read = GetLe32(at + 4);
        m_peerShake.forward_write = GetLe32(at + 8);
      }
      flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[MultiChannel] !!! Data Received, size %d", static_cast<int>(size));
      // A completion of any other count leaves size at 0. That is below the lower bound, so the
      // handshake is refused just as an out-of-range size is.
      if (size < sizeof(SHAKE_HANDLES_MSG) || size > quorv::kMultiChannelMaxShakeSize) {
        refuse = true;
        m_shakeRefused = true;
        m_peerShake = SHAKE_HANDLES_MSG{0, 0, 0};
      } else if (size > sizeof(SHAKE_HANDLES_MSG)) {
        m_shakeRead = kShakeRest;
        m_shakeRestLeft = size - sizeof(SHAKE_HANDLES_MSG);
        next_piece = std::min<unsigned long>(m_shakeRestLeft, quorv::kMultiChannelShakeRestPiece);
      }
    } else {
      // min stops the counter from wrapping when a completion reports more bytes than were left.
      m_shakeRestLeft -= std::min<uint32_t>(m_shakeRestLeft, static_cast<uint32_t>(count));
      if (m_shakeRestLeft > 0)
        next_piece = std::min<unsigned long>(m_shakeRestLeft, quorv::kMultiChannelShakeRestPiece);
    }
  }
  if (refuse) {
    // No switch: the channel's end returns the stream to the forward channel.
    stream->Disconnect(0);
    return;
  }
  if (next_piece > 0) {
    stream->Read(nullptr, next_piece, kNoTimeout);
    return;
  }
  // This point is reached only when nothing more is to be read: either the head announced no extra
  // bytes or the extra bytes have all been drained.
  SwitchToP2P();
}

void CMultiChannelStream::SwitchToP2P() {
  bool end;
  CRefObj<IBaseStream> p2p;
  {
    Hold hold(m_lock);
    if (m_eP2pState != SHAKE_HANDLES) return;
    m_eP2pState = CONNECTED;
    p2p = m_p2p.stream;
    // If the forward channel has already ended while the peer's totals still show bytes owed on
    // it, those bytes can never come, so the switch ends the stream instead.
    end = !m_forward.stream && m_forwardGone && (OwedReadLocked() > 0 || OwedWriteLocked() > 0);
  }
  CLogRateLimit::network().write("", "multichannel p2p connected", LOG_LEVEL_INFO,
                                 "[MultiChannel] P2P channel connected %s", p2p ? p2p->GetPeerName() : "");
  if (end) {
    EndStream("bytes are owed on a forward channel that has ended");
    return;
  }
  HandleConnect();
  OnConnectEvent(6);
  TrytoFlush(kFlushAll);
}

void CMultiChannelStream::OnP2PDisconnect(IBaseStream* stream) {
  CLogRateLimit::network().write("", "multichannel p2p disconnect", LOG_LEVEL_INFO,
                                 "[MultiChannel] P2P channel disconnect %s", stream->GetPeerName());
  HandleDisconnect();
  // As for the forward channel, the handler is detached only while it is still this stream's.
  if (stream->Handler() == &m_p2pHandler) stream->Handler(nullptr);
  bool end;
  {
    Hold hold(m_lock);
    // Once this side's handshake is out the peer may write on the P2P channel
    // at any time: going back to the forward channel could lose or reorder
    // bytes, so the whole stream ends (unless the handshake was refused here).
    end = m_shakeSent && !m_shakeRefused;
    // With the state back at UNCONNECTED, RouteLocked uses the forward channel again. m_p2pBound
    // stays set, so Bind refuses any later P2P channel.
    m_eP2pState = UNCONNECTED;
    m_p2p = Channel();
    m_ownShake = nullptr;
  }
  if (end) {
    EndStream("the direct channel ended after the handshake");
  } else {
    TrytoFlush(kFlushAll);  // operations queued during a refused handshake go over the forward channel
  }
}
