/*
 * Keeps one group's member-to-link map behind a single lock, with a one-entry cache of the last
 * member looked up so repeated sends to that member skip the map search. GetMemberHandler trusts
 * the cache without checking the map, so every call that replaces or removes a member's entry also
 * resets the cache when it names that member.
 */
#include "vpn/p2p/p2p_manager.h"

#include <mutex>

#include "core/base/file_log.h"

CP2PManager::~CP2PManager() { Clear(); }

// The existing link is erased before the new one is stored and copied into old; when there was
// none, old is left untouched, so callers test the result before using it.
bool CP2PManager::AddP2PMember(uint32_t member, const SOCK_INDEX& link, SOCK_INDEX& old) {
  std::lock_guard<CMutexLock> hold(m_lock);
  bool replaced = false;
  auto it = m_links.find(member);
  if (it != m_links.end()) {
    old = it->second;
    m_links.erase(it);
    replaced = true;
  }
  m_links[member] = link;
  if (m_cachedMember == member) m_cachedMember = kNoMember;
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[VPN] AddP2PMember memberid: %d", static_cast<int>(member));
  return replaced;
}

bool CP2PManager::DelP2PMember(uint32_t member) {
  std::lock_guard<CMutexLock> hold(m_lock);
  if (m_cachedMember == member) m_cachedMember = kNoMember;
  return m_links.erase(member) != 0;
}

bool CP2PManager::DelP2PMember(uint32_t member, const SOCK_INDEX& link) {
  std::lock_guard<CMutexLock> hold(m_lock);
  auto it = m_links.find(member);
  if (it == m_links.end() || it->second != link) return false;
  m_links.erase(it);
  if (m_cachedMember == member) m_cachedMember = kNoMember;
  return true;
}

bool CP2PManager::GetMemberHandler(uint32_t member, SOCK_INDEX& link) {
  std::lock_guard<CMutexLock> hold(m_lock);
  if (m_cachedMember == member) {
    link = m_cachedLink;
    return true;
  }
  auto it = m_links.find(member);
  if (it == m_links.end()) return false;
  m_cachedMember = member;
  m_cachedLink = it->second;
  link = it->second;
  return true;
}

bool CP2PManager::HoldsLink(uint32_t member, const SOCK_INDEX& link) {
  std::lock_guard<CMutexLock> hold(m_lock);
  auto it = m_links.find(member);
  return it != m_links.end() && it->second == link;
}

void CP2PManager::Clear() {
  std::lock_guard<CMutexLock> hold(m_lock);
  m_links.clear();
  m_cachedMember = kNoMember;
}

size_t CP2PManager::Size() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_links.size();
}

// old is declared before the guard, so it is destroyed after the guard: the previous driver's
// reference is released only once the lock is free.
void CP2PManager::SetFrameOutput(CEthernetDriver* driver) {
  CRefObj<CEthernetDriver> old;
  std::lock_guard<CMutexLock> hold(m_lock);
  old = std::move(m_output);
  m_output = driver;
}

CRefObj<CEthernetDriver> CP2PManager::FrameOutput() {
  std::lock_guard<CMutexLock> hold(m_lock);
  return m_output;
}
