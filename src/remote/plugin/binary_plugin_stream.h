// BinaryPluginStream: a plugin stream whose bytes travel framed in 20-byte-head
// messages. The plugin reads and writes plain bytes (IPluginStreamRaw); on the
// wire every write becomes one plugin-data message, and the stream keeps a
// two-way flow control with the peer: it tells the peer how much it consumed
// when unread data pile up and again once they are read, it throttles its own
// writes to a window of unacknowledged bytes, and it echoes keep-alives.
//
// Threading: Handle (and with it the message handlers, OnConnect,
// OnDisconnect and OnSendOk) runs on the thread that delivers the stream's
// notifications; Read and Write run on plugin threads and block there.
// Lifetime: built with StreamDecorator over the stream it frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/base/reference.h"
#include "core/message/binary_handler.h"
#include "core/message/msg_head.h"
#include "remote/plugin/plugin_stream_impl_raw.h"
#include "remote/plugin/rate_controllor.h"

namespace quorv {

// Stream kinds: 2 throttles its writes and pauses the peer; 1 (built nowhere
// in the host) does neither.
constexpr unsigned int kPluginStreamKindPlain = 1;
constexpr unsigned int kPluginStreamKindThrottled = 2;

// Unread bytes above which the peer is told how much was consumed (and again
// once everything is read).
constexpr uint64_t kPluginReceivePauseBytes = 768000;
// At most one keep-alive echo this often.
constexpr uint64_t kPluginKeepAliveEchoMs = 1000;

}  // namespace quorv

class BinaryPluginStream : public PluginStreamImplRaw,
                           public IPluginStreamWriteInPlace,
                           public CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long> {
 public:
#pragma pack(push, 1)
  struct PLUGIN_DATA_STRUCT {
    uint32_t length;  // D; D data bytes follow
  };
  struct PLUGIN_RATE_CONTROL_STRUCT {
    uint32_t consumed32;  // low 32 bits of consumed
    uint64_t consumed;
  };
#pragma pack(pop)
  static_assert(sizeof(PLUGIN_RATE_CONTROL_STRUCT) == 12, "the rate-control body is 12 bytes");

  explicit BinaryPluginStream(IBaseStream& stream, unsigned int kind = quorv::kPluginStreamKindThrottled);
  ~BinaryPluginStream() override;

  // The raw Read, then the peer is told once the piled-up input is read.
  unsigned long Read(void* data, unsigned long size, unsigned long* count, unsigned long fourth) override;
  unsigned long ReadInPlace(unsigned long size, CRefObj<IBuffer>* out) override;
  // One plugin-data message for the bytes; in mode 0 the call returns once
  // the window lets the next write go (or the stream ended). (null, 0) is the
  // empty write: a close once earlier writes are out.
  unsigned long Write(const void* data, unsigned long length, unsigned long* count, unsigned long mode) override;
  // A plugin-data message buffer with room for `length` bytes of data after
  // its head (*offset); WriteInPlace then sends it as Write sends a copy.
  CRefObj<IBuffer> WriteSpace(unsigned long length, unsigned long* offset) override;
  unsigned long WriteInPlace(IBuffer* space, unsigned long length, unsigned long* count, unsigned long mode) override;
  using PluginStreamImplRaw::Write;

  // Both bases' hooks in one: the raw stream's bookkeeping.
  bool OnSendOk(IBuffer* buffer) override;
  bool OnConnect() override;
  bool OnDisconnect() override;

  // Replaces the throttle (counted); null lets every write through.
  void SetRateControl(IRateControllor* throttle);

  // Bytes of plugin data received in all, and the consumed count the peer
  // would be told now.
  uint64_t ReceivedTotal();
  uint64_t Consumed();
  bool Paused() const { return m_paused.load(); }

 protected:
  const MapEntry* GetSeparationMessageMap(unsigned long& entry_size) const override;

  bool OnPluginMessage(const void* body, unsigned long length, IBuffer* message);
  bool OnRateControlResMessage(const void* body, unsigned long length, IBuffer* message);
  bool OnRateControlReqMessage(const void* body, unsigned long length, IBuffer* message);
  bool OnKeepaliveMessage(const void* body, unsigned long length, IBuffer* message);

  // Sends a message built here (head word 0, 0x1040, type, body) in mode 2.
  bool SendMessage(uint32_t type, const void* body, unsigned long length);
  bool SendRateControlResponse();
  // The receive pause ends (with a report to the peer) once the plugin has
  // read every received byte.
  void EndPauseWhenRead();
  CRefObj<IRateControllor> Throttle();

  IBaseStream& Stream() const { return PluginStreamImplRaw::Stream(); }

  const uint32_t m_headWord = 0;
  const unsigned int m_kind;

 private:
  static const MapEntry s_map[];

  std::atomic<bool> m_paused{false};
  uint64_t m_lastEcho = 0;  // the delivering thread's only

  // Guards the received total together with the input it was counted into,
  // so a consumed count is exact whichever thread reports it.
  std::mutex m_recvLock;
  uint64_t m_received = 0;

  std::mutex m_throttleLock;  // guards m_throttle
  CRefObj<IRateControllor> m_throttle;
};
