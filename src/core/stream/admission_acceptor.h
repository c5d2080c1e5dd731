// CAdmissionAcceptor: an acceptor for a server any local user reaches. Every
// accepted connection is seated in the server's census (core/base/
// connection_census.h) before it is served: the caller (for a peer on the
// loopback, the owner of the connecting socket in the kernel's socket table)
// is refused when the server is full or when the room left is kept for
// admins; the stream then holds its seat until it is destroyed, with its
// descriptor. A caller not identified as an admin is also held to time
// limits (core/stream/connection_watch.h); an admin's connection is not.
//
// A derived server's OnAccept calls TakeSeat first (null: close the stream
// and go on), installs its handler, then calls Seat.
// Threading: as CSockAcceptor; the setters before StartListen.
#pragma once

#include <memory>
#include <string>

#include "core/base/connection_census.h"
#include "core/base/task.h"
#include "core/stream/connection_watch.h"
#include "core/stream/sock_acceptor.h"

class CAdmissionAcceptor : public CSockAcceptor {
 public:
  // `tag` heads the server's log lines ("[Setup]", "[rpc]", ...).
  explicit CAdmissionAcceptor(std::string tag);
  // Lets go of the streams still watched; their reactor has stopped.
  ~CAdmissionAcceptor() override;

  quorv::ConnectionCensus& census() { return m_census; }
  // The limits of a caller not identified as an admin: its first request
  // within `request_ms` of connecting and, unless `idle_ms` is
  // kWatchNoIdleRearm, each next one within `idle_ms` of the last reply;
  // without the rearm `request_ms` bounds the connection's life. 0 for
  // `request_ms`: no limits.
  void SetTimeLimits(unsigned long request_ms, unsigned long idle_ms);
  // The timer of the limits; by default the reactor StartListen is given,
  // when it is one.
  void SetTimer(ITimer* timer) { m_timer = timer; }

  bool StartListen(const char* ip, int port, ITCPTaskTracker* tracker) override;
  using CSockAcceptor::StartListen;

 protected:
  // Identifies the caller of `stream` and takes a seat for it; null when the
  // census refuses (the caller then closes the stream).
  std::unique_ptr<quorv::ConnectionCensus::Seat> TakeSeat(IBaseStream& stream);
  // Ties `seat` to `stream` and, for a caller not identified as an admin,
  // watches the limits over the handler installed now.
  void Seat(IBaseStream& stream, std::unique_ptr<quorv::ConnectionCensus::Seat> seat);

 private:
  std::string m_tag;
  quorv::ConnectionCensus m_census;
  ITimer* m_timer = nullptr;  // not owned
  unsigned long m_requestMs = 0;
  unsigned long m_idleMs = kWatchNoIdleRearm;
  std::shared_ptr<CConnectionWatch::Registry> m_watched = std::make_shared<CConnectionWatch::Registry>();
};

// The defaults of the local servers that use it: one user who is not an
// admin holds at most this many connections of a server (the users who are
// not admins together at most half of them), a first request is complete
// within the first time and a next one within the second of the last reply.
constexpr int kLocalPerUidConnections = 8;
constexpr unsigned long kLocalRequestTimeoutMs = 30000;
constexpr unsigned long kLocalIdleTimeoutMs = 60000;
