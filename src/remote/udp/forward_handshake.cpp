/*
 * Repeats one raw datagram to a forward server from a worker: each ThreadLoop pass uses up one
 * try, sends the copied bytes through the wrapper, then pauses. The pass returns false once the
 * tries are used up or a pause is cut short.
 */
#include "remote/udp/forward_handshake.h"

#include "core/base/file_log.h"
#include "remote/udp/udp_address.h"
#include "remote/udp/udp_lib_wrapper.h"

CForwardHandshake::CForwardHandshake(CUDPLibWrapper* wrapper, unsigned long ip, unsigned short port, const char* data,
                                     unsigned long len, unsigned tries, unsigned pause_ms)
    : m_wrapper(wrapper),
      m_ip(ip),
      m_port(port),
      m_data(data ? std::string(data, len) : std::string()),
      m_tries(tries),
      m_pauseMs(pause_ms) {}

CForwardHandshake::~CForwardHandshake() { StopNow(); }

bool CForwardHandshake::ThreadLoop() {
  // A tries count of 0 sends nothing at all.
  if (m_tries.load() == 0 || StopRequested()) return false;
  m_tries.fetch_sub(1);
  flogger::s_logger.write_log(LOG_LEVEL_DEBUG, "[udpwrapper] sending forward handshake to %s:%d",
                              quorv::udp::IpText(static_cast<uint32_t>(m_ip)).c_str(), int(m_port));
  m_wrapper->SendTo(m_data.data(), static_cast<int>(m_data.size()), m_port, static_cast<unsigned>(m_ip), 0);
  return Pause(m_pauseMs) && m_tries.load() > 0;
}
