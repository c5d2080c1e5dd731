// CForwardHandshake: sends the handshake bytes to a forward server as one
// raw datagram per pause until the server answers (any datagram from it) or
// the tries run out. Keyed by the server's address in the wrapper's map.
// Threading: its own worker sends and pauses; StopNow comes from the
// wrapper (the UDP stack's thread when the answer arrives). The wrapper
// stops and joins it before it closes its stack.
#pragma once

#include <atomic>
#include <string>

#include "remote/udp/paced_thread.h"

class CUDPLibWrapper;

class CForwardHandshake : public CPacedThread {
 public:
  // `ip` in network byte order; the bytes are copied. `wrapper` is borrowed.
  CForwardHandshake(CUDPLibWrapper* wrapper, unsigned long ip, unsigned short port, const char* data, unsigned long len,
                    unsigned tries, unsigned pause_ms);
  ~CForwardHandshake() override;

  unsigned long ip() const { return m_ip; }
  unsigned short port() const { return m_port; }
  // Set when the server answered.
  void MarkAnswered() { m_answered.store(true); }
  bool Answered() const { return m_answered.load(); }

 protected:
  bool ThreadLoop() override;

 private:
  CUDPLibWrapper* m_wrapper;
  unsigned long m_ip;
  unsigned short m_port;
  std::string m_data;
  std::atomic<unsigned> m_tries;
  std::atomic<bool> m_answered{false};
  unsigned m_pauseMs;
};
