// The global bound on access-password guessing: checks take turns, which
// come at Settings::failed_checks_per_s a second; a failed check uses its
// turn up, a matching one gives it back. Checks that find no turn wait in a
// short queue, answered by the turns' thread as turns come, so a flood over
// many addresses is slowed without refusing the owner for long.
#include <algorithm>

#include "core/base/file_log.h"
#include "remote/endpoint/controller_sessions.h"

namespace {

// The turns' thread looks at the clock at least this often while checks wait
// (the clock may be a test's).
constexpr uint64_t kTurnPollMs = 50;

}  // namespace

CControllerSessions::~CControllerSessions() {
  std::deque<WaitingCheck> dropped;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
    dropped.swap(m_waiting);
  }
  m_turnChanged.notify_all();
  if (m_turnThread.joinable()) {
    // The last owner may be a stream an answer released on that thread.
    if (m_turnThread.get_id() == std::this_thread::get_id()) {
      m_turnThread.detach();
    } else {
      m_turnThread.join();
    }
  }
}

size_t CControllerSessions::WaitingChecks() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_waiting.size();
}

size_t CControllerSessions::RecentFailuresLocked(const std::string& source, uint64_t now) {
  auto it = m_failures.find(source);
  if (it == m_failures.end()) return 0;
  return static_cast<size_t>(std::count_if(it->second.times.begin(), it->second.times.end(),
                                           [&](uint64_t t) { return now - t < m_settings.failure_window_ms; }));
}

bool CControllerSessions::TakeTurnLocked(uint64_t now) {
  const double most = m_settings.failed_checks_per_s;
  if (now > m_turnsRefilled) {
    m_turns = std::min(most, m_turns + static_cast<double>(now - m_turnsRefilled) * most / 1000.0);
    m_turnsRefilled = now;
  }
  if (m_turns < 1.0) return false;
  m_turns -= 1.0;
  return true;
}

bool CControllerSessions::CompareInTurnLocked(const WaitingCheck& check, uint64_t now) {
  // Refused while it waited (its other guesses failed): no comparison.
  if (ThrottledLocked(check.source, now)) {
    m_turns = std::min<double>(m_settings.failed_checks_per_s, m_turns + 1.0);
    return false;
  }
  const bool same = SameBytes(Digest(check.given), Digest(check.stored)) && !check.stored.empty();
  if (same) {
    m_turns = std::min<double>(m_settings.failed_checks_per_s, m_turns + 1.0);
  } else {
    FailLocked(check.source, now);
  }
  return same;
}

void CControllerSessions::CheckAccessPasswordInTurn(const std::string& given, const std::string& stored,
                                                    const char* source, std::function<void(bool)> done) {
  WaitingCheck check{given, stored, SourceKey(source), std::move(done)};
  std::function<void(bool)> refused;  // a waiting check that lost its place
  bool answer = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    const uint64_t now = Now();
    if (ThrottledLocked(check.source, now)) {
      // Refused below, without a turn.
    } else if (m_waiting.empty() && TakeTurnLocked(now)) {
      answer = CompareInTurnLocked(check, now);
    } else if (m_waiting.size() < m_settings.waiting_checks) {
      m_waiting.push_back(std::move(check));
      if (!m_turnThread.joinable()) m_turnThread = std::thread([this] { TurnLoop(); });
      m_turnChanged.notify_all();
      return;
    } else {
      // Full: a source without recent failures (the owner, most likely)
      // takes the place of the one that failed most.
      auto most = std::max_element(m_waiting.begin(), m_waiting.end(), [&](const WaitingCheck& a, const WaitingCheck& b) {
        return RecentFailuresLocked(a.source, now) < RecentFailuresLocked(b.source, now);
      });
      if (RecentFailuresLocked(check.source, now) == 0 && RecentFailuresLocked(most->source, now) > 0) {
        refused = std::move(most->done);
        m_waiting.erase(most);
        m_waiting.push_back(std::move(check));
        m_turnChanged.notify_all();
      }
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Security] %u password checks waiting: one from %s refused",
                                  static_cast<unsigned>(m_waiting.size()),
                                  refused ? "a source that failed before" : SourceKey(source).c_str());
      if (refused) {
        refused(false);
        return;
      }
    }
  }
  if (check.done) check.done(answer);
}

void CControllerSessions::TurnLoop() {
  std::unique_lock<std::mutex> hold(m_lock);
  while (!m_stopping) {
    if (m_waiting.empty()) {
      m_turnChanged.wait(hold);
      continue;
    }
    const uint64_t now = Now();
    if (!TakeTurnLocked(now)) {
      const double per_ms = m_settings.failed_checks_per_s / 1000.0;
      const uint64_t due = per_ms > 0 ? static_cast<uint64_t>((1.0 - m_turns) / per_ms) + 1 : kTurnPollMs;
      m_turnChanged.wait_for(hold, std::chrono::milliseconds(std::min(due, kTurnPollMs)));
      continue;
    }
    WaitingCheck check = std::move(m_waiting.front());
    m_waiting.pop_front();
    const bool answer = CompareInTurnLocked(check, now);
    hold.unlock();
    check.done(answer);
    check.done = nullptr;  // released without the lock: it may hold a stream
    hold.lock();
  }
}
