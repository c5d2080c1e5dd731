#include "core/plugin/blocked_stream_writer.h"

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
