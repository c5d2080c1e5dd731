// CIpcServer: the listener of the local packet IPC. loop() accepts on the
// caller's thread for ever; every accepted connection gets its own detached
// thread with its own parser, which frees socket, parser and itself when the
// connection ends. Any local user may connect, so the live connections are
// capped (one past the cap is closed at once), a packet that has begun must
// be whole within a time-out, and a failed accept for want of descriptors or
// memory pauses the loop instead of ending it. A server every local user
// reaches can keep room for the host's admins (platform/local_admin.h): the
// other users' connections together, and each such user's, are bounded below
// the cap, and a connection whose next packet does not begin in time is
// closed.
// Stop() (and the destructor) ends the loop, closes the open connections and
// waits for their threads, so that nothing a connection's thread uses goes
// before the thread has ended.
// Threading: create() and loop() on one thread; on_connected() runs on the
// loop's thread; each parser runs on its connection's thread, and parsers of
// different connections run at the same time. Stop() from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/base/connection_census.h"
#include "core/socket/zk_socket.h"
#include "platform/peer_credentials.h"
#include "protocol/ipc/packet_parser.h"

// Payload bound of the tray's conversation: its commands carry at most a few
// KiB. (The screen agent's is a wire constant: both of its sides keep it.)
constexpr uint32_t kIpcTrayMaxPayload = 64u << 10;
// Live connections served at once; more are closed as soon as accepted.
constexpr int kIpcDefaultMaxConnections = 64;
// Time for the rest of a packet once its first byte came.
constexpr unsigned kIpcDefaultPacketTimeoutMs = 30000;
// No bound on the connections of users other than the admins.
constexpr int kIpcNoOthersBound = quorv::kNoOthersBound;
// Pause after an accept that failed for want of descriptors or memory.
constexpr unsigned kIpcAcceptRetryPauseMs = 100;
// How long Stop() waits for the connections' threads to end, counted from the
// first call (a second Stop(), the destructor's, waits only for what is left
// of it); a thread stuck in its parser beyond that is left behind (it owns its
// socket and parser).
constexpr unsigned kIpcStopWaitMs = 10000;

class CIpcServer {
 public:
  CIpcServer();
  // Stop(), then closes the listening socket. A subclass whose parsers use
  // its own members calls Stop() in its destructor.
  virtual ~CIpcServer();
  CIpcServer(const CIpcServer&) = delete;
  CIpcServer& operator=(const CIpcServer&) = delete;

  // A Unix-domain stream socket bound at `path` (an existing file of that
  // name is removed first). The owner sets the file's mode afterwards.
  // Every connection's parser refuses payloads above `max_payload`.
  bool create(const char* path, uint32_t max_payload);
  // The loopback TCP variant on 127.0.0.1:`port`.
  bool create(unsigned short port, uint32_t max_payload);

  // The payload bound of the connections served from now on (create sets
  // it too): a parser refuses a payload above it.
  void set_max_payload(uint32_t bytes) { m_maxPayload = bytes; }
  uint32_t max_payload() const { return m_maxPayload; }
  // Bounds for the connections loop() accepts from now on (a cap of 0 or
  // less, or a time-out of kIpcNoPacketTimeout, switches the bound off).
  void set_max_connections(int count) { m_census.set_max_connections(count); }
  void set_packet_timeout_ms(unsigned ms) { m_packetTimeoutMs = ms; }
  // Room for admins: connections of users who are not admins are refused
  // (closed as soon as accepted) beyond `others_total` of them together or
  // `per_uid` of one user; a caller that cannot be identified counts as one
  // user. kIpcNoOthersBound for both (the default) asks nobody who they are.
  void set_others_bounds(int others_total, int per_uid) { m_census.set_others_bounds(others_total, per_uid); }
  // Time for a packet to begin, after the connection or the last packet
  // (kIpcNoIdleTimeout, the default: none); an idle connection is closed.
  void set_idle_timeout_ms(unsigned ms) { m_idleTimeoutMs = ms; }
  // Connections whose threads are still running, and of those the ones of
  // users who are not admins (counted only while bounds are set).
  int live_connections() const { return m_census.live(); }
  int others_connections() const { return m_census.others(); }
  // The bounds in force (the counts above come from the same census).
  const quorv::ConnectionCensus& census() const { return m_census; }

  // Listens and serves for ever on the calling thread; returns false only
  // when listening fails or accepting fails for good (the listening socket
  // closed or shut down). Running out of descriptors or memory pauses
  // kIpcAcceptRetryPauseMs and accepts again.
  bool loop();

  // Serves `client` as loop() serves a connection it accepted (a connection
  // another process accepted and handed to this one, for one): its own
  // thread and parser, within the bounds set. False once Stop() was called
  // (the connection is closed).
  bool serve(std::unique_ptr<CZKSocket> client, const quorv::platform::PeerCredentials& peer);

  // Ends loop() (on whatever thread it runs), closes every open connection
  // and waits until their threads have ended, at most until kIpcStopWaitMs
  // after the first call. The server accepts nothing more afterwards.
  void Stop();

 protected:
  // A new parser for one accepted connection; its thread owns it from then on.
  // Null refuses the connection.
  virtual std::unique_ptr<IPacketParser> on_connected() = 0;
  // Called on the loop's thread for each accepted connection before it is
  // served here: true when the server took it (handed it to another process,
  // or refused it); loop() then closes this process's descriptor of it.
  virtual bool hand_off(CZKSocket& /*client*/, const quorv::platform::PeerCredentials& /*peer*/) { return false; }

  CZKSocket m_socket;  // the listening socket

 private:
  class CIpcServerClientThread;
  struct Connections;

  uint32_t m_maxPayload = kIpcNoPayloadLimit;
  // Set from any thread, read by the loop.
  std::atomic<unsigned> m_packetTimeoutMs{kIpcDefaultPacketTimeoutMs};
  std::atomic<unsigned> m_idleTimeoutMs{kIpcNoIdleTimeout};
  // Who holds the live connections; a seat goes with its connection's thread.
  quorv::ConnectionCensus m_census{"[ipc]"};
  // The connections' sockets and threads, shared with the threads, which
  // may outlive the server when Stop() gave up waiting for them.
  std::shared_ptr<Connections> m_connections;
};
