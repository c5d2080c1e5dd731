// StreamCollector: a handler for client tests on real connections. Once the
// stream connects it keeps one read outstanding and gathers every received
// byte (from read_tranf pieces, so nothing waits for a read to fill up);
// tests wait for the connection, for bytes or for the disconnect.
// Thread-safe: notifications come on the reactor's thread, waits on the
// test's thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "core/stream/stream.h"

namespace quorv::test {

class StreamCollector : public IBaseStream::IBaseHandler {
 public:
  explicit StreamCollector(unsigned long read_size = 65536) : read_size_(read_size) {}

  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override;

  // Each waits at most `ms` and answers whether the condition holds.
  bool WaitConnected(int ms = 10000);
  bool WaitDisconnected(int ms = 10000);
  bool WaitForBytes(size_t n, int ms = 10000);
  bool WaitForText(const std::string& text, int ms = 10000);

  std::string Data() const;
  size_t Size() const;
  bool Connected() const;
  bool Disconnected() const;
  int WritesCompleted() const;

 private:
  template <class Pred>
  bool Wait(int ms, Pred pred);

  const unsigned long read_size_;
  mutable std::mutex lock_;  // guards every field below
  std::condition_variable changed_;
  std::string data_;
  bool connected_ = false;
  bool disconnected_ = false;
  int writes_completed_ = 0;
};

}  // namespace quorv::test
