// CIpcClient: one client connection of the local packet IPC. It binds its own
// Unix-domain socket "<dir>/velkremote_ipc_<pid>_<random>" (dir "/tmp" unless
// given; the number from the kernel's generator, a fresh one when the name is
// taken), connects it to the server's path, and talks only to a server run by
// an accepted user: the server paths lie in world-writable /tmp, where any
// user may bind them while the real server is down. On a failed send it
// closes, connects again with a new own path and resends once. A reply is
// due whole within the reply time-out from its request. Its own socket file
// is removed when the connection closes.
// Threading: every operation takes m_lock, which a subclass also holds across
// a whole exchange (request written, reply read), so one client may be used
// from several threads without exchanges interleaving.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/base/log_rate_limit.h"
#include "core/base/mutex_lock.h"
#include "core/socket/zk_socket.h"
#include "protocol/ipc/packet_parser.h"
#include "protocol/wire_constants.h"

class CIpcClient : public IPacketParser {
 public:
  // `server_uids`: the users whose server this client talks to; empty means
  // root and the user this process runs as.
  explicit CIpcClient(const char* own_socket_dir = quorv::kIpcClientSocketDir, std::vector<uid_t> server_uids = {});
  // Closes the connection and forgets the path.
  ~CIpcClient() override;

  // Connects to the Unix-domain server at `path` (remembered for
  // reconnection). True at once when connected; false for a null path, and
  // false (logged, connection closed) when the process at the other end runs
  // as a user outside the accepted ones.
  bool connect(const char* path);
  // The loopback TCP variant; it leaves no path for reconnection.
  bool connect(unsigned short port);
  // Closes the socket, removes the own socket file; always true.
  bool close();
  bool IsConnected() const;

  using IPacketParser::send_packet;
  // Sends one packet; when the server has closed the connection (an idle
  // one, say), or the send fails, reconnects once to the remembered path and
  // sends there. False when that fails too.
  bool send_packet(session_ipc_header& header, char* payload);

  // The own socket path of the current connection; empty when none.
  std::string own_path() const;

  // Also talk to a server run by one of the host's admins
  // (platform/local_admin.h), asked afresh at each connection.
  void accept_admin_servers() { m_acceptAdmins = true; }

  // How long a reply may take, counted from its request (read_reply), for
  // this and every later connection; 0, the default, waits without limit.
  // The two-step operations, which read in blocking steps, bound each step
  // by it (SO_RCVTIMEO).
  void set_reply_timeout(unsigned int ms);

  // The lines a server can cause, for an owner that keeps trying one that is
  // down or misbehaves, go through `limit` under the server's path: a
  // Unix-domain connection that cannot be made (the path not served, the
  // server refused, no own path), a reply whose payload is above the limit
  // (max_payload) or not whole within the reply time-out. `limit` outlives
  // the client; null (the default) writes them as they come.
  void set_log_limit(CLogRateLimit* limit);

 protected:
  // Recursive; guards everything below and is held by subclasses across an
  // exchange. m_connected is also read without it (IsConnected).
  mutable CMutexLock m_lock;
  CZKSocket m_socket;
  std::atomic<bool> m_connected{false};
  std::string m_path;                 // server path last connected to
  unsigned int m_replyTimeoutMs = 0;  // applied to each new connection
  CLogRateLimit* m_logLimit = nullptr;

  // Reads the reply to the request just written, every byte of it within
  // the reply time-out from now, whatever pace the bytes come at. A reply
  // that is not whole in time, is cut, or is above the payload limit closes
  // the connection (the stream is out of step: a late reply would be taken
  // for the answer to the next request), and false is returned.
  bool read_reply();

 private:
  void remove_own_file();
  void apply_reply_timeout();

  // Binds m_socket to a fresh own path, trying other names while one is taken.
  bool bind_own_path();
  // True when the connected server runs as an accepted user.
  bool server_accepted();
  // True when the server has closed the current connection (nothing is
  // waiting to be read but the end).
  bool closed_by_server();

  std::string m_ownDir;
  std::vector<uid_t> m_serverUids;
  std::atomic<bool> m_acceptAdmins{false};
  std::string m_ownPath;  // bound path of the current socket
  dev_t m_ownDevice = 0;  // identity of the file bound there, so that a
  ino_t m_ownInode = 0;   // file another client made later is not removed
};
