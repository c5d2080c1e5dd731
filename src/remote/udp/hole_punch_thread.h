// CP2PHolePunchThread: sends the 44-byte hello to a peer's public address
// (and to its local address when that differs), round after round, so that
// both NATs on the way open a mapping before the peer's connect arrives.
// Keyed by the public address in the wrapper's punch map.
// Threading: its own worker sends and pauses; SendRound and StopNow come
// from the wrapper on other threads. The wrapper outlives the thread's run:
// it stops and joins every punch thread before it closes its stack.
#pragma once

#include <atomic>
#include <string>

#include "core/base/task.h"
#include "remote/udp/p2p_stune_msg.h"
#include "remote/udp/paced_thread.h"

class CUDPLibWrapper;

class CP2PHolePunchThread : public CPacedThread {
 public:
  // `wrapper` is borrowed (see above). The pauses are the wrapper's
  // settings: after the datagrams of a round, then before the next round.
  // `flag` is kept for callers that pass it; it changes nothing.
  CP2PHolePunchThread(CUDPLibWrapper* wrapper, const char* ip1, unsigned port1, const char* ip2, unsigned port2,
                      const P2P_STUNE_MSG2& msg, unsigned rounds, bool flag, ITask* task, unsigned send_pause_ms,
                      unsigned round_pause_ms);
  ~CP2PHolePunchThread() override;

  // One round now, on the calling thread: the local address first (when its
  // text differs from the public one), then the public address.
  void SendRound();

  const std::string& ip1() const { return m_ip1; }
  unsigned port1() const { return m_port1; }
  unsigned RoundsLeft() const { return m_rounds.load(); }

 protected:
  bool ThreadLoop() override;
  void OnExit() override;

 private:
  CUDPLibWrapper* m_wrapper;
  std::string m_ip1;  // the peer's public address, the key
  unsigned m_port1;
  std::string m_ip2;  // the peer's local address
  unsigned m_port2;
  P2P_STUNE_MSG2 m_msg;
  std::atomic<unsigned> m_rounds;
  CRefObj<ITask> m_task;  // run when the thread ends
  unsigned m_sendPauseMs;
  unsigned m_roundPauseMs;
};
