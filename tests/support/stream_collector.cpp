/*
 * Collects a stream's traffic for tests. Handle records each notification under the lock and wakes
 * waiters. After a connect and after each completed read it issues a new read, so one read stays
 * outstanding. The Wait methods block on the condition variable until their predicate holds or the
 * time runs out.
 */
#include "support/stream_collector.h"

#include <chrono>

#include "core/base/tick.h"

namespace quorv::test {

bool StreamCollector::Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) {
  bool read_again = false;
  // Copied while the collector surely exists, because the read below is issued after the lock is
  // released.
  const unsigned long read_size = read_size_;
  {
    // Notified under the lock: a waiter returns only after this block, so a
    // test may destroy the collector once its wait is over; below it nothing
    // of the collector is touched.
    std::lock_guard<std::mutex> lock(lock_);
    switch (code) {
      case IBaseStream::client_connect:
        connected_ = true;
        read_again = true;
        break;
      case IBaseStream::client_disconnect:
        disconnected_ = true;
        break;
      case IBaseStream::read_tranf:
        // A transfer's bytes are the last `count` bytes of the buffer, e.g. size 100 and count 30
        // append bytes 70 to 99; a count above the size is ignored.
        if (buffer && count <= buffer->GetSize()) data_.append(buffer->GetPointer() + buffer->GetSize() - count, count);
        break;
      case IBaseStream::read_completed:
        read_again = true;
        break;
      case IBaseStream::write_completed:
        ++writes_completed_;
        break;
      default:
        break;
    }
    changed_.notify_all();
  }
  // Asks for up to read_size bytes with no time limit, so the next piece arrives whenever the peer
  // sends it.
  if (read_again) stream->Read(nullptr, read_size, kInfiniteMs);
  return true;
}

template <class Pred>
bool StreamCollector::Wait(int ms, Pred pred) {
  std::unique_lock<std::mutex> lock(lock_);
  // The predicate form rechecks after spurious wakeups and answers the predicate's last value, so
  // a condition met just at the time-out still gives true.
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

bool StreamCollector::WaitConnected(int ms) {
  return Wait(ms, [&] { return connected_; });
}
bool StreamCollector::WaitDisconnected(int ms) {
  return Wait(ms, [&] { return disconnected_; });
}
bool StreamCollector::WaitForBytes(size_t n, int ms) {
  return Wait(ms, [&] { return data_.size() >= n; });
}
bool StreamCollector::WaitForText(const std::string& text, int ms) {
  return Wait(ms, [&] { return data_.find(text) != std::string::npos; });
}

std::string StreamCollector::Data() const {
  std::lock_guard<std::mutex> lock(lock_);
  return data_;
}
size_t StreamCollector::Size() const {
  std::lock_guard<std::mutex> lock(lock_);
  return data_.size();
}
bool StreamCollector::Connected() const {
  std::lock_guard<std::mutex> lock(lock_);
  return connected_;
}
bool StreamCollector::Disconnected() const {
  std::lock_guard<std::mutex> lock(lock_);
  return disconnected_;
}
int StreamCollector::WritesCompleted() const {
  std::lock_guard<std::mutex> lock(lock_);
  return writes_completed_;
}

}  // namespace quorv::test
