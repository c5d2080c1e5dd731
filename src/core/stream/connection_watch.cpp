/*
 * Puts a watch handler over a stream's handler, forwarding every notification, and arms a Deadline
 * timer task that closes the stream when it fires. The Deadline holds the stream until one of
 * three ends: Settle on the stream's close, Cancel from the registry, or Done from the timer. Once
 * the stream is released, every later call on that Deadline does nothing. The Registry keeps each
 * live Deadline referenced until it finishes.
 */
#include "core/stream/connection_watch.h"

#include <utility>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "core/stream/stream_decorator.h"

bool CConnectionWatch::Install(IBaseStream& stream, ITimer* timer, const std::shared_ptr<Registry>& registry,
                               unsigned long first_ms, unsigned long idle_ms, const char* tag) {
  IBaseStream::IBaseHandler* inner = stream.Handler();
  if (!timer || !inner) return false;
  // The Deadline takes its hold on the stream here; the registry keeps it before the decorator
  // exists, and the first arm comes last.
  CRefObj<Deadline> deadline(new Deadline(&stream, timer, registry, tag));
  if (registry) registry->Keep(deadline.get());
  StreamDecorator<CConnectionWatch>(&stream, inner, deadline, idle_ms);
  deadline->Rearm(first_ms);
  return true;
}

CConnectionWatch::CConnectionWatch(IBaseStream&, IBaseStream::IBaseHandler* inner, CRefObj<Deadline> deadline,
                                   unsigned long idle_ms)
    : m_inner(inner), m_deadline(std::move(deadline)), m_idleMs(idle_ms) {}

bool CConnectionWatch::Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) {
  if (code == IBaseStream::client_disconnect) {
    m_deadline->Settle();
  } else if (code == IBaseStream::write_completed && m_idleMs != kWatchNoIdleRearm) {
    m_deadline->Rearm(m_idleMs);
  }
  // Every notification, the two acted on included, reaches the inner handler, whose answer is
  // returned.
  return m_inner->Handle(stream, code, buffer, count);
}

CConnectionWatch::Deadline::Deadline(IBaseStream* stream, ITimer* timer, std::shared_ptr<Registry> registry,
                                     const char* tag)
    : m_stream(stream), m_timer(timer), m_registry(std::move(registry)), m_tag(tag) {}

// Leaving the registry may drop the Deadline's last outside reference, which is why each caller
// holds `keep`.
CRefObj<IBaseStream> CConnectionWatch::Deadline::FinishLocked() {
  if (m_registry) m_registry->Forget(this);
  m_registry.reset();
  return std::move(m_stream);
}

void CConnectionWatch::Deadline::Rearm(unsigned long ms) {
  std::lock_guard<std::mutex> hold(m_lock);
  // A write_completed arriving after the watch ended restarts no timer.
  if (m_stream) m_timer->SetTimer(this, ms, true);
}

void CConnectionWatch::Deadline::Settle() {
  CRefObj<Deadline> keep(this);  // the registry's reference may be the last
  CRefObj<IBaseStream> stream;
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_stream) return;
  m_timer->KillTimer(this);
  stream = FinishLocked();
}

// The timer is left untouched, and the registry is not told, because CancelAll has already emptied
// it.
void CConnectionWatch::Deadline::Cancel() {
  CRefObj<Deadline> keep(this);
  CRefObj<IBaseStream> stream;
  std::lock_guard<std::mutex> hold(m_lock);
  stream = std::move(m_stream);
  m_registry.reset();
}

void CConnectionWatch::Deadline::Done() {
  CRefObj<Deadline> keep(this);
  CRefObj<IBaseStream> stream;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_stream) return;
    stream = FinishLocked();
  }
  // Disconnect runs outside m_lock, since the close it causes may reach Settle, which takes the
  // same lock.
  if (stream->IsClosed()) return;
  // One line a minute per listener: anyone who reaches its port can make one per connection.
  CLogRateLimit::network().write("idle", m_tag, LOG_LEVEL_INFO, "%s %s idle past its time limit, closed", m_tag,
                                 stream->GetPeerName());
  stream->Disconnect(0);
}

void CConnectionWatch::Registry::Keep(Deadline* deadline) {
  std::lock_guard<std::mutex> hold(m_lock);
  // A second Keep of the same pointer replaces the entry.
  m_live[deadline] = CRefObj<Deadline>(deadline);
}

void CConnectionWatch::Registry::Forget(Deadline* deadline) {
  CRefObj<Deadline> gone;  // dropped after the lock
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_live.find(deadline);
  if (it == m_live.end()) return;
  gone = std::move(it->second);
  // `gone` was declared before the guard, so the Deadline is released after the lock.
  m_live.erase(it);
}

void CConnectionWatch::Registry::CancelAll() {
  std::map<Deadline*, CRefObj<Deadline>> live;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    live.swap(m_live);
  }
  // Cancel runs outside the registry lock because Done takes the Deadline lock and then, through
  // Forget, this one; holding them in the other order could deadlock.
  for (auto& entry : live) entry.second->Cancel();
}
