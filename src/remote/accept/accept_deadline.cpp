#include "remote/accept/accept_deadline.h"

#include <memory>
#include <utility>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/stream/stream_decorator.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"

// Passes every notification of a page's stream on to the page, and tells its
// deadline of each completed write and of the close. Lives as the stream's
// decorator.
class CAcceptDeadline::IdleWatch : public IBaseStream::IBaseHandler {
 public:
  IdleWatch(IBaseStream&, IBaseStream::IBaseHandler* inner, CRefObj<CAcceptDeadline> deadline)
      : m_inner(inner), m_deadline(std::move(deadline)) {}
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override {
    if (code == IBaseStream::client_disconnect) {
      m_deadline->Settle();
    } else if (code == IBaseStream::write_completed) {
      m_deadline->Active();
    }
    return m_inner->Handle(stream, code, buffer, count);
  }

 private:
  IBaseStream::IBaseHandler* m_inner;  // lives as long as the stream, like this watch
  CRefObj<CAcceptDeadline> m_deadline;
};

CAcceptDeadline::CAcceptDeadline(CRemtCtrlClient* endpoint, ITimer* timer, IBaseStream* stream)
    : m_endpoint(endpoint), m_timer(timer), m_stream(stream) {}

CRefObj<CAcceptDeadline> CAcceptDeadline::Start(CRemtCtrlClient* endpoint, ITimer* timer, unsigned long ms,
                                                IBaseStream* stream) {
  if (!timer || !stream) return CRefObj<CAcceptDeadline>();
  CRefObj<CAcceptDeadline> deadline(new CAcceptDeadline(endpoint, timer, stream));
  if (endpoint) endpoint->KeepDeadline(deadline.get());
  timer->SetTimer(deadline.get(), ms, true);
  return deadline;
}

CRefObj<IBaseStream> CAcceptDeadline::FinishLocked(bool passed) {
  if (m_seat) {
    if (passed) {
      m_seat->pass();
    } else {
      m_seat->clear_evictor();
    }
    m_seat = nullptr;
  }
  if (m_endpoint) m_endpoint->ForgetDeadline(this);
  m_endpoint = nullptr;
  m_logonPending = nullptr;
  return std::move(m_stream);
}

void CAcceptDeadline::Settle() {
  CRefObj<CAcceptDeadline> hold(this);  // the timer's and the endpoint's references may be the last
  CRefObj<IBaseStream> stream;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_stream) return;
    m_timer->KillTimer(this);
    stream = FinishLocked(false);
  }
}

void CAcceptDeadline::LogonDone() {
  CRefObj<CAcceptDeadline> hold(this);
  CRefObj<IBaseStream> stream;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_stream) return;
  m_timer->KillTimer(this);
  stream = FinishLocked(true);
}

void CAcceptDeadline::Cancel() { Settle(); }

void CAcceptDeadline::AwaitIdle(unsigned long idle_ms) {
  CRefObj<IBaseStream> stream;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_stream) return;
    stream = m_stream;
    m_logonPending = nullptr;
    m_idleMs = idle_ms > 0 ? idle_ms : 1;
    m_timer->SetTimer(this, m_idleMs, true);
  }
  IBaseStream::IBaseHandler* inner = stream->Handler();
  if (inner) StreamDecorator<IdleWatch>(stream.get(), inner, CRefObj<CAcceptDeadline>(this));
}

void CAcceptDeadline::Active() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_stream && m_idleMs > 0) m_timer->SetTimer(this, m_idleMs, true);
}

void CAcceptDeadline::AwaitLogon(std::function<bool()> pending) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_stream) return;
  // A channel that joins a session already admitted is past the gate now.
  if (pending && !pending()) {
    LogonDone();
    return;
  }
  m_logonPending = std::move(pending);
}

void CAcceptDeadline::HoldSeat(quorv::ConnectionCensus::Seat* seat) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (!m_stream || !seat) return;
  m_seat = seat;
  CRefObj<CAcceptDeadline> self(this);  // until FinishLocked takes the evictor back
  seat->set_evictor([self] { return self->Evict(); });
}

bool CAcceptDeadline::Evict() {
  CRefObj<CAcceptDeadline> hold(this);
  CRefObj<IBaseStream> stream;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_stream) return false;
    m_timer->KillTimer(this);
    if (m_logonPending && !m_logonPending()) {
      stream = FinishLocked(true);
      return false;
    }
    if (m_seat) m_seat->evicted();
    stream = FinishLocked(false);
  }
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[Acceptor] %s closed to make room: not past the gate",
                              stream->GetPeerName());
  stream->Disconnect(0);
  return true;
}

void CAcceptDeadline::Done() {
  CRefObj<CAcceptDeadline> hold(this);
  CRefObj<IBaseStream> stream;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_stream) return;
    if (m_idleMs > 0) {
      // A login whose password check waits for its turn is not idle: the
      // limit looks again a period later, until the answer's completed write
      // starts it afresh (Active) or the answer is out. Looking again rather
      // than stopping keeps the limit for an answer whose write completed
      // while the sessions still counted it as being given. The queue
      // bounds how many connections wait so, and the census may still close
      // them for room.
      std::shared_ptr<CControllerSessions> sessions = m_endpoint ? m_endpoint->Sessions() : nullptr;
      if (!m_stream->IsClosed() && sessions && sessions->Answering(m_stream.get())) {
        m_timer->SetTimer(this, m_idleMs, true);
        return;
      }
      if (!m_stream->IsClosed()) {
        flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[Acceptor] %s page connection idle, closed",
                                    m_stream->GetPeerName());
        m_stream->Disconnect(0);
      }
      stream = FinishLocked(false);
      return;
    }
    const bool head = !m_logonPending;
    const bool pending = head || m_logonPending();
    if (!m_stream->IsClosed() && pending) {
      CLogRateLimit::network().write("", head ? "acceptor head deadline" : "acceptor logon deadline",
                                     LOG_LEVEL_WARNING, "[Acceptor] %s %s not complete in time, closed",
                                     m_stream->GetPeerName(), head ? "request head" : "plugin logon");
      m_stream->Disconnect(0);
    }
    stream = FinishLocked(!pending);
  }
}

bool AdmitAcceptedStream(CRemtCtrlClient* endpoint, IBaseStream& stream, bool check_filter,
                         CRefObj<CAcceptDeadline>& deadline) {
  if (!endpoint) return true;
  if (check_filter && !endpoint->CheckControlClientIP(stream.GetPeerName())) {
    CLogRateLimit::network().write("", "acceptor address filter", LOG_LEVEL_WARNING,
                                   "[Acceptor] controller %s refused by the address filter", stream.GetPeerName());
    stream.Disconnect(0);
    return false;
  }
  if (!deadline) deadline = CAcceptDeadline::Start(endpoint, endpoint->AcceptTimer(), endpoint->AcceptDeadlineMs(), &stream);
  return true;
}
