// BlockedStreamWriter: writes whole messages to a plugin stream from any
// number of plugin threads, one message at a time, so that the messages of
// several threads never interleave on the stream.
// Write blocks its caller (the plugin stream's Write blocks); any thread.
#pragma once

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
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

 private:
  CRefObj<IPluginStreamRaw> m_stream;
  CMutexLock m_lock;  // held for the whole of one Write: serialises messages
};
