// CAcceptDeadline: closes an accepted stream that has not finished saying
// what it is in time: its classification head (the HTTP-style request head,
// the first bytes of a UDP peer) or, when a plugin stream took it over, the
// plugin logon that follows. A silent or dribbling peer otherwise holds a
// connection and its buffers for ever.
//
// The classification starts one per accepted stream (the endpoint gives the
// timer and the time) and then settles it, or hands it the plugin stream's
// "logon still pending" question. The deadline holds the stream until it has
// fired, been settled or been cancelled; the endpoint keeps every live one so
// that its destruction cancels them all.
//
// A page request (plain HTTP) without a live session does not pass the
// gate: once its head is read the deadline turns into an idle limit
// (AwaitIdle), which closes the stream when no write has completed on it
// for a while, answered or not, and lets the census close it until then.
// The limit pauses while a password check asked for the stream waits in
// the endpoint's sessions (CControllerSessions::Answering), and starts
// afresh once the answer's write completes.
//
// A direct connection's census seat (core/base/connection_census.h) rides
// on its deadline: while the deadline runs, a full census may close the
// connection to make room (Evict); a deadline that ends with the plugin
// logon admitted (or a request with a live session) marks the seat past the
// gate, for good.
//
// Threading: Done runs on the timer's work thread; Settle, AwaitLogon,
// LogonDone, Evict and Cancel come from the stream's thread, the acceptor's
// or the endpoint's owner. One recursive lock serialises them (a close
// inside Done reports the disconnect back into Settle on the same thread);
// the census's lock is taken inside it, never the other way round.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/base/connection_census.h"
#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/base/task_bind.h"
#include "core/stream/stream.h"

class CRemtCtrlClient;

// What every decider does when its stream connects: a direct peer
// (`check_filter`) the address filter refuses is closed (false); otherwise
// the stream's deadline starts (`deadline` stays null without an endpoint or
// a timer) and the answer is true.
class CAcceptDeadline;
bool AdmitAcceptedStream(CRemtCtrlClient* endpoint, IBaseStream& stream, bool check_filter,
                         CRefObj<CAcceptDeadline>& deadline);

class CAcceptDeadline : public CUnknownTask2 {
 public:
  // Sets a deadline `ms` from now on `timer` for `stream`, registered with
  // `endpoint` (which cancels it when it goes). Null without a timer.
  static CRefObj<CAcceptDeadline> Start(CRemtCtrlClient* endpoint, ITimer* timer, unsigned long ms,
                                        IBaseStream* stream);

  // Nothing more is awaited: the timer is killed and the stream let go.
  void Settle();
  // The head is complete and a plugin stream now waits for its logon: when
  // the time comes and `pending()` still holds, the stream is closed.
  // `pending` runs on the timer's thread while the stream is held.
  void AwaitLogon(std::function<bool()> pending);
  // The plugin logon was admitted, or the request carries a live session:
  // the seat passed the gate; nothing more is awaited.
  void LogonDone();
  // The head is complete and a page serves it short of the gate: from now
  // the stream is closed once `idle_ms` pass without a write completed on
  // it, and stays closable for room until then. Watches the stream's writes
  // and close through a handler installed over the stream's current one:
  // call on the stream's thread, before another thread may deliver on it.
  void AwaitIdle(unsigned long idle_ms);
  // The endpoint goes: as Settle, and the endpoint is forgotten.
  void Cancel();
  // Lets the census close the stream for room through `seat` (the stream's,
  // alive as long as the stream) until the deadline ends.
  void HoldSeat(quorv::ConnectionCensus::Seat* seat);
  // The census makes room: closes the stream and answers true, or answers
  // false when the deadline has ended (or the logon turns out admitted).
  bool Evict();

  void Done() override;

 private:
  CAcceptDeadline(CRemtCtrlClient* endpoint, ITimer* timer, IBaseStream* stream);
  class IdleWatch;
  // A write completed: the idle limit starts again.
  void Active();
  // Under m_lock: lets go of the stream and leaves the endpoint's list; the
  // seat `passed` the gate or is no longer closable. Answers the stream
  // reference for the caller to drop outside the lock.
  CRefObj<IBaseStream> FinishLocked(bool passed);

  std::recursive_mutex m_lock;  // guards every field below
  CRemtCtrlClient* m_endpoint;  // null once finished or cancelled
  ITimer* m_timer;
  CRefObj<IBaseStream> m_stream;
  std::function<bool()> m_logonPending;  // empty while the head is awaited
  unsigned long m_idleMs = 0;            // not 0: a page's idle limit runs
  quorv::ConnectionCensus::Seat* m_seat = nullptr;  // the stream's; null once finished
};
