// ConnectionCensus: who holds the connections of one local server, and the
// admission that keeps room for the host's admins (platform/local_admin.h).
// Any local user may connect to such a server, so its live connections are
// capped, and the users who are not admins hold only part of them: together
// at most `others_total`, each at most `per_uid`; a caller that cannot be
// identified counts as one such user. A connection holds its Seat for as long
// as its descriptor is open; the census counts it until the seat goes.
// Refusals are logged once per run (a run of refusals for a full server, or
// for one user) under the server's tag.
// Threading: every member may be called from any thread; seats may outlive
// the census.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/peer_credentials.h"

namespace quorv {

// No bound on the connections of users other than the admins.
constexpr int kNoOthersBound = 0;

class ConnectionCensus {
 public:
  // What one admitted connection counts in the census until it is destroyed.
  class Seat {
   public:
    ~Seat();
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    // The caller was identified as an admin (asked only while bounds are set).
    bool admin() const { return admin_; }
    // Who the seat was given to, as identified at admission: a server's
    // handlers judge the connection's requests by it rather than asking the
    // socket table again (once its client has closed, the table no longer
    // names the client).
    const platform::PeerCredentials& caller() const { return caller_; }

   private:
    friend class ConnectionCensus;
    struct State;
    Seat() = default;
    std::shared_ptr<State> state_;
    bool other_ = false;  // counted among the others
    bool admin_ = false;
    uid_t uid_ = 0;
    platform::PeerCredentials caller_;
  };

  // `tag` heads the log lines of refusals ("[ipc]", "[Setup]", ...).
  explicit ConnectionCensus(std::string tag);

  // Bounds for the connections admitted from now on. A cap of 0 or less
  // switches the cap off; kNoOthersBound for both of the others' bounds
  // (the default) asks nobody who they are.
  void set_max_connections(int count) { m_maxConnections = count; }
  int max_connections() const { return m_maxConnections.load(); }
  void set_others_bounds(int others_total, int per_uid);
  int others_total() const { return m_othersTotal.load(); }
  int others_per_uid() const { return m_othersPerUid.load(); }
  bool others_bounded() const;

  // A seat for a new connection by `peer`, or null when the bounds refuse it
  // (the refusal is logged). The admin question, a group lookup, is asked
  // outside the census's lock.
  std::unique_ptr<Seat> admit(const platform::PeerCredentials& peer);

  // Connections holding seats, and of those the ones of users who are not
  // admins (counted only while bounds are set).
  int live() const;
  int others() const;

 private:
  std::string m_tag;
  std::atomic<int> m_maxConnections{0};
  std::atomic<int> m_othersTotal{kNoOthersBound};
  std::atomic<int> m_othersPerUid{kNoOthersBound};
  std::shared_ptr<Seat::State> m_state;
};

}  // namespace quorv
