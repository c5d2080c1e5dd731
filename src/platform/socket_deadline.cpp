#include "platform/socket_deadline.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quorv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long the watchdog's thread outlives its last deadline: a connection
// that waits again and again (a frame's replies) keeps one thread, and a
// process that stopped waiting has none.
constexpr std::chrono::seconds kIdleLife{2};

class Watchdog {
 public:
  uint64_t Arm(int fd, Clock::time_point due) {
    std::lock_guard<std::mutex> hold(m_lock);
    const uint64_t id = ++m_lastId;
    m_armed.emplace(std::make_pair(due, id), fd);
    m_ids.emplace(id, due);
    if (!m_running) {
      m_running = true;
      m_wakeAt = due;
      // Detached: the process's end does not wait on it, and the watchdog
      // itself is never destroyed.
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error&) {
        m_running = false;  // no thread to be had: the next deadline tries again
      }
    } else if (due < m_wakeAt) {
      m_wakeAt = due;
      m_wake.notify_one();
    }
    return id;
  }

  // Removes the deadline, expired or not. Once it returns the watchdog no
  // longer touches the descriptor.
  void Disarm(uint64_t id) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lastUse = Clock::now();
    const auto it = m_ids.find(id);
    if (it == m_ids.end()) return;  // expired: shut down already
    m_armed.erase(std::make_pair(it->second, id));
    m_ids.erase(it);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      const Clock::time_point now = Clock::now();
      while (!m_armed.empty() && m_armed.begin()->first.first <= now) {
        const auto first = m_armed.begin();
        // Under the lock: the owner cannot have closed the descriptor yet.
        ::shutdown(first->second, SHUT_RDWR);
        m_ids.erase(first->first.second);
        m_armed.erase(first);
      }
      if (m_armed.empty() && now - m_lastUse >= kIdleLife) {
        m_running = false;
        return;
      }
      m_wakeAt = m_armed.empty() ? m_lastUse + kIdleLife : m_armed.begin()->first.first;
      m_wake.wait_until(hold, m_wakeAt);
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_running = false;
  Clock::time_point m_wakeAt;
  Clock::time_point m_lastUse = Clock::now();
  uint64_t m_lastId = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, int> m_armed;  // (due, id) -> fd
  std::map<uint64_t, Clock::time_point> m_ids;                    // id -> due, while armed
};

Watchdog& TheWatchdog() {
  static Watchdog* watchdog = new Watchdog;  // never destroyed: its thread may outlive exit's destructors
  return *watchdog;
}

}  // namespace

SocketDeadline::SocketDeadline(int fd, std::chrono::milliseconds bound)
    : m_id(TheWatchdog().Arm(fd, Clock::now() + bound)) {}

SocketDeadline::~SocketDeadline() { TheWatchdog().Disarm(m_id); }

}  // namespace quorv::platform
