/*
 * Keeps the connections of one stack under one lock, keyed by address, ports and index, with
 * per-address totals and half-open counts. Half-open connections also carry their insert time, so
 * admission can replace the oldest one at a cap. Remove parks each dropped reference in m_removed.
 * The next Insert, InsertClient or Clear hands the parked references to its caller, which drops
 * them after the lock is let go.
 */
#include "remote/rudp/connection_manager.h"

#include "remote/rudp/udp_connection.h"

namespace {
constexpr uint32_t kAcceptIndexes = 255;  // an accepting side uses indexes 0 to 254
constexpr uint32_t kClientIndexes = 256;
}  // namespace

CConnectionManager::ConnectionRef CConnectionManager::Find(const SOCK_INDEX& key) {
  talk_base::CritScope lock(&m_lock);
  // The last connection found is answered without a map lookup; Remove clears it so a removed
  // connection is not returned.
  if (m_last && m_last->index == key) return m_last;
  auto it = m_map.find(key);
  if (it == m_map.end()) return nullptr;
  m_last = it->second;
  return m_last;
}

bool CConnectionManager::InsertClient(const ConnectionRef& conn, uint32_t ip, uint16_t local_port, uint16_t peer_port,
                                      const quorv::rudp::UdpStackParams& caps, bool* counter_at_255,
                                      std::vector<ConnectionRef>* released) {
  talk_base::CritScope lock(&m_lock);
  auto count = m_perAddress.find(ip);
  // An address already at its connection cap gets no index at all.
  if (count != m_perAddress.end() && count->second.total >= caps.connections_per_address) return false;
  // Tries up to 256 successive values of m_nextIndex and skips keys already mapped; when every
  // tried key is taken the insert fails.
  for (uint32_t tries = 0; tries < kClientIndexes; ++tries) {
    SOCK_INDEX key{ip, local_port, peer_port, m_nextIndex++};
    if (m_map.count(key)) continue;
    conn->index = key;
    m_map[key] = conn;
    m_perAddress[ip].total++;
    *counter_at_255 = m_nextIndex == 255;
    released->swap(m_removed);
    return true;
  }
  return false;
}

CConnectionManager::RequestMatch CConnectionManager::MatchRequest(uint32_t ip, uint16_t local_port, uint16_t peer_port,
                                                                  ConnectionRef* found, SOCK_INDEX* free_key) {
  talk_base::CritScope lock(&m_lock);
  // The first unused index wins as kNew with its key. A mapped index still accepting is a repeated
  // request (kRepeat). Indexes in other states are skipped. The scan stops at the first free index
  // even if a later one is accepting.
  for (uint32_t i = 0; i < kAcceptIndexes; ++i) {
    SOCK_INDEX key{ip, local_port, peer_port, i};
    auto it = m_map.find(key);
    if (it == m_map.end()) {
      *free_key = key;
      return RequestMatch::kNew;
    }
    if (it->second->LiveState() == UDP_STATE_ACCEPTING) {
      *found = it->second;
      return RequestMatch::kRepeat;
    }
  }
  return RequestMatch::kNone;
}

CConnectionManager::Admission CConnectionManager::AdmitFrom(uint32_t ip, uint64_t now_ms,
                                                            const quorv::rudp::UdpStackParams& caps,
                                                            ConnectionRef* oldest) const {
  talk_base::CritScope lock(&m_lock);
  auto count = m_perAddress.find(ip);
  // At the total cap with half-open below its cap, the answer is kNo. At both caps the code goes
  // on to replace within that address.
  const bool address_full = count != m_perAddress.end() && count->second.half_open >= caps.half_open_per_address;
  if (count != m_perAddress.end() && count->second.total >= caps.connections_per_address && !address_full) {
    return Admission::kNo;  // connected ones are not replaced
  }
  if (!address_full && m_halfOpen < caps.half_open_per_stack) return Admission::kYes;
  // At a cap: the oldest half-open connection in its scope, if it is old enough.
  const CConnection* victim = nullptr;
  uint64_t since = 0;
  // With the address full only its own half-open connections compete; otherwise the oldest in the
  // whole stack does.
  for (const auto& entry : m_halfOpenSince) {
    if (address_full && entry.first->index.ip != ip) continue;
    if (!victim || entry.second < since) {
      victim = entry.first;
      since = entry.second;
    }
  }
  // Inserted at 1000 with a 5000 ms limit, a request at 5500 is refused, since 5500 < 6000.
  if (!victim || now_ms < since + caps.half_open_replace_after_ms) return Admission::kNo;
  auto it = m_map.find(victim->index);
  // The victim pointer is only compared: a counted reference is returned only if the map still
  // holds that very connection.
  if (it == m_map.end() || it->second.get() != victim) return Admission::kNo;
  *oldest = it->second;
  return Admission::kReplace;
}

bool CConnectionManager::Insert(const ConnectionRef& conn, bool half_open, uint64_t now_ms,
                                std::vector<ConnectionRef>* released) {
  talk_base::CritScope lock(&m_lock);
  // A duplicate key is refused before anything is counted.
  if (m_map.count(conn->index)) return false;
  m_map[conn->index] = conn;
  AddressCount& count = m_perAddress[conn->index.ip];
  count.total++;
  if (half_open) {
    count.half_open++;
    m_halfOpen++;
    m_halfOpenSince[conn.get()] = now_ms;
  }
  released->swap(m_removed);
  return true;
}

void CConnectionManager::HalfOpenDone(const CConnection* conn) {
  talk_base::CritScope lock(&m_lock);
  // erase answers 0 for a connection not half-open or already done, so repeated calls never lower
  // the counts twice.
  if (m_halfOpenSince.erase(conn) == 0) return;
  m_halfOpen--;
  auto it = m_perAddress.find(conn->index.ip);
  if (it != m_perAddress.end()) it->second.half_open--;
}

void CConnectionManager::Remove(const CConnection* conn) {
  talk_base::CritScope lock(&m_lock);
  auto it = m_map.find(conn->index);
  // The pointer check keeps a newer connection under the same key in place.
  if (it == m_map.end() || it->second.get() != conn) return;
  m_removed.push_back(it->second);
  m_map.erase(it);
  auto count = m_perAddress.find(conn->index.ip);
  if (count != m_perAddress.end()) {
    count->second.total--;
    if (m_halfOpenSince.erase(conn)) {
      m_halfOpen--;
      count->second.half_open--;
    }
    // An address with no connections left loses its entry, so its caps start from zero.
    if (count->second.total == 0) m_perAddress.erase(count);
  }
  if (m_last.get() == conn) m_last = nullptr;
}

std::vector<CConnectionManager::ConnectionRef> CConnectionManager::Clear() {
  talk_base::CritScope lock(&m_lock);
  std::vector<ConnectionRef> out;
  out.swap(m_removed);
  for (auto& entry : m_map) out.push_back(entry.second);
  m_map.clear();
  m_perAddress.clear();
  m_halfOpenSince.clear();
  m_halfOpen = 0;
  m_last = nullptr;
  return out;
}

size_t CConnectionManager::Size() const {
  talk_base::CritScope lock(&m_lock);
  return m_map.size();
}
