// CControllerSessions: the sessions the host issues to controllers that gave
// the right access password, and the checks of them. The endpoint owns one;
// the peer-facing HTTP handlers issue sessions through the remote client, and
// a plugin logon is admitted only with a live one.
// A source address that failed too often is refused for a while without any
// comparison. Over all sources, access-password checks that peers ask for
// take turns: a few failed checks a second, the others wait in a short queue
// (CheckAccessPasswordInTurn), so that guesses spread over many addresses
// stay slow while the owner's check waits seconds at most. Addresses the
// password matched from lately wait in a lane of their own, ahead of the
// queue: the owner mostly comes back from one, and no flood from other
// addresses holds such a check back.
// Thread-safe: one mutex guards the sessions, the failures and the turns;
// the turns' thread answers the checks that waited.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CControllerSessions {
 public:
  struct Settings {
    uint64_t idle_ms = 30 * 60 * 1000;  // a session unused this long expires
    size_t max_sessions = 64;           // the oldest goes when one more is issued
    int max_failures = 5;               // failures from one address within the window ...
    uint64_t failure_window_ms = 60 * 1000;
    uint64_t refuse_ms = 60 * 1000;  // ... refuse it this long
    // Access-password checks in turn: failed ones at most this many a second
    // over all sources (and as many at once after a quiet second) ...
    unsigned failed_checks_per_s = 5;
    // ... while at most this many checks wait for their turn.
    size_t waiting_checks = 10;
    // Addresses the access password matched from within this time, the
    // newest this many, wait in the known addresses' lane.
    uint64_t known_for_ms = 30ull * 24 * 60 * 60 * 1000;
    size_t known_sources = 64;
  };

  // `clock` answers milliseconds (gettickcount without one); `random` answers
  // uniformly random numbers (the kernel's generator without one): it picks
  // the waiting check a newcomer replaces, which a guesser must not foresee.
  explicit CControllerSessions(Settings settings, std::function<uint64_t()> clock = nullptr,
                               std::function<uint64_t()> random = nullptr);
  CControllerSessions();
  // Checks still waiting are dropped unanswered.
  ~CControllerSessions();
  CControllerSessions(const CControllerSessions&) = delete;
  CControllerSessions& operator=(const CControllerSessions&) = delete;

  // A new session id for a controller at `source` (its address, a port after
  // ':' ignored): 32 characters of [0-9a-zA-Z] from the kernel's generator.
  // Empty when the generator fails.
  std::string Issue(const char* source);
  // A new id of the same form, not registered (a challenge, say).
  static std::string NewSessionId();
  // Where the stored access password is read. Once set, each id is bound to
  // the password stored when it was issued, and Check refuses it after the
  // password changed.
  void SetPasswordSource(std::function<std::string()> stored_password);
  // True when `session` is live; a hit renews it. Compares against every
  // live id in constant time. A miss counts as a failure of the source; a
  // throttled source is refused without comparing.
  bool Check(const char* session, const char* source);
  // Calls `on_end` once the live session `session` (or, after it expired,
  // what it admitted) ends because the access password changed: without the
  // lock, on the thread that noticed the change (PasswordChanged, or a
  // check that read the new password). Answers a ticket for Unwatch; 0 when
  // the session is not live, and then `on_end` is not kept.
  uint64_t Watch(const std::string& session, std::function<void()> on_end);
  void Unwatch(uint64_t ticket);
  // The owner changed the stored access password: every session issued
  // under another one ends now and its watchers are told.
  void PasswordChanged();
  // True when `given` equals `stored`, compared as SHA-256 digests in
  // constant time; an empty stored password matches nothing. Failures count
  // as for Check.
  bool CheckAccessPassword(const std::string& given, const std::string& stored, const char* source);
  // CheckAccessPassword in its turn: `done(match)` is called once, on the
  // caller's thread when a turn is free now (or the source is refused, or
  // the check is refused), else on the turns' thread when its turn comes.
  // A failed check uses a turn up; a matching one gives it back. Never
  // blocks: a full queue refuses at once.
  // A source the password matched from lately waits in its own lane, which
  // takes the next turn and is never full (up to max_failures checks of
  // each such source; more wait as another source's would).
  // With the queue full, a check from a source without recent failures
  // takes the place of the waiting one whose source failed most, or, when
  // none failed, of one chosen at random among those from sources the
  // password never matched from (the one replaced is answered false); so a
  // flood from fresh addresses cannot refuse the owner for certain. A check
  // from a source with failures is answered false without a comparison.
  void CheckAccessPasswordInTurn(const std::string& given, const std::string& stored, const char* source,
                                 std::function<void(bool)> done);
  // Checks waiting for their turn (in the queue and the known lane).
  size_t WaitingChecks();
  // True while `source` is refused for too many failures.
  bool Throttled(const char* source);

  // At most the first 4 characters of a session, for logs.
  static std::string LogName(const std::string& session);
  // True while the access password matched from `source` (a port after ':'
  // ignored) within Settings::known_for_ms.
  bool KnownSource(const char* source);

 private:
  struct Session {
    std::string id;
    uint64_t last_used;
    uint64_t issued;              // order of issue, for dropping the oldest
    std::string password_digest;  // of the stored password at issue
  };
  struct Watcher {
    std::string password_digest;  // of the session it watches
    std::function<void()> on_end;
  };
  struct WaitingCheck {
    std::string given, stored, source;
    std::function<void(bool)> done;
  };
  struct Failures {
    std::vector<uint64_t> times;  // within the window
    uint64_t refused_until = 0;
  };

  static std::string SourceKey(const char* source);
  // Equal texts of equal length, in time that depends on the length only.
  static bool SameBytes(const std::string& a, const std::string& b);
  static std::string Digest(const std::string& text);
  std::string PasswordDigest();
  uint64_t Now() const;
  // Under m_lock.
  void ExpireLocked(uint64_t now);
  // Drops the sessions issued under another password than `digest` and
  // moves the watchers they end into *ended.
  void DropStaleLocked(const std::string& digest, std::vector<std::function<void()>>* ended);
  bool ThrottledLocked(const std::string& source, uint64_t now);
  void FailLocked(const std::string& source, uint64_t now);
  // Failures of `source` within the window.
  size_t RecentFailuresLocked(const std::string& source, uint64_t now);
  // Adds the turns earned since the last refill; takes one when there is.
  bool TakeTurnLocked(uint64_t now);
  // The password matched from `source`: its checks use the known lane.
  void RememberLocked(const std::string& source, uint64_t now);
  bool KnownLocked(const std::string& source, uint64_t now) const;
  // True when a check from `source` waits in the known lane: a known
  // source with fewer than its share of checks there.
  bool LaneTakesLocked(const std::string& source, uint64_t now) const;
  // With the queue full: the waiting check a check from `source` replaces,
  // or end() when it is refused.
  std::deque<WaitingCheck>::iterator PlaceForLocked(const std::string& source, uint64_t now);
  // Starts the turns' thread once and wakes it.
  void WakeTurnsLocked();
  // One check in its turn (the turn taken): compares unless the source is
  // refused, counts a failure or gives the turn back.
  bool CompareInTurnLocked(const WaitingCheck& check, uint64_t now);
  // The turns' thread: answers waiting checks as turns come.
  void TurnLoop();

  const Settings m_settings;
  const std::function<uint64_t()> m_clock;
  const std::function<uint64_t()> m_random;

  std::mutex m_lock;  // guards m_sessions, m_failures, m_issued and the watchers
  std::vector<Session> m_sessions;
  std::map<uint64_t, Watcher> m_watchers;
  uint64_t m_nextTicket = 0;
  std::map<std::string, Failures> m_failures;
  uint64_t m_issued = 0;
  std::function<std::string()> m_passwordSource;

  // The turns (under m_lock).
  double m_turns;                           // turns free now, up to failed_checks_per_s
  uint64_t m_turnsRefilled = 0;             // when m_turns was last brought up to date
  std::deque<WaitingCheck> m_waiting;       // the shared queue
  std::deque<WaitingCheck> m_lane;          // checks from known sources, served first
  std::map<std::string, uint64_t> m_known;  // source -> when the password last matched from it
  bool m_stopping = false;
  std::condition_variable m_turnChanged;
  std::thread m_turnThread;  // started with the first check that waits
};
