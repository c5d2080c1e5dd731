// The global bound on access-password guessing: checks take turns, which
// come at Settings::failed_checks_per_s a second; a failed check uses its
// turn up, a matching one gives it back. Checks that find no turn wait in a
// short queue, answered by the turns' thread as turns come, so a flood over
// many addresses is slowed without refusing the owner for long. Sources the
// password matched from lately wait in a lane that goes first. A flood can
// fill the queue but not keep a newcomer out for sure: the queue's places
// are shared by source network, and within a network's share the checks
// that came since the last turn are kept as a random sample of them (each
// kept with the same chance, whenever it came in the turn), so a check from
// a new address is compared at about the bound over the flood's rate.
// A network refused for its addresses' failures keeps a way in for its
// other addresses: one place per refused network, drawn by lot among the
// checks that came for it, in a lane of its own. The lane has the turns the
// queue leaves unused and, while the queue waits, a share of its own
// (kRefusedLaneShare); its places are served in the order they were taken,
// so a network refilling its place at once after each turn waits behind
// every other, and a newcomer waits one round of the lane at most. So a
// network's refusal slows a new address of the owner's network without
// shutting it out, and guessing from it stays within the same bound. A
// network with a few failures, short of its refusal, takes a place there
// too: in the queue a guesser with one address in the owner's network
// would have each new address of the owner answered busy, by keeping the
// network's failures above none while others keep the queue full. A
// check no place was kept for is answered busy, never as a wrong password:
// the owner who typed the right one tries again. A check whose connection
// closed leaves at once.
#include <algorithm>
#include <map>

#include "core/base/file_log.h"
#include "core/socket/source_network.h"
#include "remote/endpoint/controller_sessions.h"

namespace {

// The turns' thread looks at the clock at least this often while checks wait
// (the clock may be a test's).
constexpr uint64_t kTurnPollMs = 50;

}  // namespace

CControllerSessions::~CControllerSessions() {
  std::vector<WaitingCheck> dropped;
  std::deque<WaitingCheck> dropped_lane;
  RefusedPlaces dropped_places;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stopping = true;
    dropped.swap(m_waiting);
    dropped_lane.swap(m_lane);
    dropped_places.swap(m_refusedLane);
    m_refusedPlaces.clear();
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
  return m_waiting.size() + m_lane.size() + m_refusedLane.size();
}

bool CControllerSessions::Answering(const IBaseStream* connection) {
  if (!connection) return false;
  std::lock_guard<std::mutex> hold(m_lock);
  auto of = [connection](const WaitingCheck& c) { return c.connection == connection; };
  return m_answering == connection || std::any_of(m_waiting.begin(), m_waiting.end(), of) ||
         std::any_of(m_lane.begin(), m_lane.end(), of) ||
         std::any_of(m_refusedLane.begin(), m_refusedLane.end(),
                     [&](const RefusedPlace& place) { return of(place.check); });
}

void CControllerSessions::Withdraw(const IBaseStream* connection) {
  if (!connection) return;
  std::vector<std::function<void(TurnAnswer)>> gone;  // released after the lock: they may hold the stream
  std::lock_guard<std::mutex> hold(m_lock);
  auto of = [connection](const WaitingCheck& c) { return c.connection == connection; };
  auto take_out = [&](auto& checks) {
    for (auto it = checks.begin(); it != checks.end();) {
      if (of(*it)) {
        gone.push_back(std::move(it->done));
        it = checks.erase(it);
      } else {
        ++it;
      }
    }
  };
  take_out(m_waiting);
  take_out(m_lane);
  for (auto it = m_refusedLane.begin(); it != m_refusedLane.end();) {
    auto next = std::next(it);
    if (of(it->check)) gone.push_back(TakeRefusedPlaceLocked(it).done);
    it = next;
  }
}

CControllerSessions::WaitingCheck CControllerSessions::TakeRefusedPlaceLocked(RefusedPlaces::iterator place) {
  m_refusedPlaces.erase(place->check.network);
  WaitingCheck check = std::move(place->check);
  m_refusedLane.erase(place);
  return check;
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

size_t CControllerSessions::PlaceForLocked(const WaitingCheck& check, uint64_t now) {
  const size_t refused = m_waiting.size();
  // A source that failed lately is a guesser's, most likely: no place.
  if (RecentFailuresLocked(check.source, now) > 0) return refused;
  // Checks of sources the password matched from keep their place.
  std::vector<size_t> strangers;
  for (size_t i = 0; i < m_waiting.size(); ++i) {
    if (!KnownLocked(m_waiting[i].source, now)) strangers.push_back(i);
  }
  if (strangers.empty()) return refused;
  size_t most = strangers.front();
  size_t most_failures = 0;
  for (size_t i : strangers) {
    const size_t failures = RecentFailuresLocked(m_waiting[i].source, now);
    if (failures > most_failures) {
      most = i;
      most_failures = failures;
    }
  }
  if (most_failures > 0) return most;
  // Places held by each network, and the networks that hold most.
  std::map<std::string, size_t> places;
  for (size_t i : strangers) ++places[m_waiting[i].network];
  size_t largest = 0;
  for (const auto& held : places) largest = std::max(largest, held.second);
  auto own = places.find(check.network);
  const size_t own_places = own == places.end() ? 0 : own->second;
  std::vector<size_t> losers;
  for (size_t i : strangers) {
    if (places[m_waiting[i].network] == largest) losers.push_back(i);
  }
  // A network with two places fewer than the largest (or more) gets one
  // from it: an exchange that leaves it no larger than the largest.
  if (own_places + 2 <= largest) return losers[m_random() % losers.size()];
  // Else the newcomer draws lots with the largest networks' checks: of the
  // checks that came since the last turn, as many as the queue holds are
  // kept, each with the same chance.
  if (m_random() % std::max<uint64_t>(m_entrants, 1) >= m_settings.waiting_checks) return refused;
  return losers[m_random() % losers.size()];
}

size_t CControllerSessions::NextWaitingLocked() {
  // A network drawn among those waiting, then a check of it: one network
  // with many checks gets no more turns than one with a single check.
  std::map<std::string, std::vector<size_t>> networks;
  for (size_t i = 0; i < m_waiting.size(); ++i) networks[m_waiting[i].network].push_back(i);
  auto drawn = networks.begin();
  std::advance(drawn, static_cast<std::ptrdiff_t>(m_random() % networks.size()));
  return drawn->second[m_random() % drawn->second.size()];
}

void CControllerSessions::ClockMoved() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_turnChanged.notify_all();
}

void CControllerSessions::WakeTurnsLocked() {
  if (!m_turnThread.joinable()) m_turnThread = std::thread([this] { TurnLoop(); });
  m_turnChanged.notify_all();
}

size_t CControllerSessions::FailuresWithinLocked(const FailureTier& tier, const std::string& key,
                                                 uint64_t now) const {
  auto it = tier.entries.find(key);
  if (it == tier.entries.end()) return 0;
  return static_cast<size_t>(std::count_if(it->second.times.begin(), it->second.times.end(),
                                           [&](uint64_t t) { return now - t < m_settings.failure_window_ms; }));
}

size_t CControllerSessions::RecentFailuresLocked(const std::string& source, uint64_t now) {
  size_t failures = FailuresWithinLocked(m_addressFailures, source, now);
  if (!m_networkFailures.entries.empty() && !KnownLocked(source, now)) {
    failures += FailuresWithinLocked(m_networkFailures, quorv::SourceNetwork(source), now);
  }
  return failures;
}

void CControllerSessions::RefillTurnsLocked(uint64_t now) {
  if (now <= m_turnsRefilled) return;
  const double most = m_settings.failed_checks_per_s;
  m_turns = std::min(most, m_turns + static_cast<double>(now - m_turnsRefilled) * most / 1000.0);
  // In whole milliturns, so that the share comes exactly every
  // kRefusedLaneShare turns of a steady clock.
  m_refusedCredit = std::min<uint64_t>(1000 * kRefusedLaneShare,
                                       m_refusedCredit + (now - m_turnsRefilled) * m_settings.failed_checks_per_s);
  m_turnsRefilled = now;
}

bool CControllerSessions::TakeTurnLocked(uint64_t now) {
  RefillTurnsLocked(now);
  if (m_turns < 1.0) return false;
  m_turns -= 1.0;
  return true;
}

bool CControllerSessions::RefusedLaneDueLocked() const { return m_refusedCredit >= 1000 * kRefusedLaneShare; }

bool CControllerSessions::RefusedLaneLocked(WaitingCheck& check, uint64_t now, TurnAnswer* answer,
                                            std::function<void(TurnAnswer)>* dropped) {
  *answer = TurnAnswer::kBusy;
  // Its own failures keep it out, as in the queue: a guesser's, most likely.
  if (FailuresWithinLocked(m_addressFailures, check.source, now) > 0) return false;
  // A turn nothing else waits for is the lane's.
  if (m_lane.empty() && m_waiting.empty() && m_refusedLane.empty() && TakeTurnLocked(now)) {
    *answer = CompareInTurnLocked(check, now);
    return false;
  }
  auto found = m_refusedPlaces.find(check.network);
  if (found == m_refusedPlaces.end()) {
    // One place per network, no more places than networks the table holds.
    if (m_refusedLane.size() >= m_settings.failure_sources) return false;
    const std::string network = check.network;
    auto place = m_refusedLane.insert(m_refusedLane.end(), RefusedPlace{std::move(check), 1});
    m_refusedPlaces.emplace(network, place);
    WakeTurnsLocked();
    return true;
  }
  // Each check that came since the place was taken is kept with the same
  // chance, whenever it came; the place keeps its turn in the order.
  RefusedPlace& place = *found->second;
  if (m_random() % ++place.entrants != 0) return false;
  *dropped = std::move(place.check.done);
  place.check = std::move(check);
  return true;
}

CControllerSessions::TurnAnswer CControllerSessions::CompareInTurnLocked(const WaitingCheck& check, uint64_t now) {
  // Refused while it waited (its other guesses failed): no comparison, and
  // the answer an address refused for its failures gets. Its network's
  // refusal only slowed it.
  if (AddressRefusedLocked(check.source, now)) {
    m_turns = std::min<double>(m_settings.failed_checks_per_s, m_turns + 1.0);
    return TurnAnswer::kWrong;
  }
  const bool same = SameBytes(Digest(check.given), Digest(check.stored)) && !check.stored.empty();
  if (same) {
    m_turns = std::min<double>(m_settings.failed_checks_per_s, m_turns + 1.0);
    RememberLocked(check.source, now);
  } else {
    FailLocked(check.source, now);
  }
  return same ? TurnAnswer::kMatched : TurnAnswer::kWrong;
}

void CControllerSessions::CheckAccessPasswordInTurn(const std::string& given, const std::string& stored,
                                                    const char* source, std::function<void(TurnAnswer)> done,
                                                    const IBaseStream* connection) {
  WaitingCheck check{given, stored, SourceKey(source), "", std::move(done), connection};
  check.network = quorv::SourceNetwork(check.source);
  std::function<void(TurnAnswer)> refused;  // a waiting check that lost its place
  bool replaced = false;
  // Not compared, unless said below.
  TurnAnswer answer = TurnAnswer::kBusy;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    const uint64_t now = Now();
    if (AddressRefusedLocked(check.source, now)) {
      // Refused below, without a turn, as a wrong password is.
      answer = TurnAnswer::kWrong;
    } else if (NetworkRefusedLocked(check.source, now)) {
      // It waits (`refused` then holds the answer of the check it replaced,
      // if any), or was compared or refused with `answer`.
      replaced = RefusedLaneLocked(check, now, &answer, &refused);
    } else if (LaneTakesLocked(check.source, now)) {
      // The next turn is this one's, whatever waits in the queue.
      if (m_lane.empty() && TakeTurnLocked(now)) {
        answer = CompareInTurnLocked(check, now);
      } else {
        m_lane.push_back(std::move(check));
        WakeTurnsLocked();
        return;
      }
    } else if (FailuresWithinLocked(m_addressFailures, check.source, now) == 0 &&
               RecentFailuresLocked(check.source, now) > 0) {
      // Only its network failed lately, not enough to refuse it: slowed as
      // a refused network's address is. In the queue its network's failures
      // would make it the first check a newcomer replaces, and a full queue
      // would refuse it.
      replaced = RefusedLaneLocked(check, now, &answer, &refused);
    } else if (m_lane.empty() && m_waiting.empty() && TakeTurnLocked(now)) {
      answer = CompareInTurnLocked(check, now);
    } else if (m_waiting.size() < m_settings.waiting_checks) {
      ++m_entrants;
      m_waiting.push_back(std::move(check));
      WakeTurnsLocked();
      return;
    } else {
      // Full: the newcomer takes a waiting check's place, or is refused.
      if (RecentFailuresLocked(check.source, now) == 0) ++m_entrants;
      const size_t place = PlaceForLocked(check, now);
      const bool taken = place < m_waiting.size();
      const std::string loser = taken ? m_waiting[place].source : check.source;
      // One line a minute over all sources: under a flood this happens for
      // every check that comes.
      m_floodLog.write("", "queue full", LOG_LEVEL_WARNING,
                       "[Security] %u password checks waiting: the one from %s refused",
                       static_cast<unsigned>(m_waiting.size()), loser.c_str());
      if (taken) {
        refused = std::move(m_waiting[place].done);
        m_waiting[place] = std::move(check);
        replaced = true;
        m_turnChanged.notify_all();
      }
    }
  }
  if (replaced) {
    if (refused) refused(TurnAnswer::kBusy);
    return;
  }
  if (check.done) check.done(answer);
}

void CControllerSessions::TurnLoop() {
  std::unique_lock<std::mutex> hold(m_lock);
  while (!m_stopping) {
    if (m_waiting.empty() && m_lane.empty() && m_refusedLane.empty()) {
      m_turnChanged.wait(hold);
      continue;
    }
    const uint64_t now = Now();
    if (!TakeTurnLocked(now)) {
      const uint64_t rate = m_settings.failed_checks_per_s;
      uint64_t due = kTurnPollMs;
      if (rate > 0) due = static_cast<uint64_t>((1.0 - m_turns) * 1000.0 / static_cast<double>(rate)) + 1;
      m_turnChanged.wait_for(hold, std::chrono::milliseconds(std::min(due, kTurnPollMs)));
      continue;
    }
    // The known lane first; then the refused networks' lane, when its share
    // is due or the queue is empty; else the queue.
    WaitingCheck check;
    if (!m_lane.empty()) {
      check = std::move(m_lane.front());
      m_lane.pop_front();
    } else if (!m_refusedLane.empty() && (m_waiting.empty() || RefusedLaneDueLocked())) {
      // Only a turn the queue waited for costs the lane its share.
      if (!m_waiting.empty()) m_refusedCredit -= 1000 * kRefusedLaneShare;
      check = TakeRefusedPlaceLocked(m_refusedLane.begin());
    } else {
      const size_t next = NextWaitingLocked();
      check = std::move(m_waiting[next]);
      m_waiting.erase(m_waiting.begin() + static_cast<std::ptrdiff_t>(next));
      // The next turn's sample starts with those left waiting.
      m_entrants = m_waiting.size();
    }
    const TurnAnswer answer = CompareInTurnLocked(check, now);
    m_answering = check.connection;
    hold.unlock();
    check.done(answer);
    check.done = nullptr;  // released without the lock: it may hold a stream
    hold.lock();
    m_answering = nullptr;
  }
}
