// CSockStream: the TCP byte stream on a non-blocking socket. It supplies
// CBaseStream's primitives (recv/send) and its notifications; waiting is done
// by posting a CTCPStreamTask to the tracker (the reactor), whose work thread
// runs the task's Done when the socket is ready. Without a tracker a
// primitive waits with poll() on the calling thread.
// Requests and Disconnect may come from any thread; the reading and writing
// flags keep at most one receive task and one send task pending.
#pragma once

#include <netinet/in.h>

#include <atomic>

#include "core/base/task.h"
#include "core/stream/base_stream.h"

class CSockStream : public CBaseStream {
 public:
  // A stream with no descriptor and no tracker, not connected. Connecting
  // code passes IBaseStream::connecting, the acceptor IBaseStream::accepted.
  explicit CSockStream(IBaseStream::StreamType type);
  // The same over an existing descriptor (not -1); fills both names at once.
  CSockStream(ITCPTaskTracker* tracker, int socket, IBaseStream::StreamType type, bool connected);
  // Closes the descriptor, then closes the stream (client_disconnect when it
  // was still open).
  ~CSockStream() override;

  // Takes the descriptor (-1: none), sets the connected flag, reopens the
  // stream and rebuilds both names. Answers true.
  bool SetSocket(int socket, bool connected);
  // Answers the previous tracker. The tracker is not owned.
  ITCPTaskTracker* SetTracker(ITCPTaskTracker* tracker);
  int GetSocket() const { return m_Socket.load(); }

  // When this call closed the stream: shuts the socket down both ways and
  // delivers client_disconnect. `code` only reaches CBaseStream.
  bool Disconnect_impl(int code) override;
  // "a.b.c.d:port" of the local end and of the peer.
  const char* GetStreamName_impl() const override { return m_streamName; }
  const char* GetPeerName_impl() const override { return m_peerName; }

  // recv() with `flags`: true with `received` > 0 when bytes came; true with
  // 0 when a receive is now (or already) pending; false when the peer closed
  // or the socket failed.
  virtual bool readbyflag(char* buffer, long size, long& received, long ms, int flags);

  // Run by CTCPStreamTask::Done on the work thread when the socket is ready
  // for `op` (eRead, eWrite or eConnect).
  void OnTaskReady(int op);

 protected:
  bool read(char* dst, long size, long& got, long ms) override;
  bool peek(char* dst, long size, long& got, long ms) override;
  bool write(const char* src, long size, long& sent, long ms) override;
  bool read_done(IBuffer* buffer, unsigned long total) override;
  bool write_done(IBuffer* buffer, unsigned long total) override;
  bool read_step(IBuffer* buffer, unsigned long n) override;
  bool peek_done(IBuffer* buffer, unsigned long n) override;
  bool write_step(IBuffer* buffer, unsigned long n) override;

 private:
  // Rebuilds both names from getsockname() and getpeername().
  void UpdateNames();
  // Completion of a non-blocking connect, on the work thread.
  void OnConnected();
  // Posts a task for `op`; false (and `flag` cleared) when the tracker
  // refuses it.
  bool Post(int op, std::atomic<bool>& flag);

  // Written before the connected flag is published (SetSocket, connect
  // completion); read after it.
  char m_streamName[32] = "";
  char m_peerName[32] = "";
  std::atomic<bool> m_reading{false};  // a receive task is pending
  std::atomic<bool> m_writing{false};  // a send task is pending
  std::atomic<int> m_Socket{-1};
  std::atomic<ITCPTaskTracker*> m_tracker{nullptr};  // not owned; null: wait on the calling thread
  sockaddr_in m_local{};
  sockaddr_in m_peer{};
};
