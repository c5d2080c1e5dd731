/*
 * Serialises whole messages from any number of threads onto one plugin stream under m_lock,
 * repeating partial writes until done or failed. Space hands out a buffer to build a message in:
 * the stream's lent buffer when it implements IPluginStreamWriteInPlace, otherwise a spare of the
 * writer's that is reused once no caller still holds it. WriteSpace then sends that buffer in
 * place, or copies its bytes through Write, using the offset Space gave.
 */
#include "core/plugin/blocked_stream_writer.h"

#include <mutex>

#include "core/buffer/mem_alloctor.h"

BlockedStreamWriter::BlockedStreamWriter(IPluginStreamRaw* stream) : m_stream(stream) {}

bool BlockedStreamWriter::Write(const unsigned char* data, unsigned long length) {
  IPluginStreamRaw* stream = m_stream.get();
  if (!stream) return false;
  if (length == 0) return true;
  if (!data) return false;
  m_lock.Lock();
  unsigned long done = 0;
  while (done < length) {
    unsigned long written = 0;
    if (stream->Write(data + done, length - done, &written, 0) != 0) break;
    // A call that reports success without progress (or more than asked) would
    // loop for ever or run past the data.
    if (written == 0 || written > length - done) break;
    done += written;
  }
  m_lock.Unlock();
  return done == length;
}

CRefObj<IBuffer> BlockedStreamWriter::Space(unsigned long length, unsigned long* offset) {
  *offset = 0;
  IPluginStreamRaw* stream = m_stream.get();
  if (!stream) return nullptr;
  if (auto* lender = dynamic_cast<IPluginStreamWriteInPlace*>(stream)) {
    CRefObj<IBuffer> space = lender->WriteSpace(length, offset);
    // A lent buffer is accepted only with room for offset plus length; otherwise null with the
    // offset reset.
    if (space && space->GetBufferSize() >= *offset + length) return space;
    *offset = 0;
    return nullptr;
  }
  // The writer's own buffer is reused once no caller holds it any more.
  std::lock_guard<CMutexLock> hold(m_lock);
  if (m_spare && m_spare->GetBufferSize() >= length) {
    m_spare->AddRef();
    // Release answers the count left; 1 means only m_spare holds the buffer, so no earlier caller
    // is still filling it.
    if (m_spare->Release() == 1) return m_spare;
  }
  CRefObj<IBuffer> space = g_pMemAlloctor->GetFreeBuffer(length);
  if (!space || space->GetBufferSize() < length) return nullptr;
  m_spare = space;
  return space;
}

bool BlockedStreamWriter::WriteSpace(IBuffer* space, unsigned long offset, unsigned long length) {
  IPluginStreamRaw* stream = m_stream.get();
  if (!stream || !space) return false;
  auto* lender = dynamic_cast<IPluginStreamWriteInPlace*>(stream);
  // Write takes m_lock itself, so m_lock is not taken here first.
  if (!lender) return Write(reinterpret_cast<const unsigned char*>(space->GetPointer()) + offset, length);
  if (length == 0) return true;
  m_lock.Lock();
  unsigned long written = 0;
  // Success only when the stream reports every byte written.
  const bool done = lender->WriteInPlace(space, length, &written, 0) == 0 && written == length;
  m_lock.Unlock();
  return done;
}
