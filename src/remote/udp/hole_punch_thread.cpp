/*
 * Each ThreadLoop pass uses up one round, sends the hello through SendRound and sleeps both
 * pauses. It returns false when the rounds run out or either pause ends early; OnExit then calls
 * the task's Done if one was given.
 */
#include "remote/udp/hole_punch_thread.h"

#include "remote/udp/udp_lib_wrapper.h"

CP2PHolePunchThread::CP2PHolePunchThread(CUDPLibWrapper* wrapper, const char* ip1, unsigned port1, const char* ip2,
                                         unsigned port2, const P2P_STUNE_MSG2& msg, unsigned rounds, bool /*flag*/,
                                         ITask* task, unsigned send_pause_ms, unsigned round_pause_ms)
    : m_wrapper(wrapper),
      m_ip1(ip1 ? ip1 : ""),
      m_port1(port1),
      m_ip2(ip2 ? ip2 : ""),
      m_port2(port2),
      m_msg(msg),
      m_rounds(rounds),
      m_task(task),
      m_sendPauseMs(send_pause_ms),
      m_roundPauseMs(round_pause_ms) {}

CP2PHolePunchThread::~CP2PHolePunchThread() { StopNow(); }

void CP2PHolePunchThread::SendRound() {
  // Addresses are compared as text, so one address written two ways is sent to twice.
  if (m_ip2 != m_ip1) m_wrapper->SendTo(&m_msg, sizeof m_msg, m_port2, m_ip2.c_str());
  m_wrapper->SendTo(&m_msg, sizeof m_msg, m_port1, m_ip1.c_str());
}

bool CP2PHolePunchThread::ThreadLoop() {
  if (m_rounds.load() == 0 || StopRequested()) return false;
  m_rounds.fetch_sub(1);
  SendRound();
  if (!Pause(m_sendPauseMs) || !Pause(m_roundPauseMs)) return false;
  return m_rounds.load() > 0;
}

void CP2PHolePunchThread::OnExit() {
  if (m_task) m_task->Done();
}
