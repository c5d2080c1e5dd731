// CSockAcceptor: a listening TCP socket that turns accepted connections into
// CSockStreams, and CTCPAcceptorTask, the reactor task that waits for the
// next connection. The first Accept runs on the thread of StartListen, later
// ones on the reactor's work thread; Stop may come from any thread.
// An acceptor is owned by whoever made it (AddRef/Release do not count): the
// owner keeps it alive until its pending accept task has run after Stop (or
// the reactor has stopped).
#pragma once

#include <atomic>
#include <string>

#include "core/base/reference.h"
#include "core/base/task.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream.h"

// Connections one Accept() takes before it waits for the next through its
// task again. Each goes through OnAccept on the reactor's work thread: peers
// that connect again as soon as they are answered would otherwise keep that
// thread in one call, and every other socket and timer of the reactor (a
// keep-alive among them) waiting, for as long as they go on.
constexpr int kMaxAcceptsPerTurn = 16;

class CSockAcceptor : public IReference {
 public:
  CSockAcceptor() = default;
  // Closes the listening descriptor.
  ~CSockAcceptor() override;
  CSockAcceptor(const CSockAcceptor&) = delete;
  CSockAcceptor& operator=(const CSockAcceptor&) = delete;

  long AddRef() override { return 1; }
  long Release() override { return 0; }

  // Binds `ip` (dotted IPv4, no name lookup; null or empty: every interface)
  // and `port`, listens and accepts what is waiting; true on success.
  // Starting a listening acceptor again is a programming error.
  virtual bool StartListen(const char* ip, int port, ITCPTaskTracker* tracker);
  // `text` is "ip:port"; "0,0,0,0" or an empty ip means every interface.
  virtual bool StartListen(const char* text, ITCPTaskTracker* tracker);
  // Ends accepting; the descriptor stays open until destruction.
  virtual bool Stop();
  // Called for each accepted stream on the accepting thread; false ends
  // accepting for good. The base version delivers client_connect to a
  // handler the stream already has, and answers true.
  virtual bool OnAccept(CRefObj<CSockStream> stream);
  // Makes the accepted side's stream over `descriptor`.
  virtual bool CreateStream(CRefObj<CSockStream>& stream, int descriptor, ITCPTaskTracker* tracker);
  virtual bool CreateStream(CRefObj<CSockStream>& stream, IBaseStream::StreamType type);
  // "ip:port" of the bound socket.
  virtual const char* GetAddress() const { return m_address.c_str(); }

  // Accepts the waiting connections, at most kMaxAcceptsPerTurn of them when
  // it has a tracker; then waits for the next through a task. False when
  // accepting has ended.
  bool Accept();

  // How long to wait before trying again after running out of descriptors
  // (tests shorten it).
  void SetDescriptorRetryMs(unsigned long ms) { m_retryMs = ms; }
  int ListenSocket() const { return m_sListen; }

 private:
  // Tries Accept again after the retry time, on the reactor's work thread.
  bool ScheduleRetry();

  std::string m_address;
  int m_port = 0;
  std::string m_ip;
  std::atomic<bool> m_bStart{false};
  int m_sListen = -1;
  ITCPTaskTracker* m_tracker = nullptr;  // not owned
  unsigned long m_retryMs = 5000;
};

// Waits until the listening socket has a connection (or the time-out has
// passed) and runs the acceptor's Accept on the work thread.
class CTCPAcceptorTask : public ITCPTask {
 public:
  // `timeout_ms` 0xFFFFFFFF (or more): none. With `until_timeout` the task
  // ignores waiting connections and only ends with its time-out (or when the
  // socket is shut down): the pause after running out of descriptors.
  CTCPAcceptorTask(int socket, CSockAcceptor* acceptor, unsigned long timeout_ms, bool until_timeout = false);
  bool Done() override;
  bool timeout() override { return timeleft() == 0; }
  unsigned long timeleft() override;

 private:
  CSockAcceptor* m_acceptor;  // kept alive by its owner
  uint32_t m_timeout;
  uint32_t m_start;
};
