/*
 * Runs the reactor task that waits on one socket operation of a CSockStream: it checks the
 * stream's time-out against the current tick and, when the socket is ready, hands the operation to
 * the stream or closes it on error or time-out.
 */
#include "core/stream/tcp_stream_task.h"

#include "core/base/file_log.h"
#include "core/base/tick.h"

CTCPStreamTask::CTCPStreamTask(int socket, SelectOp op, CSockStream* stream)
    : ITCPTask(op == eRead || op == kTaskOpAccept ? 0 : 1, socket, op), m_stream(stream) {}

bool CTCPStreamTask::timeout() {
  // Once a time-out is seen it stays set, so later calls skip the stream's clock.
  if (m_timedOut) return true;
  if (!m_stream) return false;
  m_timedOut = m_stream->timeout(static_cast<unsigned long>(gettickcount()));
  if (m_timedOut) flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[tcpstream] read/write timeout");
  return m_timedOut;
}

unsigned long CTCPStreamTask::timeleft() {
  if (timeout()) return 0;
  if (!m_stream) return kInfiniteMs;
  return m_stream->timeleft(static_cast<unsigned long>(gettickcount()));
}

bool CTCPStreamTask::Done() {
  if (!m_stream) return true;
  // A timed-out task closes the stream instead of running its transfer, and either way reports
  // itself finished.
  if (m_timedOut) {
    m_stream->Disconnect(0);
    return true;
  }
  switch (Op()) {
    case eRead:
    case eWrite:
    case eConnect:
      m_stream->OnTaskReady(Op());
      break;
    case kTaskOpError:
      m_stream->Disconnect(0);
      break;
    default:
      break;
  }
  return true;
}
