// TestConnectOwner: the least the host service asks of the connection manager,
// as a test owner. Like the service's remote client it derives from
// CConnectManager, is built, started and only then handed a weak reference
// to the configuration store (Start, then SetConfigStore). Its state hook
// drops a (state, code) pair equal to the last one, logs "[Service] changed
// the state into <word><suffix>" and, on coming on line, uploads the host
// information (update_remote_info with the XML of its query object).
// Every call of the hooks is recorded for the test, before the duplicate
// check.
// Header-only; a test using it links quorv_session.
// Thread-safe: the hooks run on the manager's reactor threads while the test
// thread waits; the record is guarded by one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "session/hostinfo/query_host_info.h"
#include "session/logon/connect_manager.h"
#include "support/timer_turn.h"

namespace quorv::test {

// The state codes as the tests write them.
constexpr int kBegin = RC_STATUS_BEGIN;
constexpr int kLoged = RC_STATUS_LOGED;
constexpr int kLoging = RC_STATUS_LOGING;
constexpr int kIdle = RC_STATUS_RECONNECT_IDLE;

struct StateChange {
  int old_state;
  int new_state;
  int code;
  bool operator==(const StateChange& o) const {
    return old_state == o.old_state && new_state == o.new_state && code == o.code;
  }
};

inline std::ostream& operator<<(std::ostream& out, const StateChange& c) {
  return out << "(" << c.old_state << "," << c.new_state << "," << c.code << ")";
}

class TestConnectOwner : public CConnectManager {
 public:
  // The owner's words for the states and the codes.
  static const char* StateWord(int state) {
    switch (state) {
      case RC_STATUS_LOGED:
        return "on-line";
      case RC_STATUS_LOGING:
        return "loginning";
      case RC_STATUS_RECONNECT_IDLE:
        return "re-login";
      default:
        return "off-line";
    }
  }
  static const char* CodeSuffix(int code) {
    switch (code) {
      case RC_ERROR_CONNECT:
        return ", error: connect server failed.";
      case RC_ERROR_REFUSED:
        return ", error:invalid code.";
      default:
        return ".";
    }
  }

  // The host-information provider whose XML goes up on coming on line; may
  // stay null (then nothing is uploaded).
  QueryHostInfo* host_info = nullptr;

  ~TestConnectOwner() override { Stop(); }

  void OnStateChanged(_RC_STATUS old_state, _RC_STATUS new_state, _RC_ERROR_CODE code) override {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_changes.push_back({old_state, new_state, code});
      if (m_told && m_lastState == new_state && m_lastCode == code) {
        m_changed.notify_all();
        return;
      }
      m_told = true;
      m_lastState = new_state;
      m_lastCode = code;
    }
    if (new_state == RC_STATUS_LOGED && host_info) {
      host_info->GenerateHostInfo();
      std::string xml = host_info->GetXMLString();
      std::printf("xml:%s\n", xml.c_str());
      update_remote_info(xml);
    }
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Service] changed the state into %s%s", StateWord(new_state),
                                CodeSuffix(code));
    m_changed.notify_all();
  }

  QueryHostInfo* QueryEmbedInfo() override { return host_info; }

  void OnInfoUpdate() override {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_infoUpdates;
    m_changed.notify_all();
  }

  // Every state change told, in order.
  std::vector<StateChange> Changes() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_changes;
  }
  int InfoUpdates() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_infoUpdates;
  }
  // Waits until the owner has been told of `n` information updates in all.
  bool WaitForInfoUpdates(int n, int timeout_ms = 15000) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return m_infoUpdates >= n; });
  }
  // Waits until `done(changes)` holds; false on time-out.
  bool WaitUntil(const std::function<bool(const std::vector<StateChange>&)>& done, int timeout_ms = 15000) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return done(m_changes); });
  }
  // Waits until the change `c` has been told `n` times.
  bool WaitFor(StateChange c, int n = 1, int timeout_ms = 15000) {
    return WaitUntil([&](const std::vector<StateChange>& all) { return Count(all, c) >= n; }, timeout_ms);
  }
  // Waits until `new_state` has been entered `n` times, whatever the rest.
  bool WaitForState(int new_state, int n = 1, int timeout_ms = 15000) {
    return WaitUntil(
        [&](const std::vector<StateChange>& all) {
          int k = 0;
          for (const auto& c : all) k += c.new_state == new_state;
          return k >= n;
        },
        timeout_ms);
  }
  static int Count(const std::vector<StateChange>& all, StateChange c) {
    int k = 0;
    for (const auto& x : all) k += x == c;
    return k;
  }

  // Runs a task on the first reactor, then on the second, then on the first
  // again, waiting for each: the timers already due on the first reactor
  // have run, and so has the work they handed to the second and back (a
  // logon attempt's fast-code call, then its connect). False on time-out.
  bool Settle(int timeout_ms = 15000) {
    return TimerTurn(FirstReactor(), timeout_ms) && TimerTurn(SecondReactor(), timeout_ms) &&
           TimerTurn(FirstReactor(), timeout_ms);
  }

 private:
  std::mutex m_lock;  // guards everything below
  std::condition_variable m_changed;
  std::vector<StateChange> m_changes;
  bool m_told = false;
  int m_lastState = 0;
  int m_lastCode = 0;
  int m_infoUpdates = 0;
};

}  // namespace quorv::test
