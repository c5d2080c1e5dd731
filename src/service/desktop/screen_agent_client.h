// CScreenAgentClient: the service's side of the screen-agent IPC, shared by a
// desktop stream's parser thread and its frame sender. Every exchange (request
// written, reply read) holds the client's lock, so the two threads never
// interleave on the socket. A reply that is not whole within the reply
// time-out from its request, or that announces more than the agent
// connection's payload limit (kIpcAgentMaxPayload, not read), fails the
// exchange and closes the connection (said at most once a minute); the next
// request connects again.
// The agent is trusted only when the socket's peer (SO_PEERCRED) runs as
// root, as a member of the admin group (platform/local_admin.h) or as a
// configured uid: someone who binds the agent's path first must not receive
// a controller's keystrokes, nor show the controller frames of its own.
// Owning a display socket in /tmp/.X11-unix, a folder every user may write,
// proves nothing.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/buffer/buffer.h"
#include "protocol/ipc/ipc_client.h"
#include "protocol/wire_constants.h"
#include "service/desktop/dc_buffer.h"
#include "service/desktop/screen_agent_records.h"

namespace quorv {

constexpr unsigned int kAgentReplyTimeoutMs = 10000;
constexpr uid_t kNoAgentUid = static_cast<uid_t>(-1);

class CScreenAgentClient : public CIpcClient {
 public:
  // `path`: the agent's socket; `agent_uid`: a further uid trusted to run the
  // agent (kNoAgentUid: none).
  explicit CScreenAgentClient(std::string path = kIpcScreenAgentPath, uid_t agent_uid = kNoAgentUid,
                              unsigned int reply_timeout_ms = kAgentReplyTimeoutMs);
  ~CScreenAgentClient() override;

  // Connects to the agent's path when not connected, checking who serves it.
  bool ConnectAgent();
  // Number of heads; 0 on failure.
  int EnumScreen();
  // GET_SCREEN_PARAM, then SELECT_SCREEN for head `index`; true when both
  // were answered.
  bool SelectScreen(int index);
  // One GET_FRAME exchange (the rectangle is not sent); true when answered.
  bool Update(tagRECT &rect);
  // One INPUT exchange carrying the whole message.
  bool SendInput(IBuffer *message);

  // The last GET_FRAME answer.
  std::string Frame() const;
  // Width and height of the last screen record (right - left, bottom - top)
  // and its bits per pixel.
  int Width() const;
  int Height() const;
  int BitsPerPixel() const;
  int ScreenCount() const;
  int SelectedScreen() const;

  // Sends with one reconnect: after a failed send the client connects again,
  // enumerates and selects the remembered head (without a further reconnect)
  // and sends once more.
  bool send_packet(session_ipc_header &header, char *payload);
  bool process_data(CZKSocket &socket, session_ipc_header &header, char *payload) override;

 private:
  // Request and reply under the lock; false when either fails.
  bool Exchange(const char *command, const void *payload, uint32_t length);

  std::string m_agentPath;
  // Guarded by CIpcClient::m_lock:
  bool m_reconnecting = false;
  std::string m_frame;
  int m_screens = 0;
  int m_selected = 0;
  SCREEN_RECORD m_record{};
};

}  // namespace quorv
