// Keep-alive decorator: sits between a stream and the protocol handler above
// it, watches the traffic and disconnects the stream when nothing has been
// received for the time-out. CPassiveKeepAliveHandler, given a keep-alive
// message, answers received traffic with it whenever it has written nothing
// for a quarter of the time-out; it never sends on a timer of its own.
// Attached with StreamDecorator<CPassiveKeepAliveHandler>, then SetTimer once
// before the stream connects.
// Notifications arrive on the stream's reactor thread; Done runs on the
// thread of the timer given to SetTimer. The two clocks are atomic and read
// the timer clock (platform/timer_clock.h), as the timer does.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/buffer/buffer.h"
#include "core/stream/stream.h"
#include "core/stream/stream_interface_proxy.h"

namespace quorv {
// The periodic check runs every time-out, but at least this often.
constexpr unsigned long kKeepAliveMaxCheckMs = 300000;
}  // namespace quorv

class CKeepAliveHandler : public IBaseStream::IBaseHandler,
                          private ITask,
                          private IBaseStream::IHandlerImpl,
                          public CStreamInterfaceProxy {
 public:
  explicit CKeepAliveHandler(IBaseStream& inner);
  ~CKeepAliveHandler() override;
  CKeepAliveHandler(const CKeepAliveHandler&) = delete;
  CKeepAliveHandler& operator=(const CKeepAliveHandler&) = delete;

  using IBaseStream::IBaseHandler::Handle;
  // Updates the clocks, starts and stops the periodic check, then forwards
  // the notification to the next handler with this decorator as the stream.
  // Answers the next handler's answer (false when there is none).
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long count) override;

  void MarkedForDeletion() override {}
  IBaseStream::IHandlerImpl* HandlerImpl() override { return this; }
  IThreadSafty* ThreadSaftyImpl() override { return m_inner->ThreadSaftyImpl(); }
  // Stores the timer (not referenced), sets period and time-out to `ms` and
  // references `message` (null: never write). Called once, before connect.
  virtual bool SetTimer(ITimer* timer, unsigned long ms, IBuffer* message) = 0;
  IBaseStream::IBaseHandler* Handler_impl() const override { return m_next; }
  IBaseStream::IBaseHandler* Handler_impl(IBaseStream::IBaseHandler* handler) override {
    return m_next.exchange(handler);
  }

 protected:
  // The periodic check (the timer task).
  void Done() override = 0;
  // Starts the check (client_connect) or removes it (client_disconnect).
  void StartCheck();
  void StopCheck();

  ITimer* m_timer = nullptr;                                // not referenced
  std::atomic<IBaseStream::IBaseHandler*> m_next{nullptr};  // not referenced
  uint32_t m_period = 0;                                    // ms
  uint64_t m_timeout = 0;                                   // ms
  std::atomic<uint64_t> m_lastWrite{0};                     // gettickcount
  std::atomic<uint64_t> m_lastRead{0};                      // gettickcount
  std::string m_name;                                       // shown in the time-out line
  CRefObj<IBuffer> m_message;                               // may be null
};

class CPassiveKeepAliveHandler : public CKeepAliveHandler {
 public:
  explicit CPassiveKeepAliveHandler(IBaseStream& inner) : CKeepAliveHandler(inner) {}

  bool Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long count) override;
  bool SetTimer(ITimer* timer, unsigned long ms, IBuffer* message) override;

 protected:
  // Disconnects the stream once nothing was received for the time-out.
  void Done() override;
};
