// The analytics sender: queue, pass loop and one HTTP POST per hit.
#include "tray/analytics/request_thread.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/base/file_log.h"
#include "core/socket/dns_resolver.h"

CRequestThread::CRequestThread(unsigned retry_num, std::string collector, unsigned io_timeout_s)
    : m_ioTimeoutS(io_timeout_s), m_retryNum(retry_num) {
  // "host" or "host:port"; a port that is not a number in range leaves 80.
  const size_t colon = collector.rfind(':');
  if (colon != std::string::npos) {
    const std::string port = collector.substr(colon + 1);
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    if (!port.empty() && *end == '\0' && value > 0 && value < 65536) m_port = static_cast<unsigned short>(value);
    collector.resize(colon);
  }
  m_host = collector;
}

CRequestThread::~CRequestThread() { Stop(); }

bool CRequestThread::Request(const std::string& hit) {
  if (m_host.empty()) return false;
  {
    std::lock_guard<CMutexLock> hold(m_queueLock);
    m_queue.push_back(hit);
  }
  if (!IsRunning()) {
    CBaseThread::Stop();  // joins a thread that ended after an earlier Stop
    Run();
  }
  return true;
}

void CRequestThread::SetRetryNum(unsigned retry_num) {
  std::lock_guard<CMutexLock> hold(m_queueLock);
  m_retryNum = retry_num;
}

bool CRequestThread::Stop() {
  {
    std::lock_guard<CMutexLock> hold(m_queueLock);
    m_stopping = true;
    m_queue.clear();
    m_count = 0;
    std::lock_guard<std::mutex> wake(m_wakeLock);
    m_wake = true;
    // Ends a connect, write or read that would otherwise wait its time-out.
    if (m_inFlight >= 0) ::shutdown(m_inFlight, SHUT_RDWR);
  }
  m_wakeCv.notify_all();
  CBaseThread::Stop();
  std::lock_guard<CMutexLock> hold(m_queueLock);
  m_stopping = false;
  std::lock_guard<std::mutex> wake(m_wakeLock);
  m_wake = false;
  return true;
}

bool CRequestThread::ThreadLoop() {
  if (IsStopRequested()) return false;
  std::string hit;
  bool have = false;
  {
    std::lock_guard<CMutexLock> hold(m_queueLock);
    if (m_stopping) return false;
    if (!m_queue.empty()) {
      hit = m_queue.front();
      have = true;
    }
  }
  if (have) {
    const int result = Send(hit);
    std::lock_guard<CMutexLock> hold(m_queueLock);
    // Stop may have emptied the queue meanwhile: the front is another hit then.
    if (!m_stopping && !m_queue.empty()) {
      if (result == 0 || m_count >= m_retryNum) {
        m_count = 0;
        m_queue.pop_front();
      } else {
        ++m_count;
      }
    }
  }
  std::unique_lock<std::mutex> wake(m_wakeLock);
  m_wakeCv.wait_for(wake, std::chrono::milliseconds(kPassIntervalMs), [this] { return m_wake; });
  return !m_wake;
}

bool CRequestThread::SetInFlight(int fd) {
  std::lock_guard<std::mutex> wake(m_wakeLock);
  if (fd >= 0 && m_wake) return false;
  m_inFlight = fd;
  return true;
}

int CRequestThread::Send(const std::string& hit) {
  hostent* entry = thread_dns_resolver::v_gethostbyname(m_host.c_str());
  if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) return -103;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_port);
  std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -100;
  timeval tv{};
  tv.tv_sec = m_ioTimeoutS;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The socket is closed only after it is unregistered, so Stop never shuts
  // down a descriptor number that was reused meanwhile.
  auto finish = [&](int result) {
    SetInFlight(-1);
    ::close(fd);
    return result;
  };
  if (!SetInFlight(fd)) {
    ::close(fd);
    return -101;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[google analytics] connect failed.");
    return finish(-101);
  }

  // The port goes into Host only when it is not HTTP's own.
  std::string host = m_host;
  if (m_port != kDefaultPort) host += ":" + std::to_string(m_port);
  std::string request = "POST /collect HTTP/1.1 \r\nHost: " + host +
                        "\r\nContent-Length: " + std::to_string(hit.size()) + "\r\n\r\n" + hit;
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[google analytics] send failed.");
      return finish(-101);
    }
    sent += static_cast<size_t>(n);
  }

  // The whole status line, however the answer is split, before judging it.
  std::string answer;
  char chunk[kMaxAnswer];
  while (answer.size() < kMaxAnswer && answer.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, kMaxAnswer - answer.size(), 0);
    if (n < 0 || (n == 0 && answer.empty())) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[google analytics] recv failed.");
      return finish(-101);
    }
    if (n == 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  finish(0);
  if (answer.find("200 OK") != std::string::npos) return 0;
  flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[google analytics] request failed.");
  return -101;
}
