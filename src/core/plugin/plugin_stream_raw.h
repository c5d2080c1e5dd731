// IPluginStreamRaw: the blocking face of a plugin stream, through which the
// remote-desktop and file-transfer plugins read and write from threads of
// their own. The remote-control transport implements it; the core's blocking
// read loop and writer (separation_message_loop.h, blocked_stream_writer.h)
// use only Read and Write.
// Read and Write block their caller; implementations say which threads may
// call them at once.
#pragma once

#include <cstdint>

#include "core/base/reference.h"
#include "core/buffer/buffer.h"

namespace quorv {

// Status values of Read and Write (COM result convention).
constexpr unsigned long kPluginStreamOk = 0;
constexpr unsigned long kPluginStreamNothingRead = 1;  // time-out or closed input
constexpr unsigned long kPluginStreamNoDestination = 0x80030009;
constexpr unsigned long kPluginStreamReadClosed = 0x8003001E;
constexpr unsigned long kPluginStreamWriteFailed = 0x8003001D;
constexpr unsigned long kPluginStreamBadMode = 0x80070057;

}  // namespace quorv

class IPluginStreamRaw : public virtual IReference {
 public:
  // Waits for received data for the stream's own time-out (put_timeout; 0:
  // none; `ms` is not used), copies at most `length` bytes into `data` and
  // stores their number through `got`. 0 on success; non-zero when `data` is
  // null, the stream is closed or nothing arrived in time (then *got is 0).
  virtual unsigned long Read(void* data, unsigned long length, unsigned long* got, unsigned long ms) = 0;
  // Copies the bytes into a new buffer and writes it on the stream. 0 and
  // *written = length on success; non-zero on failure (then *written is 0).
  virtual unsigned long Write(const void* data, unsigned long length, unsigned long* written, unsigned long mode) = 0;
  // 0 when the stream accepted the disconnect, 1 when it did not.
  virtual unsigned long Close() = 0;
  virtual bool GetP2PInfo(unsigned long& a, unsigned long& b) = 0;
  virtual bool IsClose() = 0;
  virtual unsigned long get_timeout() = 0;
  virtual unsigned long put_timeout(unsigned long ms) = 0;
  virtual uint64_t get_total_recv() = 0;
  virtual uint64_t get_total_send() = 0;
  virtual float get_currnet_packet_percent() = 0;
  virtual const char* get_local_name() = 0;
  virtual const char* get_peer_name() = 0;
};

// A plugin stream that can hand over received bytes in the memory they
// arrived in. The blocking read loop (separation_message_loop.h) uses it
// when a stream has it, so that a large message is not copied on its way to
// the plugin.
class IPluginStreamReadInPlace {
 public:
  // As Read, but answers the bytes (at most `length`) as a buffer of their
  // own in *out, its size their number, instead of copying them; the buffer
  // stays valid while the caller holds it. The same status as Read; *out is
  // null unless the answer is 0.
  virtual unsigned long ReadInPlace(unsigned long length, CRefObj<IBuffer>* out) = 0;

 protected:
  ~IPluginStreamReadInPlace() = default;
};

// A plugin stream that frames what it writes can lend a plugin the buffer its
// next write goes out in: the plugin builds its bytes there, after the room
// the stream keeps for its framing, and nothing is copied on the way out.
class IPluginStreamWriteInPlace {
 public:
  // A buffer with room for `length` bytes at GetPointer() + *offset; null
  // without memory.
  virtual CRefObj<IBuffer> WriteSpace(unsigned long length, unsigned long* offset) = 0;
  // Writes the `length` bytes the caller put at the offset of a buffer from
  // WriteSpace, as Write(those bytes, length, written, mode) would; the
  // stream sends the buffer itself, so the caller lets it go afterwards.
  virtual unsigned long WriteInPlace(IBuffer* space, unsigned long length, unsigned long* written,
                                     unsigned long mode) = 0;

 protected:
  ~IPluginStreamWriteInPlace() = default;
};
