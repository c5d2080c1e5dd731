#include "core/base/connection_census.h"

#include "core/base/file_log.h"
#include "platform/local_admin.h"

namespace quorv {

// The counts, shared with the seats, which may outlive the census.
struct ConnectionCensus::Seat::State {
  std::mutex lock;  // guards every field
  int live = 0;
  int others = 0;
  std::map<uid_t, int> per_uid;  // of the users who are not admins
  // Runs of refusals already logged.
  bool full_logged = false;
  uid_t last_refused = static_cast<uid_t>(-1);
  bool refused_logged = false;
};

ConnectionCensus::Seat::~Seat() {
  std::lock_guard<std::mutex> hold(state_->lock);
  --state_->live;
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

std::unique_ptr<ConnectionCensus::Seat> ConnectionCensus::admit(const platform::PeerCredentials& peer) {
  const int total = m_othersTotal.load();
  const int per_uid = m_othersPerUid.load();
  const bool bounded = total > kNoOthersBound || per_uid > kNoOthersBound;
  const bool admin = bounded && platform::is_local_admin(peer);
  const bool other = bounded && !admin;
  const uid_t uid = peer.valid ? peer.uid : static_cast<uid_t>(-1);
  const int cap = m_maxConnections.load();
  std::lock_guard<std::mutex> hold(m_state->lock);
  Seat::State& state = *m_state;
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
  seat->other_ = other;
  seat->admin_ = admin;
  seat->uid_ = uid;
  seat->caller_ = peer;
  return seat;
}

}  // namespace quorv
