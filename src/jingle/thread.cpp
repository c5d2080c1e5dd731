#include "jingle/thread.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace talk_base {

namespace {
thread_local Thread* t_current = nullptr;
}  // namespace

Thread::Thread(SocketServer* ss) : MessageQueue(ss) {}

Thread::~Thread() {
  Stop();
  {
    // Destroyed on its own thread: that thread cannot join itself.
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (thread_.joinable()) thread_.detach();
  }
  UnwrapCurrent();
}

Thread* Thread::Current() { return t_current; }

bool Thread::SetName(const std::string& name) {
  if (IsRunning()) return false;
  name_ = name;
  return true;
}

bool Thread::Start() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (thread_.joinable()) return false;
  Restart();
  running_.store(true);
  try {
    thread_ = std::thread([this] {
      t_current = this;
      if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
      Run();
      t_current = nullptr;
      running_.store(false);
    });
  } catch (const std::system_error&) {
    running_.store(false);
    return false;
  }
  return true;
}

void Thread::Stop() {
  Quit();
  Join();
}

void Thread::Join() {
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

void Thread::Run() { ProcessMessages(kForever); }

bool Thread::ProcessMessages(int cms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(cms < 0 ? 0 : cms);
  int cms_next = cms;
  for (;;) {
    Message msg;
    if (!Get(&msg, cms_next)) return !IsQuitting();
    Dispatch(&msg);
    if (cms != kForever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() < 0) return true;
      cms_next = static_cast<int>(left.count());
    }
  }
}

bool Thread::WrapCurrent() {
  if (t_current != nullptr) return t_current == this;
  t_current = this;
  return true;
}

void Thread::UnwrapCurrent() {
  if (t_current == this) t_current = nullptr;
}

void Thread::SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace talk_base
