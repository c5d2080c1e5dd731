/*
 * Serves a raw HTTP connection as a read loop feeding the plugin stream's input queue.
 * client_connect first queues the request head held from classification. ReadOn then posts a
 * 4096-byte read into a buffer from ReceiveBuffer and holds it. Each read_tranf queues that
 * buffer's newest bytes in place, and read_completed posts the next read. Reading pauses while
 * MayReceive is false and ResumeReceive restarts it.
 */
#include "remote/accept/raw_http_stream.h"

#include "core/base/tick.h"

namespace velk {

CRawHttpStream::CRawHttpStream(IBaseStream& stream) : PluginStreamImplRaw(stream) {}

void CRawHttpStream::HoldBuffer(IBuffer* head) { m_held = head; }

bool CRawHttpStream::Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) {
  switch (code) {
    case IBaseStream::client_connect:
      OnConnect();
      // If the held head cannot be queued, no read is posted and nothing more is received.
      if (m_held && m_held->GetSize() > 0 && !QueueReceived(m_held->GetPointer(), m_held->GetSize())) return true;
      ReadOn();
      return true;
    case IBaseStream::read_tranf:
      // The newest count bytes sit at the end of the buffer, at GetSize() - count; a count above
      // the size is ignored.
      if (buffer && count <= buffer->GetSize()) {
        // The stream goes on reading into the buffer after these bytes and
        // never writes them again: queued without a copy.
        QueueReceived(CRefObj<IBuffer>(buffer), buffer->GetSize() - count, count);
      }
      return true;
    case IBaseStream::read_completed:
      ReadOn();
      return true;
    case IBaseStream::client_disconnect:
      OnDisconnect();
      return true;
    case IBaseStream::write_completed:
      OnSendOk(buffer);
      return true;
    default:
      return true;
  }
}

void CRawHttpStream::ReadOn() {
  // No read is posted on a disconnected stream or while the plugin is behind.
  if (!Stream().IsConnect() || !MayReceive()) return;
  CRefObj<IBuffer> next = ReceiveBuffer(kReadPiece);
  if (!next) return;
  // Holding the buffer keeps it alive while the stream reads into it.
  m_held = next;
  Stream().Read(next.get(), kReadPiece, kInfiniteMs);
}

}  // namespace velk
