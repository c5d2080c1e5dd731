// IP2PEventListener: the receiver of one P2P server logon started to answer
// a controller's address query. The P2P server clients report the server's
// registration result and the end of their connection to it; the listener
// writes the answer to the query stream it holds.
// Threading: the calls arrive on the thread of the logon's connection (the
// reliable-UDP stack's thread for a logon over UDP, the endpoint's reactor
// for one over TCP). The answers are not used by the clients.
#pragma once

#include <string>

#include "core/base/reference.h"
#include "core/stream/stream.h"

class IP2PEventListener : public virtual IReference {
 public:
  // Kind of logon.
  static constexpr int kOverUdp = 1;
  static constexpr int kOverTcp = 2;

  // The server accepted the registration; `server` is the server's address
  // as the host's connection sees it ("ip:port"), or null.
  virtual bool OnP2PLogOK(unsigned int index, const char* server) = 0;
  virtual bool OnP2PLogFailed() = 0;
  virtual bool OnP2PStreamDisconnect() = 0;

 protected:
  CRefObj<IBaseStream> m_query;  // the stream the answer is written to
  std::string m_udpServer;       // host:port; empty for a logon over TCP
  std::string m_httpServer;      // host:port of the HTTP or HTTPS server
  std::string m_sid;             // the P2P session id
  int m_mode = 0;                // bit 0 UDP item, bit 1 HTTP-family item, bit 2 TLS
  int m_kind = 0;                // kOverUdp or kOverTcp
};
