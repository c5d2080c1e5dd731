/*
 * Keeps the live controller session ids and the per-source failure throttling behind one mutex.
 * Issue draws a 32-character id and records it with the digest of the password stored then. Check
 * and Live look an id up, first dropping idle ids and ids issued under another password. Watch
 * ties a callback to a live id, and the callback runs once that id's password is replaced. Failed
 * checks count per source address, or per network when the address table has no room; reaching
 * max_failures inside the failure window refuses the source for refuse_ms. Stream-ending callbacks
 * are collected under the lock and run only after it is released.
 */
#include "remote/endpoint/controller_sessions.h"

#include <mbedtls/sha256.h>

#include <algorithm>
#include <random>

#include "core/base/file_log.h"
#include "core/base/random_bytes.h"
#include "core/base/tick.h"
#include "core/socket/source_network.h"

namespace {

constexpr char kAlphabet[] = "1234567890qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM";
constexpr size_t kAlphabetSize = sizeof(kAlphabet) - 1;  // 62
constexpr size_t kSessionLength = 32;
// Random bytes at or above this are drawn again, so that every character is
// equally likely (248 = 4 * 62).
constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabetSize;

// The kernel's generator; a failure falls back to the C++ library's device,
// never to a fixed choice a guesser could count on.
uint64_t KernelRandom() {
  uint64_t value = 0;
  if (random_bytes(&value, sizeof value)) return value;
  std::random_device device;
  // Two 32-bit draws fill the 64-bit value, the first shifted into the high half.
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

// Equal-length strings are compared without stopping at the first difference; a length mismatch
// returns at once.
bool CControllerSessions::SameBytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string CControllerSessions::Digest(const std::string& text) {
  unsigned char out[32];
  // The final 0 selects SHA-256 rather than SHA-224, so the digest is always 32 bytes.
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, 0);
  return std::string(reinterpret_cast<const char*>(out), sizeof(out));
}

CControllerSessions::CControllerSessions(Settings settings, std::function<uint64_t()> clock,
                                         std::function<uint64_t()> random)
    : m_settings(settings),
      m_clock(std::move(clock)),
      m_random(random ? std::move(random) : std::function<uint64_t()>(KernelRandom)),
      m_floodLog(CLogRateLimit::kDefaultIntervalMs, &flogger::s_logger, [this] { return Now(); }),
      m_turns(settings.failed_checks_per_s),
      m_refusedCredit(1000 * kRefusedLaneShare) {
  // Set in the body, once m_clock is initialised, so an injected clock gives the starting time.
  m_turnsRefilled = Now();
}

CControllerSessions::CControllerSessions() : CControllerSessions(Settings()) {}

// Without an injected clock the system tick count is used.
uint64_t CControllerSessions::Now() const { return m_clock ? m_clock() : gettickcount(); }

// A null source becomes the empty string before SourceAddress, so every null source maps to the
// same key.
std::string CControllerSessions::SourceKey(const char* source) { return quorv::SourceAddress(source ? source : ""); }

// Only the first four characters of an id reach the log.
std::string CControllerSessions::LogName(const std::string& session) { return session.substr(0, 4); }

std::string CControllerSessions::NewSessionId() {
  std::string id;
  // Draws 64 bytes at a time until 32 characters are kept: each byte below 248 gives kAlphabet[b %
  // 62], so byte 70 gives index 8, and bytes from 248 up are skipped.
  while (id.size() < kSessionLength) {
    unsigned char bytes[64];
    // A failed draw yields an empty id, which Issue turns into an empty answer.
    if (!random_bytes(bytes, sizeof(bytes))) return "";
    for (unsigned char b : bytes) {
      if (b < kUnbiasedLimit && id.size() < kSessionLength) id += kAlphabet[b % kAlphabetSize];
    }
  }
  return id;
}

void CControllerSessions::SetPasswordSource(std::function<std::string()> stored_password) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_passwordSource = std::move(stored_password);
}

// The digest of the stored password, read without the lock held.
std::string CControllerSessions::PasswordDigest() {
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // The source is copied under the lock and called after it, so the password source never runs
    // while m_lock is held.
    source = m_passwordSource;
  }
  // With no source set the digest is empty, and DropStaleLocked then keeps only ids and watchers
  // recorded with an empty digest.
  return source ? Digest(source()) : std::string();
}

std::string CControllerSessions::Issue(const char* source) {
  const std::string id = NewSessionId();
  if (id.empty()) return "";
  // Taken before the lock; it binds the new id to the password in force now.
  const std::string digest = PasswordDigest();
  const uint64_t now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  // Expired ids are removed first so that they, rather than a live id, make room.
  ExpireLocked(now);
  if (m_sessions.size() >= m_settings.max_sessions) {
    // At the limit, the entry with the smallest issued field gives way to the new id.
    auto oldest = std::min_element(m_sessions.begin(), m_sessions.end(),
                                   [](const Session& a, const Session& b) { return a.issued < b.issued; });
    m_sessions.erase(oldest);
  }
  m_sessions.push_back(Session{id, now, ++m_issued, digest});
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Security] session %s... issued for %s", LogName(id).c_str(),
                              SourceKey(source).c_str());
  return id;
}

bool CControllerSessions::Check(const char* session, const char* source) { return CheckSession(session, source, true); }

bool CControllerSessions::Live(const char* session, const char* source) { return CheckSession(session, source, false); }

bool CControllerSessions::CheckSession(const char* session, const char* source, bool count_miss) {
  // A null session becomes empty, which never matches below.
  const std::string given = session ? session : "";
  const std::string key = SourceKey(source);
  const std::string digest = PasswordDigest();
  const uint64_t now = Now();
  std::vector<std::function<void()>> ended;
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // A throttled source gets false before any id is compared, and no further failure is counted.
    if (ThrottledLocked(key, now)) return false;
    ExpireLocked(now);
    // Ids issued under another password are dropped once it changed.
    DropStaleLocked(digest, &ended);
    Session* hit = nullptr;
    // Every live id is compared, hit or not, so the time tells nothing.
    for (Session& s : m_sessions) {
      if (SameBytes(s.id, given) && !given.empty()) hit = &s;
    }
    if (hit) {
      hit->last_used = now;
      found = true;
    } else if (count_miss) {
      FailLocked(key, now);
    }
  }
  for (auto& end : ended) end();
  return found;
}

// Answers a ticket from 1 up, or 0 when the id is empty or not live; the watcher keeps the digest
// of the id's password, not the id.
uint64_t CControllerSessions::Watch(const std::string& session, std::function<void()> on_end) {
  std::lock_guard<std::mutex> hold(m_lock);
  for (const Session& s : m_sessions) {
    if (!session.empty() && SameBytes(s.id, session)) {
      m_watchers[++m_nextTicket] = Watcher{s.password_digest, std::move(on_end)};
      return m_nextTicket;
    }
  }
  return 0;
}

void CControllerSessions::Unwatch(uint64_t ticket) {
  std::function<void()> gone;  // released after the lock: it may hold a stream
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_watchers.find(ticket);
  // An unknown or already ended ticket is ignored.
  if (it == m_watchers.end()) return;
  gone = std::move(it->second.on_end);
  m_watchers.erase(it);
}

void CControllerSessions::PasswordChanged() {
  const std::string digest = PasswordDigest();
  std::vector<std::function<void()>> ended;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    DropStaleLocked(digest, &ended);
  }
  // Logs only when some stream was actually ended.
  if (!ended.empty()) {
    flogger::s_logger.write_log(LOG_LEVEL_INFO, "[Security] the access password changed: %u streams closed",
                                static_cast<unsigned>(ended.size()));
  }
  for (auto& end : ended) end();
}

// Removes every id and watcher whose recorded digest differs from the current one; the watchers'
// callbacks are moved out for the caller to run.
void CControllerSessions::DropStaleLocked(const std::string& digest, std::vector<std::function<void()>>* ended) {
  m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                  [&](const Session& s) { return !SameBytes(s.password_digest, digest); }),
                   m_sessions.end());
  for (auto it = m_watchers.begin(); it != m_watchers.end();) {
    if (SameBytes(it->second.password_digest, digest)) {
      ++it;
      continue;
    }
    ended->push_back(std::move(it->second.on_end));
    it = m_watchers.erase(it);
  }
}

bool CControllerSessions::CheckAccessPassword(const std::string& given, const std::string& stored, const char* source) {
  const std::string key = SourceKey(source);
  const uint64_t now = Now();
  std::lock_guard<std::mutex> hold(m_lock);
  if (ThrottledLocked(key, now)) return false;
  // Both sides are digested, so the compare always runs over 32 bytes whatever length is given; an
  // empty stored password never matches.
  const bool same = SameBytes(Digest(given), Digest(stored)) && !stored.empty();
  if (same) {
    // A match is remembered for the source, which KnownLocked later lets past a refused network.
    RememberLocked(key, now);
  } else {
    FailLocked(key, now);
  }
  return same;
}

bool CControllerSessions::Throttled(const char* source) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Answers without counting anything.
  return ThrottledLocked(SourceKey(source), Now());
}

void CControllerSessions::ExpireLocked(uint64_t now) {
  m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                  [&](const Session& s) { return now - s.last_used >= m_settings.idle_ms; }),
                   m_sessions.end());
}

CControllerSessions::FailureTableFigures CControllerSessions::FailureTable() {
  std::lock_guard<std::mutex> hold(m_lock);
  FailureTableFigures figures = m_failureFigures;
  // The stored counts are copied and the tables' current sizes filled in.
  figures.entries = m_addressFailures.entries.size();
  figures.networks = m_networkFailures.entries.size();
  return figures;
}

bool CControllerSessions::RefusedLocked(const FailureTier& tier, const std::string& key, uint64_t now) {
  auto it = tier.entries.find(key);
  // A key is refused only while now is before its refused_until; an ended refusal not yet swept
  // counts as not refused.
  return it != tier.entries.end() && now < it->second.refused_until;
}

bool CControllerSessions::ThrottledLocked(const std::string& source, uint64_t now) {
  return AddressRefusedLocked(source, now) || NetworkRefusedLocked(source, now);
}

bool CControllerSessions::AddressRefusedLocked(const std::string& source, uint64_t now) const {
  return RefusedLocked(m_addressFailures, source, now);
}

bool CControllerSessions::NetworkRefusedLocked(const std::string& source, uint64_t now) const {
  // A network is refused for the failures of addresses the first table had
  // no place for; an address the password matched from keeps its way in.
  return !m_networkFailures.entries.empty() &&
         RefusedLocked(m_networkFailures, quorv::SourceNetwork(source), now) && !KnownLocked(source, now);
}

void CControllerSessions::DropFailuresLocked(FailureTier& tier,
                                             std::unordered_map<std::string, Failures>::iterator entry) {
  (entry->second.refused ? tier.refused : tier.failing).erase(entry->second.at);
  tier.entries.erase(entry);
}

void CControllerSessions::SweepFailuresLocked(FailureTier& tier, uint64_t now) {
  // A few a call are enough to keep up (a failure adds one entry to one tier
  // at most), and keep the cost of a failure the same however large the
  // tables are.
  constexpr int kSweptPerCall = 2;
  // failing is ordered by latest failure, oldest first, because each failure moves its entry to
  // the end; the sweep stops at the first entry whose newest failure is still inside the window.
  for (int i = 0; i < kSweptPerCall && !tier.failing.empty(); ++i) {
    ++m_failureFigures.visited;
    auto oldest = tier.entries.find(tier.failing.front());
    if (now - oldest->second.times.back() < m_settings.failure_window_ms) break;
    DropFailuresLocked(tier, oldest);
  }
  // Every refusal lasts refuse_ms and joins refused at the end, so the front ends first and the
  // sweep stops at the first refusal still running.
  for (int i = 0; i < kSweptPerCall && !tier.refused.empty(); ++i) {
    ++m_failureFigures.visited;
    auto soonest = tier.entries.find(tier.refused.front());
    if (now < soonest->second.refused_until) break;
    DropFailuresLocked(tier, soonest);
  }
}

bool CControllerSessions::MakeFailureRoomLocked(FailureTier& tier, uint64_t now) {
  // An ended refusal is given up before any failing entry.
  if (!tier.refused.empty()) {
    ++m_failureFigures.visited;
    auto soonest = tier.entries.find(tier.refused.front());
    if (now >= soonest->second.refused_until) {
      DropFailuresLocked(tier, soonest);
      return true;
    }
  }
  // An entry still failing keeps its failures: dropping it would let
  // addresses that fail in turn never reach the refusal.
  if (tier.failing.empty()) return false;
  ++m_failureFigures.visited;
  auto oldest = tier.entries.find(tier.failing.front());
  // Only an entry whose newest failure has left the window gives way.
  if (now - oldest->second.times.back() < m_settings.failure_window_ms) return false;
  DropFailuresLocked(tier, oldest);
  return true;
}

void CControllerSessions::FailLocked(const std::string& source, uint64_t now) {
  ++m_failureFigures.failures;
  // Both tiers are swept before counting, so ended entries can free room for this source.
  SweepFailuresLocked(m_addressFailures, now);
  SweepFailuresLocked(m_networkFailures, now);
  // The address tier counts first; only an address it had no room for is counted against its
  // network.
  if (CountFailureLocked(m_addressFailures, source, now)) return;
  if (CountFailureLocked(m_networkFailures, quorv::SourceNetwork(source), now)) return;
  // Both tables are full of refusals still running and of entries still
  // failing: none is given up, and this failure is only counted. The global
  // bound on compared password checks holds all the same.
  ++m_failureFigures.untracked;
  // The warning is written once and then at most once per refuse_ms.
  if (m_untrackedLogged == 0 || now - m_untrackedLogged >= m_settings.refuse_ms) {
    m_untrackedLogged = now;
    flogger::s_logger.write_log(LOG_LEVEL_WARNING,
                                "[Security] %u addresses and %u networks with failures: failures from others not "
                                "counted per address",
                                static_cast<unsigned>(m_addressFailures.entries.size()),
                                static_cast<unsigned>(m_networkFailures.entries.size()));
  }
}

bool CControllerSessions::CountFailureLocked(FailureTier& tier, const std::string& key, uint64_t now) {
  ++m_failureFigures.visited;
  auto entry = tier.entries.find(key);
  if (entry == tier.entries.end()) {
    // A new key gets a place only if the tier is under failure_sources or MakeFailureRoomLocked
    // frees one; otherwise false sends the caller on to the next tier.
    if (tier.entries.size() >= m_settings.failure_sources && !MakeFailureRoomLocked(tier, now)) return false;
    entry = tier.entries.emplace(key, Failures()).first;
    entry->second.at = tier.failing.insert(tier.failing.end(), key);
  }
  Failures& f = entry->second;
  // A refused network's known addresses still fail: the refusal runs on.
  if (f.refused && now < f.refused_until) return true;
  if (f.refused) {
    // Its refusal ended and was not swept yet: it fails afresh.
    tier.failing.splice(tier.failing.end(), tier.refused, f.at);
    f.refused = false;
  } else {
    // Moving the entry to the end keeps failing ordered by latest failure.
    tier.failing.splice(tier.failing.end(), tier.failing, f.at);
  }
  // Failures that have left the window are forgotten before this one is added.
  f.times.erase(std::remove_if(f.times.begin(), f.times.end(),
                               [&](uint64_t t) { return now - t >= m_settings.failure_window_ms; }),
                f.times.end());
  f.times.push_back(now);
  // With max_failures 3, failures at 0, 10 and 20 ms inside the window make three, so the key is
  // refused until 20 + refuse_ms and its times are cleared.
  if (static_cast<int>(f.times.size()) >= m_settings.max_failures) {
    f.refused_until = now + m_settings.refuse_ms;
    f.times.clear();
    f.refused = true;
    tier.refused.splice(tier.refused.end(), tier.failing, f.at);
    // Once a minute over all addresses and networks, with a count of those
    // held back: a flood from many addresses refuses one every few requests.
    m_floodLog.write("", "refused", LOG_LEVEL_WARNING, "[Security] %s%s refused for %llu ms after %d failures",
                     tier.log_prefix, key.c_str(), static_cast<unsigned long long>(m_settings.refuse_ms),
                     m_settings.max_failures);
  }
  return true;
}

bool CControllerSessions::KnownSource(const char* source) {
  std::lock_guard<std::mutex> hold(m_lock);
  return KnownLocked(SourceKey(source), Now());
}
