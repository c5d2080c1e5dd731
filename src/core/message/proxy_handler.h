// The relay: CProxyHandler joins two streams and copies the bytes read from
// each to the other, one window per direction in flight (1024 bytes, or the
// rate's chunk), so a slow receiver throttles the sender through its stream
// instead of letting memory grow. `rate` limits a direction to one chunk per
// period.
// Use: attach a relay handler to each stream (StreamDecorator<CProxyHandler>),
// hand one the bytes already read (HttpHeader), make them peers of each other;
// the relay begins when both streams are connected.
// Each side runs on its own stream's reactor thread (the two may differ) and
// calls the other only through a counted peer reference; rate tasks run on
// the rate's timer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/buffer/buffer.h"
#include "core/stream/stream.h"

class CProxyHandler;

namespace quorv {
constexpr unsigned long kRelayWindow = 1024;  // bytes in flight per direction without a rate
}  // namespace quorv

// A byte-rate limit. A bit rate of 0 means no limit.
class rate : public CReference {
 public:
  // From a bit rate in bits per second; the timer (not referenced) runs the
  // throttled reads.
  rate(uint64_t bits_per_second, ITimer* timer);

  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }

  bool Unlimited() const { return m_chunk == 0; }
  uint32_t Period() const { return m_period; }
  uint64_t Chunk() const { return m_chunk; }

  // Restarts the period at now.
  void Start() { m_start = Now(); }
  // Schedules `handler`'s peer to read the next chunk once the current
  // period is over (at once when it is).
  void control(CProxyHandler* handler);

 private:
  static uint64_t Now();

  uint32_t m_period = 0;             // ms: 125, 200, 250, 500 or 1000
  uint64_t m_chunk = 0;              // bytes per period; 0: no limit
  std::atomic<uint64_t> m_start{0};  // ms of the monotonic clock
  ITimer* m_timer;                   // not referenced
};

class CProxyHandler : public IBaseStream::IBaseHandler, public virtual IReference {
 public:
  // `stream` is not referenced: the decorator ties the handler's life to it.
  explicit CProxyHandler(IBaseStream& stream);
  ~CProxyHandler() override;
  CProxyHandler(const CProxyHandler&) = delete;
  CProxyHandler& operator=(const CProxyHandler&) = delete;

  using IBaseStream::IBaseHandler::Handle;
  // Always true.
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType type, IBuffer* buffer, unsigned long count) override;

  const std::string& Name() const { return m_name; }
  void Name(const std::string& name) { m_name = name; }

  // The relay handler of the other stream (referenced; the previous one is released).
  void Peer(CProxyHandler* peer);
  CRefObj<CProxyHandler> Peer();
  // Bytes already read from this side's stream, sent to the peer first.
  void HttpHeader(IBuffer* header);
  // A byte-rate limit for what this side's peer reads (null or unlimited: none).
  void Rate(rate* limit);
  CRefObj<rate> Rate();

  // Starts this side once: sends the held bytes, or reads the first window.
  void Begin();
  // Writes a copy of the bytes to this side's stream, within the window the
  // peer granted.
  bool Write(const void* data, unsigned long length);
  // Hands bytes to the peer; with `grant` they also become the peer's window.
  void Send2Peer(const void* data, unsigned long length, bool grant);
  // Reads up to n bytes from this side's stream; with `grant` they become the
  // peer's window first.
  void ReadNext(unsigned long long n, bool grant);
  // Closes this side's stream after its queued writes.
  bool DisconnectPeer();

  IBaseStream& Stream() const { return m_stream; }

 private:
  void OnConnect();
  void OnDisconnect();
  void OnWriteCompleted();
  // The rate in force, null when there is none or it is unlimited.
  CRefObj<rate> ActiveRate();

  IBaseStream& m_stream;
  std::string m_name;
  std::atomic<bool> m_begun{false};
  std::atomic<uint64_t> m_nWriteLeft{0};  // bytes this side may still be given to write

  std::mutex m_lock;  // guards m_peer, m_header and m_rate; never held while calling out
  CRefObj<CProxyHandler> m_peer;
  CRefObj<IBuffer> m_header;
  CRefObj<rate> m_rate;
};
