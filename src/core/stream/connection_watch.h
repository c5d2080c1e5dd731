// CConnectionWatch: closes an accepted connection that keeps its descriptor
// without using it. Installed over the handler a server gave the stream, it
// passes every notification on, and closes the stream when the time runs out:
// `first_ms` after it is installed, and, when `idle_ms` is not
// kWatchNoIdleRearm, `idle_ms` after each write the server completed on it (a
// reply) since. Without the rearm the first limit bounds the connection's
// whole life. The stream's own close ends the watch.
//
// A watch's timer holds the stream while it is set; a registry the acceptor
// keeps lets go of every stream still held when the acceptor goes (its
// reactor has stopped by then, so no timer runs).
// Threading: notifications come from the stream's thread, the timer's Done
// from the timer's work thread; one lock per watch serialises them.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/base/task_bind.h"
#include "core/stream/stream.h"

// No rearm: the first limit is the connection's last.
constexpr unsigned long kWatchNoIdleRearm = 0;

class CConnectionWatch : public IBaseStream::IBaseHandler {
 public:
  class Registry;

  // Watches `stream`, whose handler is installed; false (nothing installed)
  // without a timer or a handler. `tag` heads the log line of a close.
  static bool Install(IBaseStream& stream, ITimer* timer, const std::shared_ptr<Registry>& registry,
                      unsigned long first_ms, unsigned long idle_ms, const char* tag);

  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

  class Deadline;
  // Built by StreamDecorator in Install.
  CConnectionWatch(IBaseStream& stream, IBaseStream::IBaseHandler* inner, CRefObj<Deadline> deadline,
                   unsigned long idle_ms);

 private:
  IBaseStream::IBaseHandler* m_inner;  // lives as long as the stream, like this watch
  CRefObj<Deadline> m_deadline;
  unsigned long m_idleMs;
};

// The timer task of one watch.
class CConnectionWatch::Deadline : public CUnknownTask2 {
 public:
  Deadline(IBaseStream* stream, ITimer* timer, std::shared_ptr<Registry> registry, const char* tag);
  // The time starts again with `ms`.
  void Rearm(unsigned long ms);
  // The stream closed: the timer is killed and the stream let go.
  void Settle();
  // The acceptor goes: the stream is let go, the timer left alone.
  void Cancel();
  void Done() override;

 private:
  // Under m_lock: lets go of the stream and leaves the registry; answers the
  // stream for the caller to drop outside the lock.
  CRefObj<IBaseStream> FinishLocked();

  std::mutex m_lock;  // guards every field below
  CRefObj<IBaseStream> m_stream;
  ITimer* m_timer;
  std::shared_ptr<Registry> m_registry;
  const char* m_tag;
};

// The live deadlines of one acceptor.
class CConnectionWatch::Registry {
 public:
  void Keep(Deadline* deadline);
  void Forget(Deadline* deadline);
  // Lets go of every stream still watched.
  void CancelAll();

 private:
  std::mutex m_lock;  // guards m_live
  std::map<Deadline*, CRefObj<Deadline>> m_live;
};
