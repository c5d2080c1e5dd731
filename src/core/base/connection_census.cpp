/*
 * Counts the connections of one server in a State shared through a shared_ptr, so seats can undo
 * their counts after the census is gone. Every count and index changes only under the state's
 * mutex. admit checks the cap and the per-user bounds; admit_source checks the source bound, the
 * cap and the unknown share, and when one is full it picks a closable seat, calls that seat's
 * evictor outside the lock and tries again. Seats of admit_source move from held to evictable
 * (set_evictor) and then to evicted or passed, and ~Seat undoes whatever standing it last had.
 * Each evictor taken out of the state is held in a local declared before the lock_guard, so it is
 * destroyed after the lock is released.
 */
#include "core/base/connection_census.h"

#include <iterator>
#include <random>
#include <set>
#include <utility>

#include "core/base/file_log.h"
#include "core/base/log_rate_limit.h"
#include "platform/local_admin.h"

namespace quorv {

namespace {

// Room made for one admission at most this many times over (each try takes
// one closable seat out, so the loop ends anyway).
constexpr int kMaxEvictionTries = 8;

// Draws the seat closed for room: one generator per thread, seeded by the
// kernel, so that no census shares one across its admitting threads.
uint64_t Draw(uint64_t below) {
  // Seeded once per thread on first use, so admitting threads never share the generator's state.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // `below` must be at least 1; Victim passes tied * most, and both are at least 1 once by_count
  // is non-empty.
  return std::uniform_int_distribution<uint64_t>(0, below - 1)(generator);
}

}  // namespace

// The counts, shared with the seats, which may outlive the census.
struct ConnectionCensus::Seat::State {
  std::mutex lock;  // guards every field
  // Seats not yet destroyed, including evicted ones; admit_source subtracts `evicted` from it,
  // admit does not.
  int live = 0;
  int others = 0;
  std::map<uid_t, int> per_uid;  // of the users who are not admins
  // Runs of refusals already logged.
  bool full_logged = false;
  // A refusal for a different uid than this one starts a new run and is logged again.
  uid_t last_refused = static_cast<uid_t>(-1);
  bool refused_logged = false;

  // Seats of admit_source.
  struct Pool {  // the closable seats of known, or of unknown, sources
    std::map<uint64_t, Seat*> by_age;
    std::map<std::string, std::set<uint64_t>> by_source;
    std::map<std::string, std::set<uint64_t>> by_network;
    // Ordered by size first, so rbegin() is a network holding the most closable seats; among equal
    // sizes the network names run backwards from rbegin().
    std::set<std::pair<size_t, std::string>> by_count;  // (closable seats, network)
  };
  // Indexed by the seat's known_ flag: [0] holds unknown sources, [1] known ones.
  Pool pools[2];  // [known]
  std::map<uint64_t, std::function<bool()>> evictors;  // of the closable seats
  // Counts held and evictable seats by source; passed, evicted and admit seats are not counted.
  std::map<std::string, int> unpassed;                 // by source
  int unknown_unpassed = 0;
  int evicted = 0;  // seats closed for room, not yet gone
  // Starts at 1 so that 0 can mean "no seat" in Victim and OldestOf.
  uint64_t next_order = 1;

  void AddClosable(Seat* seat) {
    Pool& pool = pools[seat->known_];
    pool.by_age[seat->order_] = seat;
    pool.by_source[seat->source_].insert(seat->order_);
    std::set<uint64_t>& network = pool.by_network[seat->network_];
    // The by_count key holds the old size, so it is erased before the insert and added again with
    // the new size; a network of 2 seats goes from (2, net) to (3, net).
    if (!network.empty()) pool.by_count.erase({network.size(), seat->network_});
    network.insert(seat->order_);
    pool.by_count.insert({network.size(), seat->network_});
  }
  // Answers the seat's evictor, for the caller to drop after the lock.
  std::function<bool()> RemoveClosable(Seat* seat) {
    Pool& pool = pools[seat->known_];
    pool.by_age.erase(seat->order_);
    auto mine = pool.by_source.find(seat->source_);
    if (mine != pool.by_source.end()) {
      mine->second.erase(seat->order_);
      if (mine->second.empty()) pool.by_source.erase(mine);
    }
    auto network = pool.by_network.find(seat->network_);
    if (network != pool.by_network.end()) {
      // The entry is erased while the set still has its old size, or the key would not be found.
      pool.by_count.erase({network->second.size(), seat->network_});
      network->second.erase(seat->order_);
      if (network->second.empty()) {
        pool.by_network.erase(network);
      } else {
        pool.by_count.insert({network->second.size(), seat->network_});
      }
    }
    std::function<bool()> evictor;
    auto it = evictors.find(seat->order_);
    if (it != evictors.end()) {
      evictor = std::move(it->second);
      evictors.erase(it);
    }
    return evictor;
  }
  // The seat no longer counts for its source.
  void Unpass(const Seat* seat) {
    auto it = unpassed.find(seat->source_);
    if (it != unpassed.end() && --it->second <= 0) unpassed.erase(it);
    if (!seat->known_) --unknown_unpassed;
  }
  // Leaves the standing of a seat not yet past the gate; answers its evictor.
  std::function<bool()> Leave(Seat* seat) {
    std::function<bool()> evictor;
    // Only an evictable seat is in the pools and the evictors map.
    if (seat->standing_ == Seat::Standing::kEvictable) evictor = RemoveClosable(seat);
    // Both held and evictable seats count in unpassed, so both are taken out of it.
    if (seat->standing_ == Seat::Standing::kHeld || seat->standing_ == Seat::Standing::kEvictable) Unpass(seat);
    return evictor;
  }
  // The closable seat to close for room: drawn among the seats of the
  // networks holding the most in `pool`, each as likely. 0: none. Costs as
  // many steps as those networks and seats (at most the cap).
  static uint64_t Victim(const Pool& pool) {
    if (pool.by_count.empty()) return 0;
    const size_t most = pool.by_count.rbegin()->first;
    size_t tied = 0;
    // Example: by_count {(1,a),(3,b),(3,c)} gives most=3 and tied=2; pick is drawn in [0,6), and
    // pick=4 selects the network one step from rbegin (b) and its seat at index 1, so each of the
    // six seats is equally likely.
    for (auto it = pool.by_count.rbegin(); it != pool.by_count.rend() && it->first == most; ++it) ++tied;
    const uint64_t pick = Draw(tied * most);
    auto network = pool.by_count.rbegin();
    std::advance(network, static_cast<long>(pick / most));
    const std::set<uint64_t>& seats = pool.by_network.at(network->second);
    auto seat = seats.begin();
    std::advance(seat, static_cast<long>(pick % most));
    return *seat;
  }
  // The oldest closable seat of `source` in either pool. 0: none.
  uint64_t OldestOf(const std::string& source) const {
    uint64_t oldest = 0;
    for (const Pool& pool : pools) {
      auto it = pool.by_source.find(source);
      // Orders only grow, so the smallest order in a source's set is its oldest seat; that seat
      // may come from either pool.
      if (it != pool.by_source.end() && (oldest == 0 || *it->second.begin() < oldest)) oldest = *it->second.begin();
    }
    return oldest;
  }
};

void ConnectionCensus::Seat::set_evictor(std::function<bool()> evictor) {
  std::lock_guard<std::mutex> hold(state_->lock);
  // A seat from admit (kLocal), and one that is passed or evicted, never becomes closable, and an
  // empty function is ignored.
  if (standing_ != Standing::kHeld || !evictor) return;
  state_->evictors[order_] = std::move(evictor);
  standing_ = Standing::kEvictable;
  state_->AddClosable(this);
}

void ConnectionCensus::Seat::clear_evictor() {
  // Declared before the guard so that it is destroyed after the lock is released.
  std::function<bool()> evictor;  // dropped after the lock
  std::lock_guard<std::mutex> hold(state_->lock);
  if (standing_ != Standing::kEvictable) return;
  evictor = state_->RemoveClosable(this);
  standing_ = Standing::kHeld;
}

void ConnectionCensus::Seat::evicted() {
  std::function<bool()> evictor;
  std::lock_guard<std::mutex> hold(state_->lock);
  if (standing_ != Standing::kHeld && standing_ != Standing::kEvictable) return;
  evictor = state_->Leave(this);
  standing_ = Standing::kEvicted;
  // From here on the seat counts as room already made: admit_source's full test subtracts
  // `evicted` from live.
  ++state_->evicted;
}

void ConnectionCensus::Seat::pass() {
  std::function<bool()> evictor;
  std::lock_guard<std::mutex> hold(state_->lock);
  if (standing_ != Standing::kHeld && standing_ != Standing::kEvictable) return;
  evictor = state_->Leave(this);
  standing_ = Standing::kPassed;
}

bool ConnectionCensus::Seat::passed() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return standing_ == Standing::kPassed;
}

ConnectionCensus::Seat::~Seat() {
  std::function<bool()> evictor;
  std::lock_guard<std::mutex> hold(state_->lock);
  // Leave does nothing for seats of admit, whose standing stays kLocal.
  --state_->live;
  evictor = state_->Leave(this);
  // The evicted count falls only when the closed connection's seat actually goes.
  if (standing_ == Standing::kEvicted) --state_->evicted;
  if (!other_) return;
  --state_->others;
  auto it = state_->per_uid.find(uid_);
  if (it != state_->per_uid.end() && --it->second <= 0) state_->per_uid.erase(it);
}

ConnectionCensus::ConnectionCensus(std::string tag) : m_tag(std::move(tag)), m_state(std::make_shared<Seat::State>()) {}

void ConnectionCensus::set_others_bounds(int others_total, int per_uid) {
  m_othersTotal = others_total;
  m_othersPerUid = per_uid;
}

bool ConnectionCensus::others_bounded() const {
  // With both bounds left at their default, admit never asks whether the peer is an admin.
  return m_othersTotal.load() > kNoOthersBound || m_othersPerUid.load() > kNoOthersBound;
}

int ConnectionCensus::live() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->live;
}

int ConnectionCensus::others() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->others;
}

void ConnectionCensus::set_source_bounds(int per_source, int kept_for_known) {
  m_perSource = per_source;
  m_keptForKnown = kept_for_known;
}

void ConnectionCensus::set_known_source(std::function<bool(const std::string&)> known) { m_known = std::move(known); }

void ConnectionCensus::set_source_network(std::function<std::string(const std::string&)> network) {
  m_network = std::move(network);
}

int ConnectionCensus::unpassed(const std::string& source) const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  auto it = m_state->unpassed.find(source);
  return it == m_state->unpassed.end() ? 0 : it->second;
}

int ConnectionCensus::closable() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return static_cast<int>(m_state->evictors.size());
}

int ConnectionCensus::closing() const {
  std::lock_guard<std::mutex> hold(m_state->lock);
  return m_state->evicted;
}

std::unique_ptr<ConnectionCensus::Seat> ConnectionCensus::admit_source(const std::string& source) {
  // The bounds are read once per call; setters that run meanwhile take effect from the next
  // admission.
  const int cap = m_maxConnections.load();
  const int per_source = m_perSource.load();
  const int kept = m_keptForKnown.load();
  // m_known and m_network are called outside the lock.
  const bool known = m_known && m_known(source);
  const std::string network = m_network ? m_network(source) : source;
  // At most kMaxEvictionTries + 1 passes; each failed eviction takes one seat out of the closable
  // set.
  for (int tries = 0; tries <= kMaxEvictionTries; ++tries) {
    std::function<bool()> evictor;
    uint64_t victim = 0;
    {
      std::lock_guard<std::mutex> hold(m_state->lock);
      Seat::State& state = *m_state;
      auto mine = state.unpassed.find(source);
      const bool source_full = per_source > 0 && mine != state.unpassed.end() && mine->second >= per_source;
      const bool full = cap > 0 && state.live - state.evicted >= cap;
      // Example: cap 10 and kept 4 give unknown sources 6 unpassed seats; when kept is at least
      // cap, std::max still leaves them 1.
      const bool share_full = !known && cap > 0 && state.unknown_unpassed >= std::max(1, cap - kept);
      if (!source_full && !full && !share_full) {
        ++state.live;
        ++state.unpassed[source];
        if (!known) ++state.unknown_unpassed;
        std::unique_ptr<Seat> seat(new Seat);
        seat->state_ = m_state;
        seat->standing_ = Seat::Standing::kHeld;
        seat->source_ = source;
        seat->network_ = network;
        seat->known_ = known;
        seat->order_ = state.next_order++;
        state.full_logged = false;
        return seat;
      }
      if (source_full) {
        // A source at its own bound gives up its own oldest closable seat, even when the census
        // has room.
        victim = state.OldestOf(source);
      } else {
        // A source not known makes room among the unknown ones only: the
        // rest of the cap is kept.
        victim = Seat::State::Victim(state.pools[0]);
        if (victim == 0 && known) victim = Seat::State::Victim(state.pools[1]);
      }
      // On the last pass the call gives up and logs even if a victim exists.
      if (victim == 0 || tries == kMaxEvictionTries) {
        if (source_full) {
          CLogRateLimit::network().write(m_tag, "census source full", LOG_LEVEL_WARNING,
                                         "%s %s holds %d connections not past the gate, closing new ones",
                                         m_tag.c_str(), source.c_str(), per_source);
        } else {
          CLogRateLimit::network().write(m_tag, "census full", LOG_LEVEL_WARNING,
                                         "%s %d connections live, closing new ones", m_tag.c_str(), cap);
        }
        return nullptr;
      }
      CLogRateLimit::network().write(m_tag, "census make room", LOG_LEVEL_WARNING,
                                     "%s full: closing connections not past the gate to make room (%s came)",
                                     m_tag.c_str(), source.c_str());
      // Copied, not moved: the entry must stay in the map until the seat leaves. The call runs
      // after the lock is released, because a successful evictor calls evicted(), which takes the
      // same lock.
      evictor = state.evictors[victim];
    }
    // On success nothing more is done here: evicted() has already raised `evicted`, and the next
    // pass sees the room.
    if (!evictor()) {
      // It moved on and could not be closed: no longer closable.
      std::function<bool()> gone;  // dropped after the lock
      std::lock_guard<std::mutex> hold(m_state->lock);
      for (Seat::State::Pool& pool : m_state->pools) {
        // The seat may already have left the pools (cleared, passed or destroyed) between the call
        // and this lock; then nothing changes.
        auto it = pool.by_age.find(victim);
        if (it == pool.by_age.end()) continue;
        Seat* seat = it->second;
        gone = m_state->RemoveClosable(seat);
        // It stays in unpassed as held, so it still counts against its source but can no longer be
        // chosen.
        seat->standing_ = Seat::Standing::kHeld;
        break;
      }
    }
  }
  return nullptr;
}

std::unique_ptr<ConnectionCensus::Seat> ConnectionCensus::admit(const platform::PeerCredentials& peer) {
  const int total = m_othersTotal.load();
  const int per_uid = m_othersPerUid.load();
  const bool bounded = total > kNoOthersBound || per_uid > kNoOthersBound;
  // The group lookup runs before the lock is taken, and only when some bound is set.
  const bool admin = bounded && platform::is_local_admin(peer);
  const bool other = bounded && !admin;
  // Every peer that cannot be identified maps to uid -1, so all of them share one per-uid count.
  const uid_t uid = peer.valid ? peer.uid : static_cast<uid_t>(-1);
  const int cap = m_maxConnections.load();
  std::lock_guard<std::mutex> hold(m_state->lock);
  Seat::State& state = *m_state;
  // Unlike admit_source, seats of connections closed for room still count against the cap here.
  if (cap > 0 && state.live >= cap) {
    if (!state.full_logged) {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "%s %d connections live, closing new ones", m_tag.c_str(), cap);
    }
    state.full_logged = true;
    return nullptr;
  }
  if (other) {
    auto it = state.per_uid.find(uid);
    const bool over_total = total > kNoOthersBound && state.others >= total;
    const bool over_uid = per_uid > kNoOthersBound && it != state.per_uid.end() && it->second >= per_uid;
    if (over_total || over_uid) {
      // Logs the first refusal of a run, and again when the refused uid changes.
      if (!state.refused_logged || uid != state.last_refused) {
        flogger::s_logger.write_log(LOG_LEVEL_WARNING,
                                    "%s connection of uid %ld refused: the room left is kept for admins", m_tag.c_str(),
                                    peer.valid ? static_cast<long>(peer.uid) : -1L);
      }
      state.refused_logged = true;
      state.last_refused = uid;
      return nullptr;
    }
    ++state.others;
    ++state.per_uid[uid];
  }
  state.full_logged = false;
  ++state.live;
  std::unique_ptr<Seat> seat(new Seat);
  seat->state_ = m_state;
  // Recorded so that ~Seat gives back exactly the others and per-uid counts taken here.
  seat->other_ = other;
  seat->admin_ = admin;
  seat->uid_ = uid;
  seat->caller_ = peer;
  return seat;
}

}  // namespace quorv
