// The global bound on access-password guessing: checks take turns, which
// come at Settings::failed_checks_per_s a second; a failed check uses its
// turn up, a matching one gives it back. Checks that find no turn wait in a
// short queue, answered by the turns' thread as turns come, so a flood over
// many addresses is slowed without refusing the owner for long. Sources the
// password matched from lately wait in a lane that goes first; a flood of
// fresh addresses can fill the queue but not keep a newcomer out for sure,
// as a newcomer replaces a waiting check the guesser cannot foresee.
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
  std::deque<WaitingCheck> dropped_lane;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
    dropped.swap(m_waiting);
    dropped_lane.swap(m_lane);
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
  return m_waiting.size() + m_lane.size();
}

void CControllerSessions::RememberLocked(const std::string& source, uint64_t now) {
  for (auto it = m_known.begin(); it != m_known.end();) {
    if (now - it->second >= m_settings.known_for_ms) {
      it = m_known.erase(it);
    } else {
      ++it;
    }
  }
  m_known[source] = now;
  // The newest are kept.
  while (m_known.size() > m_settings.known_sources) {
    m_known.erase(std::min_element(m_known.begin(), m_known.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
}

bool CControllerSessions::KnownLocked(const std::string& source, uint64_t now) const {
  auto it = m_known.find(source);
  return it != m_known.end() && now - it->second < m_settings.known_for_ms;
}

bool CControllerSessions::LaneTakesLocked(const std::string& source, uint64_t now) const {
  if (!KnownLocked(source, now)) return false;
  // A share per source keeps the lane bounded: more checks than this from
  // one source lock it out anyway unless the password matches.
  const size_t share = static_cast<size_t>(std::max(1, m_settings.max_failures));
  return static_cast<size_t>(std::count_if(m_lane.begin(), m_lane.end(),
                                           [&](const WaitingCheck& c) { return c.source == source; })) < share;
}

std::deque<CControllerSessions::WaitingCheck>::iterator CControllerSessions::PlaceForLocked(const std::string& source,
                                                                                            uint64_t now) {
  // A source that failed lately is a guesser's, most likely: no place.
  if (RecentFailuresLocked(source, now) > 0) return m_waiting.end();
  auto most = std::max_element(m_waiting.begin(), m_waiting.end(), [&](const WaitingCheck& a, const WaitingCheck& b) {
    return RecentFailuresLocked(a.source, now) < RecentFailuresLocked(b.source, now);
  });
  if (most != m_waiting.end() && RecentFailuresLocked(most->source, now) > 0) return most;
  // None failed: one at random among those from sources never matched
  // from, so that fresh addresses, however many, cannot hold every place.
  std::vector<size_t> strangers;
  for (size_t i = 0; i < m_waiting.size(); ++i) {
    if (!KnownLocked(m_waiting[i].source, now)) strangers.push_back(i);
  }
  if (strangers.empty()) return m_waiting.end();
  return m_waiting.begin() + static_cast<std::ptrdiff_t>(strangers[m_random() % strangers.size()]);
}

void CControllerSessions::WakeTurnsLocked() {
  if (!m_turnThread.joinable()) m_turnThread = std::thread([this] { TurnLoop(); });
  m_turnChanged.notify_all();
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
    RememberLocked(check.source, now);
  } else {
    FailLocked(check.source, now);
  }
  return same;
}

void CControllerSessions::CheckAccessPasswordInTurn(const std::string& given, const std::string& stored,
                                                    const char* source, std::function<void(bool)> done) {
  WaitingCheck check{given, stored, SourceKey(source), std::move(done)};
  std::function<void(bool)> refused;  // a waiting check that lost its place
  bool replaced = false;
  bool answer = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    const uint64_t now = Now();
    if (ThrottledLocked(check.source, now)) {
      // Refused below, without a turn.
    } else if (LaneTakesLocked(check.source, now)) {
      // The next turn is this one's, whatever waits in the queue.
      if (m_lane.empty() && TakeTurnLocked(now)) {
        answer = CompareInTurnLocked(check, now);
      } else {
        m_lane.push_back(std::move(check));
        WakeTurnsLocked();
        return;
      }
    } else if (m_lane.empty() && m_waiting.empty() && TakeTurnLocked(now)) {
      answer = CompareInTurnLocked(check, now);
    } else if (m_waiting.size() < m_settings.waiting_checks) {
      m_waiting.push_back(std::move(check));
      WakeTurnsLocked();
      return;
    } else {
      // Full: the newcomer takes a waiting check's place in the line, or
      // is refused.
      auto place = PlaceForLocked(check.source, now);
      const std::string loser = place != m_waiting.end() ? place->source : check.source;
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[Security] %u password checks waiting: the one from %s refused",
                                  static_cast<unsigned>(m_waiting.size()), loser.c_str());
      if (place != m_waiting.end()) {
        refused = std::move(place->done);
        *place = std::move(check);
        replaced = true;
        m_turnChanged.notify_all();
      }
    }
  }
  if (replaced) {
    if (refused) refused(false);
    return;
  }
  if (check.done) check.done(answer);
}

void CControllerSessions::TurnLoop() {
  std::unique_lock<std::mutex> hold(m_lock);
  while (!m_stopping) {
    if (m_waiting.empty() && m_lane.empty()) {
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
    std::deque<WaitingCheck>& line = m_lane.empty() ? m_waiting : m_lane;
    WaitingCheck check = std::move(line.front());
    line.pop_front();
    const bool answer = CompareInTurnLocked(check, now);
    hold.unlock();
    check.done(answer);
    check.done = nullptr;  // released without the lock: it may hold a stream
    hold.lock();
  }
}
