// BlockedStreamWriter: writes whole messages to a plugin stream from any
// number of plugin threads, one message at a time, so that the messages of
// several threads never interleave on the stream.
// Write blocks its caller (the plugin stream's Write blocks); any thread.
#pragma once

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "core/plugin/plugin_stream_raw.h"

class BlockedStreamWriter {
 public:
  // References the stream (null allowed: every Write then fails).
  explicit BlockedStreamWriter(IPluginStreamRaw* stream);
  BlockedStreamWriter(const BlockedStreamWriter&) = delete;
  BlockedStreamWriter& operator=(const BlockedStreamWriter&) = delete;

  // Writes all `length` bytes, calling the stream again with the rest after a
  // partial write. True when everything was written (a length of 0 writes
  // nothing), false when there is no stream or a write fails; bytes written
  // before a failure stay written.
  bool Write(const unsigned char* data, unsigned long length);
  // Room for a message of `length` bytes at GetPointer() + *offset: the
  // stream's own write buffer when it lends one (IPluginStreamWriteInPlace),
  // else a buffer of the writer's. Null without a stream or memory.
  CRefObj<IBuffer> Space(unsigned long length, unsigned long* offset);
  // Writes the `length` bytes at `offset` of a buffer from Space, as Write
  // does; a buffer the stream lent goes out itself, without a copy.
  bool WriteSpace(IBuffer* space, unsigned long offset, unsigned long length);

 private:
  CRefObj<IPluginStreamRaw> m_stream;
  CMutexLock m_lock;  // held for the whole of one Write: serialises messages
  CRefObj<IBuffer> m_spare;  // Space's buffer for a stream that lends none; under m_lock
};
