// AcceptingWrapper: a UDP wrapper for tests that keeps every stream it
// accepted and, when asked to, hands each a StreamCollector before telling
// it client_connect. Tests wait on the accepted list with a bound.
// Threading: OnAccept runs on the stack's thread; the rest on the test's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "remote/udp/udp_lib_wrapper.h"
#include "support/stream_collector.h"

namespace quorv::test {

class AcceptingWrapper : public CUDPLibWrapper {
 public:
  explicit AcceptingWrapper(const quorv::udp::UdpWrapperParams& params = quorv::udp::UdpWrapperParams(),
                            bool collect = true)
      : CUDPLibWrapper(params), collect_(collect) {}
  // Stops the stack before the collectors go: no notification reaches them
  // afterwards.
  ~AcceptingWrapper() override { Close(); }

  void OnAccept(CRefObj<CUDPLibStream> stream) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (collect_) {
        collectors_.push_back(std::make_unique<StreamCollector>());
        stream->Handler(collectors_.back().get());
      } else {
        collectors_.push_back(nullptr);
      }
      accepted_.push_back(stream);
    }
    changed_.notify_all();
    CUDPLibWrapper::OnAccept(stream);
  }

  // Waits until `n` streams were accepted; false after `ms`.
  bool WaitAccepted(size_t n, int ms = 30000) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return accepted_.size() >= n; });
  }
  CRefObj<CUDPLibStream> Accepted(size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return i < accepted_.size() ? accepted_[i] : CRefObj<CUDPLibStream>();
  }
  // The collector of accepted stream i (null when not collecting).
  StreamCollector* Collector(size_t i) {
    std::lock_guard<std::mutex> g(lock_);
    return i < collectors_.size() ? collectors_[i].get() : nullptr;
  }

 private:
  const bool collect_;
  std::mutex lock_;  // guards accepted_ and collectors_
  std::condition_variable changed_;
  std::vector<CRefObj<CUDPLibStream>> accepted_;
  std::vector<std::unique_ptr<StreamCollector>> collectors_;
};

}  // namespace quorv::test
