// CControllerSessions: the sessions the host issues to controllers that gave
// the right access password, and the checks of them. The endpoint owns one;
// the peer-facing HTTP handlers issue sessions through the remote client, and
// a plugin logon is admitted only with a live one.
// A source address that failed too often is refused for a while without any
// comparison. Thread-safe: one mutex guards the sessions and the failures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CControllerSessions {
 public:
  struct Settings {
    uint64_t idle_ms = 30 * 60 * 1000;  // a session unused this long expires
    size_t max_sessions = 64;           // the oldest goes when one more is issued
    int max_failures = 5;               // failures from one address within the window ...
    uint64_t failure_window_ms = 60 * 1000;
    uint64_t refuse_ms = 60 * 1000;  // ... refuse it this long
  };

  // `clock` answers milliseconds (gettickcount without one).
  explicit CControllerSessions(Settings settings, std::function<uint64_t()> clock = nullptr);
  CControllerSessions();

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
  // True while `source` is refused for too many failures.
  bool Throttled(const char* source);

  // At most the first 4 characters of a session, for logs.
  static std::string LogName(const std::string& session);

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
  struct Failures {
    std::vector<uint64_t> times;  // within the window
    uint64_t refused_until = 0;
  };

  static std::string SourceKey(const char* source);
  std::string PasswordDigest();
  uint64_t Now() const;
  // Under m_lock.
  void ExpireLocked(uint64_t now);
  // Drops the sessions issued under another password than `digest` and
  // moves the watchers they end into *ended.
  void DropStaleLocked(const std::string& digest, std::vector<std::function<void()>>* ended);
  bool ThrottledLocked(const std::string& source, uint64_t now);
  void FailLocked(const std::string& source, uint64_t now);

  const Settings m_settings;
  const std::function<uint64_t()> m_clock;

  std::mutex m_lock;  // guards m_sessions, m_failures, m_issued and the watchers
  std::vector<Session> m_sessions;
  std::map<uint64_t, Watcher> m_watchers;
  uint64_t m_nextTicket = 0;
  std::map<std::string, Failures> m_failures;
  uint64_t m_issued = 0;
  std::function<std::string()> m_passwordSource;
};
