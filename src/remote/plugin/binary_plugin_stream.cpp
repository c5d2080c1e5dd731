/*
 * Carries a plugin's byte stream in binary messages and applies rate control in both directions.
 * Writes wrap the data in a head plus a 4-byte length. For ordinary writes the throttle then holds
 * the writer while it sends rate requests. Received data are queued for Read/ReadInPlace. For the
 * throttled kind a pause starts with a rate response when the unread queue grows past a limit, and
 * another response follows once reading empties it. m_throttleLock guards the throttle pointer;
 * m_recvLock guards m_received together with the queue, so Consumed sees a consistent pair.
 */
#include "remote/plugin/binary_plugin_stream.h"

#include <cstring>

#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/wire_constants.h"
#include "remote/wire_constants.h"

namespace {

// Returned by Write in place of a stream status when no buffer is had or the arguments are
// refused.
constexpr unsigned long kNoMemory = 0x8007000E;
constexpr unsigned long kBadArgument = 0x80070057;

// Reads through memcpy so unaligned message bodies are read without alignment faults; the value is
// in host order.
uint32_t Le32(const void* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

uint64_t Le64(const void* at) {
  uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

// The type is masked with kVelkMsgTypeMask, and the head word comes from the caller.
void PutHead(unsigned char* at, uint32_t word0, uint32_t total, uint32_t type) {
  _VELK_MSG_HEAD head{};
  head.word0 = word0;
  head.value = quorv::kVelkMsgValue;
  head.length = total;
  head.type = type & quorv::kVelkMsgTypeMask;
  std::memcpy(at, &head, sizeof(head));
}

}  // namespace

// Both keep-alive types share one handler.
const BinaryPluginStream::MapEntry BinaryPluginStream::s_map[] = {
    Entry<&BinaryPluginStream::OnPluginMessage>(quorv::kPluginMsgData),
    Entry<&BinaryPluginStream::OnRateControlResMessage>(quorv::kPluginMsgRateResponse),
    Entry<&BinaryPluginStream::OnRateControlReqMessage>(quorv::kPluginMsgRateRequest),
    Entry<&BinaryPluginStream::OnKeepaliveMessage>(quorv::kPluginMsgKeepAlive),
    Entry<&BinaryPluginStream::OnKeepaliveMessage>(quorv::kPluginMsgKeepAliveOther),
    End(),
};

BinaryPluginStream::BinaryPluginStream(IBaseStream& stream, unsigned int kind)
    : PluginStreamImplRaw(stream), CBinaryHandler(stream), m_kind(kind) {
  // Only the throttled kind gets a RateControllor; every other kind gets a NoneRateControllor.
  // SetRateControl may still swap either, even for null.
  if (m_kind == quorv::kPluginStreamKindThrottled) {
    m_throttle = new RateControllor();
  } else {
    m_throttle = new NoneRateControllor();
  }
}

BinaryPluginStream::~BinaryPluginStream() = default;

const BinaryPluginStream::MapEntry* BinaryPluginStream::GetSeparationMessageMap(unsigned long& entry_size) const {
  entry_size = sizeof(MapEntry);
  return s_map;
}

void BinaryPluginStream::SetRateControl(IRateControllor* throttle) {
  // The swap happens under the same lock as Throttle(), so a caller gets either the old controller
  // or the new one, each held by its own counted reference.
  std::lock_guard<std::mutex> hold(m_throttleLock);
  m_throttle = throttle;
}

CRefObj<IRateControllor> BinaryPluginStream::Throttle() {
  std::lock_guard<std::mutex> hold(m_throttleLock);
  return m_throttle;
}

bool BinaryPluginStream::OnConnect() { return PluginStreamImplRaw::OnConnect(); }

bool BinaryPluginStream::OnSendOk(IBuffer* buffer) { return PluginStreamImplRaw::OnSendOk(buffer); }

bool BinaryPluginStream::OnDisconnect() {
  // A writer waiting for the window stops first, then the queues close.
  if (CRefObj<IRateControllor> throttle = Throttle()) throttle->Reset();
  return PluginStreamImplRaw::OnDisconnect();
}

uint64_t BinaryPluginStream::ReceivedTotal() {
  std::lock_guard<std::mutex> hold(m_recvLock);
  return m_received;
}

uint64_t BinaryPluginStream::Consumed() {
  std::lock_guard<std::mutex> hold(m_recvLock);
  // Received minus still unread, clamped at 0: 1000 received with 300 unread gives 700.
  const uint64_t unread = UnreadBytes();
  return unread < m_received ? m_received - unread : 0;
}

bool BinaryPluginStream::SendMessage(uint32_t type, const void* body, unsigned long length) {
  // The buffer holds the 20-byte head plus the body; an empty body gives a head-only message.
  CRefObj<IBuffer> message = g_pMemAlloctor->GetFreeBuffer(quorv::kVelkMsgHeadSize + length);
  if (!message) return false;
  unsigned char* at = reinterpret_cast<unsigned char*>(message->GetPointer());
  PutHead(at, m_headWord, quorv::kVelkMsgHeadSize + static_cast<uint32_t>(length), type);
  if (length) std::memcpy(at + quorv::kVelkMsgHeadSize, body, length);
  message->SetSize(quorv::kVelkMsgHeadSize + length);
  // Sent without waiting; true only for kPluginStreamOk.
  return PluginStreamImplRaw::Write(message.get(), quorv::kPluginWriteNoWait) == quorv::kPluginStreamOk;
}

bool BinaryPluginStream::SendRateControlResponse() {
  PLUGIN_RATE_CONTROL_STRUCT body;
  body.consumed = Consumed();
  // The low 32 bits go alongside the full count, matching the two body forms that
  // OnRateControlResMessage reads.
  body.consumed32 = static_cast<uint32_t>(body.consumed);
  return SendMessage(quorv::kPluginMsgRateResponse, &body, sizeof(body));
}

unsigned long BinaryPluginStream::Read(void* data, unsigned long size, unsigned long* count, unsigned long fourth) {
  // Every read is followed by a check whether a pause can end.
  const unsigned long status = PluginStreamImplRaw::Read(data, size, count, fourth);
  EndPauseWhenRead();
  return status;
}

unsigned long BinaryPluginStream::ReadInPlace(unsigned long size, CRefObj<IBuffer>* out) {
  const unsigned long status = PluginStreamImplRaw::ReadInPlace(size, out);
  EndPauseWhenRead();
  return status;
}

void BinaryPluginStream::EndPauseWhenRead() {
  // The pause ends only when the queue is empty. exchange lets just one reader send the response
  // that carries the new consumed count.
  if (m_paused.load() && UnreadBytes() == 0 && m_paused.exchange(false)) {
    SendRateControlResponse();
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "BinaryPluginStream rate reader data all clear");
  }
}

unsigned long BinaryPluginStream::Write(const void* data, unsigned long length, unsigned long* count,
                                        unsigned long mode) {
  // A null pointer with zero length is handed to the base Write as a null buffer, unchanged.
  if (!data && length == 0) return PluginStreamImplRaw::Write(static_cast<IBuffer*>(nullptr), mode);
  if (count) *count = 0;
  // The head counts the whole message in 32 bits.
  if (!data || length > 0xFFFFFFFFul - quorv::kPluginDataHeadSize) return kBadArgument;
  unsigned long offset = 0;
  // WriteSpace puts offset just past the data head, where the caller's bytes go.
  CRefObj<IBuffer> message = WriteSpace(length, &offset);
  if (!message) return kNoMemory;
  std::memcpy(message->GetPointer() + offset, data, length);
  return WriteInPlace(message.get(), length, count, mode);
}

CRefObj<IBuffer> BinaryPluginStream::WriteSpace(unsigned long length, unsigned long* offset) {
  *offset = quorv::kPluginDataHeadSize;
  if (length > 0xFFFFFFFFul - quorv::kPluginDataHeadSize) return nullptr;
  // The buffer holds the data head, the data, and 4 bytes more.
  return WriteBuffer(quorv::kPluginDataHeadSize + length + 4);
}

unsigned long BinaryPluginStream::WriteInPlace(IBuffer* message, unsigned long length, unsigned long* count,
                                               unsigned long mode) {
  if (count) *count = 0;
  // The buffer must hold at least the data head plus length bytes; count stays 0 on refusal.
  if (!message || length > 0xFFFFFFFFul - quorv::kPluginDataHeadSize ||
      message->GetBufferSize() < quorv::kPluginDataHeadSize + length) {
    return kBadArgument;
  }
  const unsigned long total = quorv::kPluginDataHeadSize + length;
  unsigned char* at = reinterpret_cast<unsigned char*>(message->GetPointer());
  PutHead(at, m_headWord, static_cast<uint32_t>(total), quorv::kPluginMsgData);
  const uint32_t d = static_cast<uint32_t>(length);
  // The 4-byte data length follows the 20-byte message head, as OnPluginMessage expects on the
  // receiving side.
  std::memcpy(at + quorv::kVelkMsgHeadSize, &d, 4);
  message->SetSize(total);

  const unsigned long status = PluginStreamImplRaw::Write(message, mode);
  // A failed write returns its status with count 0, and the throttle is not charged.
  if (status != quorv::kPluginStreamOk) return status;
  if (count) *count = length;

  CRefObj<IRateControllor> throttle = Throttle();
  if (!throttle) return quorv::kPluginStreamOk;
  // Modes other than ordinary only record the bytes sent and never wait.
  if (mode != quorv::kPluginWriteOrdinary) {
    throttle->IncreaseSentSize(length);
    return quorv::kPluginStreamOk;
  }
  int waits = 0;
  // An ordinary write blocks while WaitForSend reports the window over. Each round sends a
  // bodiless rate request so the peer reports what it has consumed.
  while (throttle->WaitForSend(length) == quorv::kRateStillOver) {
    // A stream that ended while this writer was between waits stops here:
    // nothing will acknowledge its bytes any more.
    if (Stream().IsClosed()) break;
    SendMessage(quorv::kPluginMsgRateRequest, nullptr, 0);
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "BinaryPluginStream rate waited %d seconds", ++waits);
  }
  return quorv::kPluginStreamOk;
}

bool BinaryPluginStream::OnPluginMessage(const void* body, unsigned long length, IBuffer* message) {
  // d is the data length from the first 4 bytes. The sum is taken in 64 bits so d = 0xFFFFFFFF
  // with length 10 gives 4294967299 and is refused instead of wrapping.
  const uint32_t d = length >= 4 ? Le32(body) : 0;
  if (length < 4 || uint64_t{d} + 4 > length) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[plugin] invalid PLUGIN_DATA_STRUCT");
    return false;
  }
  if (d == 0) {
    _VELK_MSG_HEAD head{};
    if (message && message->GetSize() >= sizeof(head)) std::memcpy(&head, message->GetPointer(), sizeof(head));
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "OnPluginMessage error %d/%d", VelkMsgType(head), head.length);
    // Nothing is queued: an empty piece would answer the plugin's next Read
    // with "nothing arrived", which ends a plugin's read loop.
    return true;
  }
  const char* data = static_cast<const char*>(body) + 4;
  // The binary handler reads each message into a buffer of its own and never
  // writes it again once the message is complete: the data are queued in it
  // without a copy.
  const char* whole = message ? message->GetPointer() : nullptr;
  // The data are queued by reference with their offset only when all d bytes lie inside the
  // message buffer; otherwise they are copied.
  const bool inside = whole && data >= whole && uint64_t(data - whole) + d <= message->GetSize();
  bool pause = false;
  {
    std::lock_guard<std::mutex> hold(m_recvLock);
    m_received += d;
    const bool queued = inside ? QueueReceived(CRefObj<IBuffer>(message), static_cast<unsigned long>(data - whole), d)
                               : QueueReceived(data, d);
    if (!queued) return false;
    // The pause is decided under the lock, and only for the throttled kind once unread bytes pass
    // kPluginReceivePauseBytes.
    pause = m_kind == quorv::kPluginStreamKindThrottled && !m_paused.load() &&
            UnreadBytes() > quorv::kPluginReceivePauseBytes;
  }
  // exchange sends a single response per pause, outside the receive lock.
  if (pause && !m_paused.exchange(true)) {
    SendRateControlResponse();
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "BinaryPluginStream rate reader pending data size %d exceed %d",
                                static_cast<int>(UnreadBytes()), static_cast<int>(quorv::kPluginReceivePauseBytes));
  }
  return true;
}

bool BinaryPluginStream::OnRateControlResMessage(const void* body, unsigned long length, IBuffer*) {
  uint64_t acknowledged;
  // A full body carries the 64-bit count at offset 4; a shorter body that still reaches the
  // minimum size is read as the 32-bit count at offset 0.
  if (length >= quorv::kPluginRateBodySize) {
    acknowledged = Le64(static_cast<const char*>(body) + 4);
  } else if (length >= quorv::kPluginRateMinBodySize) {
    acknowledged = Le32(body);
  } else {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[plugin] invalid PLUGIN_RATE_CONTROL_STRUCT");
    return false;
  }
  // The acknowledged count goes to the throttle, if any.
  if (CRefObj<IRateControllor> throttle = Throttle()) throttle->UpdateTransferedSize(acknowledged);
  return true;
}

bool BinaryPluginStream::OnRateControlReqMessage(const void*, unsigned long, IBuffer*) {
  // Each request is answered with the current consumed count; the result is whether it was sent.
  return SendRateControlResponse();
}

bool BinaryPluginStream::OnKeepaliveMessage(const void*, unsigned long, IBuffer* message) {
  if (!message) return false;
  const uint64_t now = gettickcount();
  // Echoes at most once per kPluginKeepAliveEchoMs. The first always goes out because m_lastEcho
  // starts at 0, and later ones inside the interval are skipped yet still succeed.
  if (m_lastEcho != 0 && now - m_lastEcho < quorv::kPluginKeepAliveEchoMs) return true;
  // A copy: the echo owns its bytes, whoever else still holds the message.
  CRefObj<IBuffer> echo = cpy2buf(message->GetPointer(), message->GetSize());
  if (!echo) return false;
  // Set only after the copy exists, so a failed copy does not hold back the next echo.
  m_lastEcho = now;
  // The echo is the whole message as received, head included, sent without waiting.
  return PluginStreamImplRaw::Write(echo.get(), quorv::kPluginWriteNoWait) == quorv::kPluginStreamOk;
}
