// CScreenAgentServer: the screen agent's side of the local packet IPC. Each
// connection gets a CScreenAgentServerParser on a thread of its own, with its
// own X connections (capture, input), head selection, encoder and input
// simulator; it answers ENUM_SCREEN, GET_SCREEN_PARAM, SELECT_SCREEN,
// GET_FRAME and INPUT (see screen_agent_records.h for the payloads).
// A connection outlives its X server: the display connections of an ended
// server are dropped, never used again, and opened anew at most once per
// kDisplayRetryMs, so the connection serves the server that comes next.
// Only root and the agent's own user may connect: the socket file is made
// owner-only before the server listens, and a connection from another uid is
// closed and logged.
// Root's agent that serves another account's X server hands each connection
// to the process doing the X work as that account (HandOffTo,
// x_work_process.h); while none is ready it answers the connection itself
// as for a display that is away, opening no X connection, and closes it at
// its next request once a process is ready (the service connects again).
// No reply is above the connection's payload limit (kIpcAgentMaxPayload,
// the limit of the service's side too): a frame that would be is answered as
// no frame, and said at most once a minute.
// Stop (CIpcServer::Stop) ends the accept loop, closes every open connection
// and waits (bounded) until their threads have let go of the display.
// Threading: Bind and Loop on one thread (the agent's main thread); Stop and
// RemoveSocketFile from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/ipc/ipc_server.h"
#include "protocol/wire_constants.h"

namespace quorv {

class XWorkProcess;

class CScreenAgentServer : public CIpcServer {
 public:
  // `display`: the X display to capture and drive (empty: $DISPLAY).
  // `agent_uid`: the user besides root whose connections are served (the
  // agent's own; the X work's process gets the agent's). `max_payload`: the
  // connections' payload limit, either way (a request above it closes its
  // connection, a frame above it is answered as no frame); tests lower it.
  explicit CScreenAgentServer(std::string display = std::string(), uid_t agent_uid = ::geteuid(),
                              uint32_t max_payload = kIpcAgentMaxPayload);
  ~CScreenAgentServer() override;

  // Binds the socket at `path`, owner-only, and listens. False when it cannot
  // be bound.
  bool Bind(const char* path = kIpcScreenAgentPath);
  // Serves until Stop or an accept failure (CIpcServer::loop).
  bool Loop() { return loop(); }
  // Removes the socket file while it is still the one this server bound (the
  // same device and inode); answers whether it removed it.
  bool RemoveSocketFile();
  // Connections accepted from now on go to `worker` (which outlives the
  // server), after the peer check.
  void HandOffTo(XWorkProcess* worker) { m_worker = worker; }
  // Whether each frame's size is printed on standard output (the default),
  // for connections accepted from now on: the X work's process's standard
  // output is root's log, where a line a frame would only repeat the log's
  // own line of each GET_FRAME.
  void PrintFrameSizes(bool print) { m_printFrameSizes = print; }

  class CScreenAgentServerParser;

 protected:
  std::unique_ptr<IPacketParser> on_connected() override;
  bool hand_off(CZKSocket& client, const platform::PeerCredentials& peer) override;

 private:
  std::string m_display;
  const uid_t m_agentUid;
  std::atomic<XWorkProcess*> m_worker{nullptr};
  std::atomic<bool> m_printFrameSizes{true};
  std::string m_path;
  dev_t m_device = 0;
  ino_t m_inode = 0;
};

}  // namespace quorv
