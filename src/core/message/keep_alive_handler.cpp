/*
 * Puts a decorator between a stream and the next handler that records when data was last received
 * and last written, and drops the connection after a silence. Handle updates the two clocks,
 * starts the periodic timer check on connect and removes it on disconnect, then forwards each
 * notification to the next handler with the decorator as the stream. The passive variant answers
 * received traffic with its stored message when nothing has gone out for a quarter of the
 * time-out. Its Done, run by the timer, disconnects once nothing was received for the whole
 * time-out.
 */
#include "core/message/keep_alive_handler.h"

#include <algorithm>

#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "platform/timer_clock.h"

namespace {
// The clock of the check's timer, so that silence is measured as the timer
// sees time pass.
uint64_t Now() { return quorv::platform::TimerClockMs(); }
}  // namespace

CKeepAliveHandler::CKeepAliveHandler(IBaseStream& inner) : CStreamInterfaceProxy(&inner) {}

CKeepAliveHandler::~CKeepAliveHandler() = default;

void CKeepAliveHandler::StartCheck() {
  if (!m_timer) return;
  // The check runs no less often than every kKeepAliveMaxCheckMs: a 600000 ms time-out is checked
  // every 300000 ms.
  const unsigned long every = std::min<unsigned long>(m_period, quorv::kKeepAliveMaxCheckMs);
  m_timer->SetTimer(this, every, false);
}

void CKeepAliveHandler::StopCheck() {
  if (m_timer) m_timer->KillTimer(this);
}

bool CKeepAliveHandler::Handle(IBaseStream*, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long count) {
  switch (type) {
    case IBaseStream::client_connect: {
      const uint64_t now = Now();
      // Both clocks start at connect, so the first check does not measure silence from an earlier
      // connection or from zero.
      m_lastRead = now;
      m_lastWrite = now;
      StartCheck();
      break;
    }
    case IBaseStream::client_disconnect:
      StopCheck();
      break;
    case IBaseStream::read_tranf:
      m_lastRead = Now();
      break;
    case IBaseStream::write_tranf:
      m_lastWrite = Now();
      break;
    default:
      break;
  }
  IBaseStream::IBaseHandler* next = m_next.load();
  return next ? next->Handle(this, type, buffer, count) : false;
}

bool CPassiveKeepAliveHandler::SetTimer(ITimer* timer, unsigned long ms, IBuffer* message) {
  m_timer = timer;
  // Only the period is clamped to fit 32 bits; the time-out keeps the full value that Done
  // compares against.
  m_period = static_cast<uint32_t>(std::min<unsigned long>(ms, kInfiniteMs));
  m_timeout = ms;
  m_message = message;
  return true;
}

bool CPassiveKeepAliveHandler::Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer,
                                      unsigned long count) {
  if (type == IBaseStream::read_tranf && m_message) {
    const uint64_t now = Now();
    // With a 60000 ms time-out, a reply goes out once 15000 ms have passed since the last write.
    // m_lastWrite is set before the write so that reads arriving meanwhile do not send it again.
    if (now >= m_lastWrite + (m_timeout >> 2)) {
      m_lastWrite = now;
      m_inner->Write(m_message.get(), m_message->GetSize(), kInfiniteMs);
    }
  }
  return CKeepAliveHandler::Handle(stream, type, buffer, count);
}

void CPassiveKeepAliveHandler::Done() {
  const uint64_t now = Now();
  const uint64_t last_read = m_lastRead;
  // With a last read at 1000 and a 60000 ms time-out, every check returns early until the clock
  // reaches 61000.
  if (now < last_read + m_timeout) return;
  flogger::s_logger.write_log(LOG_LEVEL_WARNING,
                              "[passive:keepalive:%s] %s disconnect by keepalive timeout(%llu>=%llu+%llu)",
                              m_name.c_str(), m_inner->GetPeerName(), static_cast<unsigned long long>(now),
                              static_cast<unsigned long long>(last_read), static_cast<unsigned long long>(m_timeout));
  // The timer's reference may be the last but one: hold the stream meanwhile.
  CRefObj<IBaseStream> hold(m_inner);
  StopCheck();
  m_inner->Disconnect(0);
}
