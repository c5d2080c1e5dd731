// CRequestThread: the analytics sender. Hits wait in a first-in first-out
// queue and leave one per second, each POSTed to "/collect" on the collector
// host; a hit that fails is tried again until it has failed retry_num + 1
// times, then dropped.
// Threading: Request and Stop are called by the owner's threads; ThreadLoop
// runs on the sender thread. m_queueLock is never held while a hit is sent;
// Stop wakes the sender's sleep and shuts down a connection in flight, so it
// returns within moments even when the collector is silent.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "core/base/base_thread.h"
#include "core/base/mutex_lock.h"

class CRequestThread : public CBaseThread {
 public:
  // Send and receive time-out of one request (seconds) and the pause between
  // two passes (milliseconds).
  static constexpr unsigned kDefaultIoTimeoutS = 300;
  static constexpr unsigned kPassIntervalMs = 1000;
  static constexpr unsigned short kDefaultPort = 80;
  // The largest answer read before looking for "200 OK".
  static constexpr size_t kMaxAnswer = 4096;

  // `collector`: "host" or "host:port" (port 80 when absent); empty: hits are
  // refused and nothing is ever sent.
  CRequestThread(unsigned retry_num, std::string collector, unsigned io_timeout_s = kDefaultIoTimeoutS);
  ~CRequestThread() override;

  // Queues a hit and starts the thread when it does not run. False (nothing
  // queued) when no collector is set.
  bool Request(const std::string& hit);
  // Drops every queued hit, cuts a request in flight short and joins the
  // thread. A later Request starts it again.
  bool Stop() override;
  bool ThreadLoop() override;

  void SetRetryNum(unsigned retry_num);
  // 0 on success; -100 no socket, -101 connect, send, receive or answer
  // failed, -103 the host did not resolve.
  int Send(const std::string& hit);

  const std::string& host() const { return m_host; }
  unsigned short port() const { return m_port; }

 private:
  // Registers the socket of the request in flight so Stop can shut it down;
  // false (socket not registered) when a stop is under way.
  bool SetInFlight(int fd);

  std::string m_host;
  unsigned short m_port = kDefaultPort;
  unsigned m_ioTimeoutS;

  CMutexLock m_queueLock;  // guards m_queue, m_retryNum, m_count, m_stopping
  std::deque<std::string> m_queue;
  unsigned m_retryNum;
  unsigned m_count = 0;  // failed tries of the front hit
  bool m_stopping = false;

  std::mutex m_wakeLock;  // guards m_wake and m_inFlight; taken after m_queueLock
  std::condition_variable m_wakeCv;
  bool m_wake = false;
  int m_inFlight = -1;
};
