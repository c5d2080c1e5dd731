/*
 * Keeps one shared keycode set per display name in a static registry of weak pointers, counting
 * its members. Turns on a set are ordered by a ticket queue under the set's mutex: a Turn queues
 * its ticket and waits until it reaches the front, and its destructor pops it, counts the ended
 * turn and wakes waiters, which AwaitChange also watches.
 */
#include "platform/spare_keycodes.h"

#include <algorithm>

namespace quorv::platform {

std::shared_ptr<SpareKeycodes> SpareKeycodes::Join(const std::string& display) {
  // Weak: a set goes when its last injector does (its server ended, or its
  // connections closed), so a server that comes next starts from its own
  // mapping.
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<SpareKeycodes>> sets;
  std::lock_guard<std::mutex> hold(lock);
  // Drops expired entries on each Join, so names of ended sets do not pile up.
  for (auto it = sets.begin(); it != sets.end();) it = it->second.expired() ? sets.erase(it) : std::next(it);
  std::shared_ptr<SpareKeycodes> set = sets[display].lock();
  if (!set) {
    set = std::make_shared<SpareKeycodes>();
    sets[display] = set;
  }
  std::lock_guard<std::mutex> members(set->m_lock);
  ++set->m_members;
  return set;
}

bool SpareKeycodes::Leave() {
  std::lock_guard<std::mutex> hold(m_lock);
  return --m_members == 0;
}

SpareKeycodes::Turn::Turn(SpareKeycodes& set, Owner owner, const std::function<bool()>& ended) : m_set(set) {
  std::unique_lock<std::mutex> hold(set.m_lock);
  m_ticket = set.m_nextTicket++;
  set.m_queue.push_back(m_ticket);
  while (set.m_queue.front() != m_ticket) {
    if (ended && ended()) {
      // Gives up from mid-queue; m_held stays false, so the destructor does nothing.
      set.m_queue.erase(std::find(set.m_queue.begin(), set.m_queue.end(), m_ticket));
      return;
    }
    // Timed, so `ended` is looked at even when no turn ends.
    set.m_changed.wait_for(hold, std::chrono::milliseconds(kLookMs));
  }
  m_held = true;
  m_handedOver = set.m_lastHolder != owner;
  set.m_lastHolder = owner;
}

SpareKeycodes::Turn::~Turn() {
  if (!m_held) return;
  std::lock_guard<std::mutex> hold(m_set.m_lock);
  // A held turn's ticket is always the front one.
  m_set.m_queue.pop_front();
  ++m_set.m_turnsEnded;
  m_set.m_changed.notify_all();
}

void SpareKeycodes::AwaitChange() {
  std::unique_lock<std::mutex> hold(m_lock);
  const uint64_t seen = m_turnsEnded;
  m_changed.wait_for(hold, std::chrono::milliseconds(kLookMs), [&] { return m_turnsEnded != seen; });
}

bool SpareKeycodes::IsBound(uint8_t code) const {
  return std::any_of(bound.begin(), bound.end(), [&](const Binding& b) { return b.code == code; });
}

void SpareKeycodes::Forget() {
  bound.clear();
  held.clear();
}

}  // namespace quorv::platform
