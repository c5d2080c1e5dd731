// ConnectionCensus: who holds the connections of one local server, and the
// admission that keeps room for the host's admins (platform/local_admin.h).
// Any local user may connect to such a server, so its live connections are
// capped, and the users who are not admins hold only part of them: together
// at most `others_total`, each at most `per_uid`; a caller that cannot be
// identified counts as one such user. A connection holds its Seat for as long
// as its descriptor is open; the census counts it until the seat goes.
// Refusals are logged once per run (a run of refusals for a full server, or
// for one user) under the server's tag.
//
// A server the network reaches (the controllers' listener) shares its seats
// by source instead (admit_source): a source holds at most `per_source`
// connections that have not passed its gate, part of the cap is kept for
// sources the server knows, and a full census makes room by closing a
// connection that can still be closed (its seat's evictor), of the network
// (as the caller groups sources) that holds the most, one drawn at random
// among the networks holding as many; a seat that passed the gate is never
// closed to make room and no longer counts against its source's bound. Its
// refusals and the closing for room, which any peer can cause at will, are
// logged through CLogRateLimit::network(): a few lines a minute of each kind.
// Threading: every member may be called from any thread; seats may outlive
// the census.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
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

    // Seats of admit_source. While an evictor is set, a full census may call
    // it (without its lock, on the admitting thread) to make room: it closes
    // the connection, calling evicted() first, and answers true; false when
    // it no longer can (the connection moved on). Set and cleared by the
    // connection's owner, which keeps the seat alive while it is set.
    void set_evictor(std::function<bool()> evictor);
    void clear_evictor();
    // Called by the evictor as it closes the connection for room: the seat
    // no longer counts for its source, and as room once it goes.
    void evicted();
    // The connection passed the server's gate: it no longer counts against
    // its source's bound and is never closed for room.
    void pass();
    bool passed() const;

   private:
    friend class ConnectionCensus;
    struct State;
    enum class Standing { kLocal, kHeld, kEvictable, kEvicted, kPassed };
    Seat() = default;
    std::shared_ptr<State> state_;
    Standing standing_ = Standing::kLocal;  // guarded by the state's lock
    std::string source_;
    std::string network_;
    bool known_ = false;
    uint64_t order_ = 0;  // admission order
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

  // Sharing by source (for admit_source): at most `per_source` connections
  // of one source that have not passed the gate (0: no bound), and
  // `kept_for_known` of the cap for sources `known` answers true for.
  void set_source_bounds(int per_source, int kept_for_known);
  void set_known_source(std::function<bool(const std::string&)> known);
  // The network a source belongs to, for making room (without one, each
  // source is a network of its own). Set before the server serves.
  void set_source_network(std::function<std::string(const std::string&)> network);
  // A seat for a connection from `source` (the peer's address), or null when
  // no room can be made (logged): a source at its bound gives up its oldest
  // connection that can be closed; a full census (or, for a source not
  // known, a full share of the unknown ones) closes a closable connection of
  // the network holding the most closable ones, drawn at random among the
  // connections of the networks holding as many (of unknown sources first;
  // a source not known closes only those). The draw, not the age, picks: a
  // churn of connections cannot make an older one the next to go.
  std::unique_ptr<Seat> admit_source(const std::string& source);
  // Connections of `source` that have not passed the gate, and of all
  // sources the ones that can be closed for room.
  int unpassed(const std::string& source) const;
  int closable() const;
  // Seats of connections closed for room that have not gone yet (live()
  // still counts them).
  int closing() const;

 private:
  std::string m_tag;
  std::atomic<int> m_maxConnections{0};
  std::atomic<int> m_othersTotal{kNoOthersBound};
  std::atomic<int> m_othersPerUid{kNoOthersBound};
  std::atomic<int> m_perSource{0};
  std::atomic<int> m_keptForKnown{0};
  std::function<bool(const std::string&)> m_known;  // set before the server serves
  std::function<std::string(const std::string&)> m_network;  // likewise
  std::shared_ptr<Seat::State> m_state;
};

}  // namespace quorv
