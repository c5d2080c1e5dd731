// CBinaryHandler: the stream handler that reads 20-byte-head messages from an
// asynchronous stream one at a time and hands each whole message to
// OnReceive, which dispatches it through the deriving class's message map.
// Subclasses send by writing built buffers (msg_package.h) to the stream.
// Runs on the thread that delivers the stream's notifications (its reactor's
// work thread); the outstanding-read word makes a message read start once.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/buffer/buffer.h"
#include "core/message/message_separation.h"
#include "core/message/msg_head.h"
#include "core/stream/base_stream.h"

namespace quorv {
// Largest message a binary handler accepts unless its owner says otherwise.
constexpr unsigned long kDefaultMaxMessageSize = 16ul << 20;
// Largest body read asked of the stream at once.
constexpr uint32_t kBinaryReadStep = 0x100000;
}  // namespace quorv

template <class HEADER, int N, class SIZE>
class CBinaryHandler;

template <>
class CBinaryHandler<_VELK_MSG_HEAD, 1, unsigned long>
    : public IBaseStream::IBaseHandler, public CMessageSeparation_T<_VELK_MSG_HEAD, IBuffer*, 1, unsigned long, bool> {
 public:
  // `max_message_size`: a head announcing a longer message disconnects the stream.
  explicit CBinaryHandler(IBaseStream& stream, unsigned long max_message_size = quorv::kDefaultMaxMessageSize);
  ~CBinaryHandler() override;
  CBinaryHandler(const CBinaryHandler&) = delete;
  CBinaryHandler& operator=(const CBinaryHandler&) = delete;

  using IBaseStream::IBaseHandler::Handle;
  // client_connect: OnConnect, then the first head is read; client_disconnect:
  // OnDisconnect; read_completed: the message grows or is complete;
  // write_completed: OnSendOk. Always true.
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long count) override;

  // Starts reading the next message unless the stream is not connected, the
  // stop-reading flag is set or a message is being read. True when started.
  bool ReadWhileIdle(IBaseStream* stream);

  unsigned long MaxMessageSize() const { return m_maxMessageSize; }

 protected:
  // A whole message (head and body) in one buffer; default: dispatch.
  virtual bool OnReceive(IBuffer* message);
  virtual bool OnSendOk(IBuffer* written) { return true; }
  virtual bool OnDisconnect() { return true; }
  virtual bool OnConnect() { return true; }

  IBaseStream& Stream() const { return m_stream; }

  // Set by a subclass that wants no further message read from the stream.
  bool m_bStopRead = false;

 private:
  void OnReadCompleted(IBaseStream* stream, IBuffer* buffer);
  // Asks for the next piece of the message in `buffer`, growing it as needed.
  void ReadRest(IBaseStream* stream, IBuffer* buffer, uint32_t total);
  void Complete(IBaseStream* stream, IBuffer* buffer);

  IBaseStream& m_stream;
  std::atomic<int> m_reading{0};  // 1 while a message read is outstanding
  bool m_bReadingHead = false;    // the outstanding read is for a head
  const unsigned long m_maxMessageSize;
};
