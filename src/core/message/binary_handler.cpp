/*
 * Reads length-prefixed binary messages from a stream. A connect starts one header read. Each
 * completed read then does one of three things: it checks the header's announced length, asks for
 * the rest in steps, or hands the whole message to OnReceive and starts the next header read.
 * m_reading is claimed by compare-and-exchange, so only one read chain is ever in flight.
 * m_bReadingHead marks a completion that carries a fresh header.
 */
#include "core/message/binary_handler.h"

#include <algorithm>
#include <cstring>

#include "core/base/file_log.h"
#include "core/base/tick.h"

using BinaryHandler = CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long>;

namespace {}

BinaryHandler::CBinaryHandler(IBaseStream& stream, unsigned long max_message_size)
    : m_stream(stream), m_maxMessageSize(std::max<unsigned long>(max_message_size, quorv::kVelkMsgHeadSize)) {}

BinaryHandler::~CBinaryHandler() = default;

bool BinaryHandler::Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long) {
  switch (type) {
    case IBaseStream::client_connect:
      OnConnect();
      ReadWhileIdle(stream);
      break;
    case IBaseStream::client_disconnect:
      OnDisconnect();
      break;
    case IBaseStream::read_completed:
      if (buffer) OnReadCompleted(stream, buffer);
      break;
    case IBaseStream::write_completed:
      OnSendOk(buffer);
      break;
    default:
      break;
  }
  // Answers true whatever the notification.
  return true;
}

bool BinaryHandler::ReadWhileIdle(IBaseStream* stream) {
  if (!stream || !stream->IsConnect() || m_bStopRead) return false;
  int idle = 0;
  // Only the caller that moves m_reading from 0 to 1 issues the read; with a read already in
  // flight this is a no-op.
  if (!m_reading.compare_exchange_strong(idle, 1)) return false;
  m_bReadingHead = true;
  // m_bReadingHead is set before the read starts, so that the completion sees it.
  if (stream->Read(nullptr, quorv::kVelkMsgHeadSize, kInfiniteMs) < 0) {
    // Closed meanwhile: nothing will complete.
    m_reading = 0;
    return false;
  }
  return true;
}

void BinaryHandler::OnReadCompleted(IBaseStream* stream, IBuffer* buffer) {
  if (buffer->GetSize() < quorv::kVelkMsgHeadSize) return;  // not one of ours
  _VELK_MSG_HEAD head;
  // memcpy rather than a cast, since the buffer bytes need not be aligned for the header type.
  std::memcpy(&head, buffer->GetPointer(), sizeof(head));
  if (m_bReadingHead) {
    m_bReadingHead = false;
    // The announced length includes the header and is checked only on the header read. Later
    // completions of the same message copy it again from the buffer's first bytes.
    if (head.length < quorv::kVelkMsgHeadSize || head.length > m_maxMessageSize) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[binary] %s: message length %u outside 20..%lu, disconnecting",
                                  stream->GetPeerName(), head.length, m_maxMessageSize);
      stream->Disconnect(0);
      return;
    }
  }
  // Once the buffer holds the announced length the message is complete; otherwise the rest is
  // read.
  if (buffer->GetSize() >= head.length) {
    Complete(stream, buffer);
    return;
  }
  ReadRest(stream, buffer, head.length);
}

void BinaryHandler::ReadRest(IBaseStream* stream, IBuffer* buffer, uint32_t total) {
  const unsigned long used = buffer->GetSize();
  const unsigned long left = total - used;
  // Each read asks for at most kBinaryReadStep bytes.
  const unsigned long want = std::min<unsigned long>(left, quorv::kBinaryReadStep);
  unsigned long free = buffer->GetBufferSize() - used;
  if (free < want) {
    // Grow geometrically, but never by more than has been received so far
    // (or one read step), so that a head alone cannot make us allocate its
    // whole announced length.
    const unsigned long grow = std::min(left, std::max(want, used));
    // With 1000 bytes received, 9000 left and a want of 1000 or less, the buffer grows by 1000 to
    // 2000, so it at most doubles per read.
    if (!buffer->Realloc(used + grow)) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[binary] %s: no memory for a message of %u bytes, disconnecting",
                                  stream->GetPeerName(), total);
      stream->Disconnect(0);
      return;
    }
    free = buffer->GetBufferSize() - used;
  }
  // The read is capped at the free room. Its completion comes back through OnReadCompleted until
  // the buffer holds the announced length.
  stream->Read(buffer, std::min(want, free), kInfiniteMs);
}

void BinaryHandler::Complete(IBaseStream* stream, IBuffer* buffer) {
  // m_reading is released before delivery, so the ReadWhileIdle after OnReceive can claim the next
  // read.
  m_reading = 0;
  OnReceive(buffer);
  ReadWhileIdle(stream);
}

bool BinaryHandler::OnReceive(IBuffer* message) {
  // The whole message, header included, goes to SeparationMessage together with its buffer.
  return SeparationMessage(message->GetPointer(), message->GetSize(), message);
}
