// CControllerSessions: the sessions the host issues to controllers that gave
// the right access password, and the checks of them. The endpoint owns one;
// the peer-facing HTTP handlers issue sessions through the remote client, and
// a plugin logon is admitted only with a live one.
// A source address that failed too often is refused for a while without any
// comparison. The failures are kept per address in a table of bounded size,
// ordered by time, so that a failure costs the same however many addresses
// failed before: the callers run on the reactor that also serves the logon
// connection. An address the full table has no place for counts its failures
// against its network (IPv4 /24, IPv6 /64) in a second table of the same
// bound, so addresses failing in turn are refused by network rather than
// forgotten; an address is refused for its own failures or its network's
// (never a known address for its network's: see below).
// Over all sources, access-password checks that peers ask for
// take turns: a few failed checks a second, the others wait in a short queue
// (CheckAccessPasswordInTurn), so that guesses spread over many addresses
// stay slow. Addresses the password matched from lately wait in a lane of
// their own, ahead of the queue: the owner mostly comes back from one, and
// no flood from other addresses holds such a check back. An owner at a new
// address gets a fair share of a full queue: its network holds as many
// places as any other, and within the turn every check has the same chance.
// A network's refusal slows its other addresses rather than shutting them
// out: their checks draw lots for one place per refused network, in a lane
// of its own served in the order the networks took their places, with the
// turns the queue leaves unused and one in every five of the bound. A
// network with failures short of its refusal is slowed the same way.
// A check answered without a comparison (no place, or its place lost) is
// told the host is busy, not that the password is wrong.
// Thread-safe: one mutex guards the sessions, the failures and the turns;
// the turns' thread answers the checks that waited.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/log_rate_limit.h"
#include "core/stream/stream.h"

class CControllerSessions {
 public:
  struct Settings {
    uint64_t idle_ms = 30 * 60 * 1000;  // a session unused this long expires
    size_t max_sessions = 64;           // the oldest goes when one more is issued
    int max_failures = 5;               // failures from one address within the window ...
    uint64_t failure_window_ms = 60 * 1000;
    uint64_t refuse_ms = 60 * 1000;  // ... refuse it this long
    // Addresses with failures kept at most, and as many networks. At the
    // bound a new address takes the place of one with nothing left to say
    // (its refusal ended, or its failures are all older than the window);
    // else its failure counts against its network, in the networks' table,
    // which makes room the same way. An entry refused stays so until its
    // time ends, and one still failing keeps its failures. With both tables
    // full of such entries, further failures are only counted
    // (FailureTable().untracked).
    size_t failure_sources = 4096;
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
  // the waiting check a newcomer replaces and the one compared next, which a
  // guesser must not foresee.
  // The refused networks' lane takes one turn in this many while the
  // queue waits (and every turn nothing else waits for).
  static constexpr uint64_t kRefusedLaneShare = 5;
  // The answer to a password check in turn: the password matched, it was
  // compared and did not (or the source is refused for its own failures),
  // or it was not compared at all: the queue or a lane had no place for it.
  enum class TurnAnswer { kMatched, kWrong, kBusy };

  explicit CControllerSessions(Settings settings, std::function<uint64_t()> clock = nullptr,
                               std::function<uint64_t()> random = nullptr);
  CControllerSessions();
  // Checks still waiting are dropped unanswered.
  ~CControllerSessions();
  CControllerSessions(const CControllerSessions&) = delete;
  CControllerSessions& operator=(const CControllerSessions&) = delete;

  // A new session id for a controller at `source` (a peer name: its address,
  // the port ignored): 32 characters of [0-9a-zA-Z] from the kernel's generator.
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
  // As Check, but a miss is not counted: for a request that only shows a
  // session it may not need (a page's cookie), which the checks that
  // matter count when it is used.
  bool Live(const char* session, const char* source);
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
  // CheckAccessPassword in its turn: `done(answer)` is called once, on the
  // caller's thread when a turn is free now (or the source is refused, or
  // the check is refused), else on the turns' thread when its turn comes.
  // A failed check uses a turn up; a matching one gives it back. Never
  // blocks: a full queue refuses at once.
  // A source the password matched from lately waits in its own lane, which
  // takes the next turn and is never full (up to max_failures checks of
  // each such source; more wait as another source's would).
  // In the queue, checks are counted by source network (IPv4 /24, IPv6 /64),
  // so that many addresses of one network hold the places of one source.
  // With the queue full, a check from a source with failures of its own is
  // answered busy without a comparison; another takes the place of the
  // waiting one whose source failed most; else, when its network holds
  // fewer places than the network holding most, of one of that network's;
  // else it draws lots with the checks of the networks holding most: each
  // check that came since the last turn is kept with the same chance,
  // whenever it came. The check compared next belongs to a
  // network drawn among those waiting. So a flood from fresh addresses can
  // neither refuse the owner for certain nor, from one network, keep it
  // waiting more than a few turns. Checks from sources the password matched
  // from never lose their place.
  // An unknown source of a refused network (refused for the failures of
  // its other addresses, not its own) is not refused: its check takes its
  // network's place in the refused networks' lane, or draws lots for it
  // with the checks of that network that came since the place was taken
  // (the loser is answered busy). The places are served in the order they
  // were taken, after the known lane: every turn the queue leaves unused,
  // and one turn in kRefusedLaneShare of the bound while the queue waits. A
  // network served takes a place again at the back. A network whose
  // addresses failed lately, short of its refusal, has a place the same way
  // for its unknown sources without failures of their own: slowed, not
  // shut out.
  // A source with failures of its own, or a network finding the lane full,
  // is answered busy.
  // Checks dropped from the queue are answered busy too; a source refused
  // for its own failures, before or while it waited, is answered kWrong.
  // `connection`, when given, is the stream the answer goes out on: while
  // its check waits, Answering(connection) holds; Withdraw(connection)
  // takes it out once the connection closed.
  void CheckAccessPasswordInTurn(const std::string& given, const std::string& stored, const char* source,
                                 std::function<void(TurnAnswer)> done, const IBaseStream* connection = nullptr);
  // True while a check asked for `connection` waits for its turn or its
  // answer is being given (on the turns' thread): a page that waits for it
  // is not idle.
  bool Answering(const IBaseStream* connection);
  // `connection` closed: its check still waiting leaves the queue (or its
  // lane) unanswered, and holds no place of its network.
  void Withdraw(const IBaseStream* connection);
  // Checks waiting for their turn (in the queue and both lanes).
  size_t WaitingChecks();
  // True while `source` is refused for too many failures.
  bool Throttled(const char* source);
  // The failure tables, for tests and benchmarks: the addresses and the
  // networks they hold, the failures counted, the entries looked at to count
  // them (the tables grow nowhere else), and the failures past both tables
  // full.
  struct FailureTableFigures {
    size_t entries = 0;
    size_t networks = 0;
    uint64_t failures = 0;
    uint64_t visited = 0;
    uint64_t untracked = 0;
  };
  FailureTableFigures FailureTable();
  // With a clock of the caller's (tests): wakes the turns' thread to look at
  // it now, rather than within its polling period.
  void ClockMoved();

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
    std::string network;  // of the source, for its share of the queue
    std::function<void(TurnAnswer)> done;
    const IBaseStream* connection = nullptr;  // for Answering and Withdraw; never dereferenced
  };
  // A refused network's place in its lane: the check kept, and the checks
  // that came for it since the place was taken (the kept one included).
  struct RefusedPlace {
    WaitingCheck check;
    uint64_t entrants = 0;
  };
  using RefusedPlaces = std::list<RefusedPlace>;
  struct Failures {
    std::vector<uint64_t> times;  // within the window, oldest first
    uint64_t refused_until = 0;
    bool refused = false;                 // listed in its table's refused list, else in its failing list
    std::list<std::string>::iterator at;  // its place there
  };
  // The failures of one kind of source (addresses, or networks), bounded by
  // Settings::failure_sources.
  struct FailureTier {
    const char* log_prefix;  // before the key in the log: "" for an address, "network " for a network
    std::unordered_map<std::string, Failures> entries;
    // Each key of entries in one list: those not refused by their last
    // failure (oldest failure first), and those refused (soonest end first).
    std::list<std::string> failing;
    std::list<std::string> refused;
  };

  bool CheckSession(const char* session, const char* source, bool count_miss);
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
  // True while `source` is refused for its own failures, or (unless the
  // password matched from it lately) for its network's.
  bool ThrottledLocked(const std::string& source, uint64_t now);
  // The two halves of ThrottledLocked: refused for its own failures, and
  // (an address the password did not match from lately) for its network's.
  bool AddressRefusedLocked(const std::string& source, uint64_t now) const;
  bool NetworkRefusedLocked(const std::string& source, uint64_t now) const;
  static bool RefusedLocked(const FailureTier& tier, const std::string& key, uint64_t now);
  // Counts a failure of `source`: against the address, or against its
  // network when the addresses' table has no place for it.
  void FailLocked(const std::string& source, uint64_t now);
  // Counts a failure of `key` in `tier`; false when the full tier has no
  // place for a new key.
  bool CountFailureLocked(FailureTier& tier, const std::string& key, uint64_t now);
  // Drops a few entries of the tier that have nothing left to say, the
  // oldest first.
  void SweepFailuresLocked(FailureTier& tier, uint64_t now);
  // Frees a place in the full tier; false when every entry is a refusal
  // still running or has failures within the window.
  bool MakeFailureRoomLocked(FailureTier& tier, uint64_t now);
  void DropFailuresLocked(FailureTier& tier, std::unordered_map<std::string, Failures>::iterator entry);
  // Failures of `source` within the window: its own, and (unless the
  // password matched from it lately) those its network counted for
  // addresses without a place.
  size_t RecentFailuresLocked(const std::string& source, uint64_t now);
  // Failures of `key` in `tier` within the window.
  size_t FailuresWithinLocked(const FailureTier& tier, const std::string& key, uint64_t now) const;
  // Adds the turns earned since the last refill, the refused networks'
  // share included.
  void RefillTurnsLocked(uint64_t now);
  // Refills; takes a turn when there is one.
  bool TakeTurnLocked(uint64_t now);
  // True when the refused networks' lane has a turn of its share free.
  bool RefusedLaneDueLocked() const;
  // A check of an unknown source of a refused network (or of a network with
  // failures short of a refusal): compared now, kept
  // in its network's place (into *dropped goes the answer of the check it
  // replaced) or refused (answered through `answer`). True when it waits.
  bool RefusedLaneLocked(WaitingCheck& check, uint64_t now, TurnAnswer* answer,
                         std::function<void(TurnAnswer)>* dropped);
  // Takes a network's place out of the refused networks' lane: its check.
  WaitingCheck TakeRefusedPlaceLocked(RefusedPlaces::iterator place);
  // The password matched from `source`: its checks use the known lane.
  void RememberLocked(const std::string& source, uint64_t now);
  bool KnownLocked(const std::string& source, uint64_t now) const;
  // True when a check from `source` waits in the known lane: a known
  // source with fewer than its share of checks there.
  bool LaneTakesLocked(const std::string& source, uint64_t now) const;
  // With the queue full: the index of the waiting check that `check` takes
  // the place of, or m_waiting.size() when `check` is refused.
  size_t PlaceForLocked(const WaitingCheck& check, uint64_t now);
  // The index of the waiting check compared next (m_waiting not empty).
  size_t NextWaitingLocked();
  // Starts the turns' thread once and wakes it.
  void WakeTurnsLocked();
  // One check in its turn (the turn taken): compares unless the source is
  // refused, counts a failure or gives the turn back.
  TurnAnswer CompareInTurnLocked(const WaitingCheck& check, uint64_t now);
  // The turns' thread: answers waiting checks as turns come.
  void TurnLoop();

  const Settings m_settings;
  const std::function<uint64_t()> m_clock;
  const std::function<uint64_t()> m_random;

  std::mutex m_lock;  // guards m_sessions, the failure tiers, m_issued and the watchers
  std::vector<Session> m_sessions;
  std::map<uint64_t, Watcher> m_watchers;
  uint64_t m_nextTicket = 0;
  FailureTier m_addressFailures{"", {}, {}, {}};
  FailureTier m_networkFailures{"network ", {}, {}, {}};  // of addresses the first had no place for
  FailureTableFigures m_failureFigures;
  uint64_t m_untrackedLogged = 0;  // when a failure past the full tables was last logged
  // The warnings a flood causes, once a minute (on the clock above) per
  // kind over all sources: refusals of an address or network and of a check
  // by the full queue.
  CLogRateLimit m_floodLog;
  uint64_t m_issued = 0;
  std::function<std::string()> m_passwordSource;

  // The turns (under m_lock).
  double m_turns;                           // turns free now, up to failed_checks_per_s
  uint64_t m_turnsRefilled = 0;             // when m_turns was last brought up to date
  std::vector<WaitingCheck> m_waiting;      // the shared queue, in no order
  uint64_t m_entrants = 0;                  // checks that came for it since the last turn, those kept included
  std::deque<WaitingCheck> m_lane;          // checks from known sources, served first
  // The refused networks' lane: one place per network (at most
  // failure_sources), in the order they were taken, found by network; and
  // its share of the turns in milliturns (failed_checks_per_s a
  // millisecond, a turn costing 1000 * kRefusedLaneShare).
  RefusedPlaces m_refusedLane;
  std::unordered_map<std::string, RefusedPlaces::iterator> m_refusedPlaces;
  uint64_t m_refusedCredit;
  const IBaseStream* m_answering = nullptr;  // the connection whose answer the turns' thread gives now
  std::map<std::string, uint64_t> m_known;  // source -> when the password last matched from it
  bool m_stopping = false;
  std::condition_variable m_turnChanged;
  std::thread m_turnThread;  // started with the first check that waits
};
