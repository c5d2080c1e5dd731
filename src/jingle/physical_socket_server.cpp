/*
 * Implements the socket server on poll(): each PhysicalSocket wraps one non-blocking IPv4 datagram
 * descriptor, joins its server's list when built and leaves it when destroyed. Wait builds a poll
 * set from the wake-up pipe plus every open registered socket, empties the pipe, and then, for
 * each socket that has events, checks under the server lock that it is still registered with the
 * same descriptor before OnEvent emits its signals. Each socket's fd_mutex_ lets system calls
 * share the descriptor while Close takes it alone to set it to -1, so no call runs on a descriptor
 * being closed. Remove blocks while another thread is emitting that socket's signals, coordinated
 * through dispatching_ and dispatch_done_.
 */
#include "jingle/physical_socket_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <shared_mutex>

namespace talk_base {

// One datagram socket of a PhysicalSocketServer.
class PhysicalSocket : public AsyncSocket {
 public:
  // Registration happens here, so the socket is already in the server's list (and a running Wait
  // has been woken) by the time CreateAsyncSocket returns it.
  PhysicalSocket(PhysicalSocketServer* server, int fd) : server_(server), fd_(fd) { server_->Add(this); }

  // Close runs before Remove: with fd_ at -1, Wait's descriptor check and OnEvent's fd() checks
  // stop any further signals while Remove waits. server_ is null when the server was destroyed
  // first and detached the socket.
  ~PhysicalSocket() override {
    Close();
    if (server_) server_->Remove(this);
  }

  int Bind(const SocketAddress& addr) override {
    if (addr.IsUnresolved()) return Fail(EINVAL);
    sockaddr_in sa;
    addr.ToSockAddr(&sa);
    std::shared_lock<std::shared_mutex> lock(fd_mutex_);
    if (fd_ < 0) return Fail(EBADF);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail(errno);
    return 0;
  }

  SocketAddress GetLocalAddress() const override {
    SocketAddress addr;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    std::shared_lock<std::shared_mutex> lock(fd_mutex_);
    // A closed socket or a failed getsockname yields a default-constructed address.
    if (fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) addr.FromSockAddr(sa);
    return addr;
  }

  int SendTo(const void* data, size_t length, const SocketAddress& addr) override {
    if (addr.IsUnresolved()) return Fail(EINVAL);
    sockaddr_in sa;
    addr.ToSockAddr(&sa);
    ssize_t sent;
    {
      std::shared_lock<std::shared_mutex> lock(fd_mutex_);
      if (fd_ < 0) return Fail(EBADF);
      sent = ::sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (sent < 0) {
      int e = errno;
      // Only the first blocking failure wakes the server: exchange returns the old flag, so later
      // failures see true and skip WakeUp. The set flag adds POLLOUT to the next poll set until
      // OnEvent clears it.
      if (IsBlockingError(e) && !want_write_.exchange(true) && server_) server_->WakeUp();
      return Fail(e);
    }
    return static_cast<int>(sent);
  }

  int RecvFrom(void* buffer, size_t length, SocketAddress* from) override {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t got;
    {
      std::shared_lock<std::shared_mutex> lock(fd_mutex_);
      if (fd_ < 0) return Fail(EBADF);
      got = ::recvfrom(fd_, buffer, length, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    }
    if (got < 0) return Fail(errno);
    if (from) {
      from->Clear();
      from->FromSockAddr(sa);
    }
    return static_cast<int>(got);
  }

  int SendBatch(const OutDatagram* items, size_t n, const SocketAddress& addr) override {
    if (addr.IsUnresolved()) return Fail(EINVAL);
    sockaddr_in sa;
    addr.ToSockAddr(&sa);
    // At most 64 datagrams go out per call: with n = 100 only the first 64 are handed to sendmmsg.
    constexpr size_t kMost = 64;
    mmsghdr headers[kMost];
    iovec vectors[kMost];
    n = std::min(n, kMost);
    for (size_t i = 0; i < n; ++i) {
      vectors[i] = iovec{const_cast<void*>(items[i].data), items[i].length};
      headers[i] = mmsghdr{};
      // Every header points at the same sockaddr, so the whole batch goes to one destination.
      headers[i].msg_hdr.msg_name = &sa;
      headers[i].msg_hdr.msg_namelen = sizeof sa;
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int sent;
    {
      std::shared_lock<std::shared_mutex> lock(fd_mutex_);
      if (fd_ < 0) return Fail(EBADF);
      sent = ::sendmmsg(fd_, headers, static_cast<unsigned>(n), MSG_NOSIGNAL);
    }
    if (sent < 0) {
      int e = errno;
      if (IsBlockingError(e) && !want_write_.exchange(true) && server_) server_->WakeUp();
      return Fail(e);
    }
    // sendmmsg may send fewer than n; the count tells the caller where to resume.
    return sent;
  }

  int RecvBatch(InDatagram* items, size_t n) override {
    constexpr size_t kMost = 64;
    mmsghdr headers[kMost];
    iovec vectors[kMost];
    // Each datagram gets its own sockaddr, since each may come from a different sender.
    sockaddr_in names[kMost];
    n = std::min(n, kMost);
    for (size_t i = 0; i < n; ++i) {
      vectors[i] = iovec{items[i].buffer, items[i].capacity};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = &names[i];
      headers[i].msg_hdr.msg_namelen = sizeof names[i];
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    {
      std::shared_lock<std::shared_mutex> lock(fd_mutex_);
      if (fd_ < 0) return Fail(EBADF);
      got = ::recvmmsg(fd_, headers, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    }
    if (got < 0) return Fail(errno);
    for (int i = 0; i < got; ++i) {
      // msg_len is the number of bytes placed in that item's buffer.
      items[i].length = headers[i].msg_len;
      items[i].from.Clear();
      items[i].from.FromSockAddr(names[i]);
    }
    return got;
  }

  int Close() override {
    int fd;
    {
      // The exclusive lock waits until every system call holding the shared lock has returned;
      // calls after it see -1 and fail with EBADF.
      std::unique_lock<std::shared_mutex> lock(fd_mutex_);
      fd = fd_;
      fd_ = -1;
    }
    // A second Close finds -1 and returns 0 without closing anything.
    if (fd < 0) return 0;
    ::close(fd);
    // The server drops the descriptor from its next poll.
    if (server_) server_->WakeUp();
    return 0;
  }

  bool WaitWritable(int cms) override {
    // Held across the wait, so the descriptor cannot be closed and reused
    // under it; Close waits at most `cms` for it.
    std::shared_lock<std::shared_mutex> lock(fd_mutex_);
    // Returns true only when poll reports POLLOUT within cms; a closed socket, a timeout or an
    // error all return false.
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, cms) == 1 && (p.revents & POLLOUT);
  }

  int GetError() const override { return error_.load(); }
  void SetError(int error) override { error_.store(error); }

  int GetOption(Option opt, int* value) override {
    int level, name;
    if (!Translate(opt, &level, &name)) return Fail(EINVAL);
    socklen_t len = sizeof *value;
    std::shared_lock<std::shared_mutex> lock(fd_mutex_);
    if (fd_ < 0) return Fail(EBADF);
    if (::getsockopt(fd_, level, name, value, &len) != 0) return Fail(errno);
    // The kernel reports a discovery mode; any mode other than IP_PMTUDISC_DONT is reported as 1.
    if (opt == OPT_DONTFRAGMENT) *value = (*value != IP_PMTUDISC_DONT) ? 1 : 0;
    return 0;
  }

  int SetOption(Option opt, int value) override {
    int level, name;
    if (!Translate(opt, &level, &name)) return Fail(EINVAL);
    // 1 and 0 are turned into the kernel's discovery modes before the call.
    if (opt == OPT_DONTFRAGMENT) value = value ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    std::shared_lock<std::shared_mutex> lock(fd_mutex_);
    if (fd_ < 0) return Fail(EBADF);
    if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) return Fail(errno);
    return 0;
  }

  // For the server's poll set: the descriptor (-1 when closed) and events.
  int fd() const {
    std::shared_lock<std::shared_mutex> lock(fd_mutex_);
    return fd_;
  }
  // POLLIN is always asked for; POLLOUT only after a send failed with a blocking error.
  short poll_events() const { return static_cast<short>(POLLIN | (want_write_.load() ? POLLOUT : 0)); }

  // Emits the signals for one poll result; runs on the server's Wait thread.
  // A slot may close the socket; then nothing further is emitted.
  void OnEvent(short revents) {
    if (revents & (POLLIN | POLLERR)) SignalReadEvent(this);
    // The read slot may have closed the socket, so the descriptor is checked before the write
    // signal.
    if ((revents & POLLOUT) && fd() >= 0) {
      want_write_.store(false);
      SignalWriteEvent(this);
    }
    // When POLLIN is also set, only the read signal is sent for this round.
    if ((revents & (POLLHUP | POLLNVAL)) && !(revents & POLLIN) && fd() >= 0) {
      // The descriptor is unusable; stop polling it before telling the owner.
      Close();
      SignalCloseEvent(this, (revents & POLLNVAL) ? EBADF : EPIPE);
    }
  }

  // Called by the server's destructor so that this socket's later Close, sends and destructor
  // leave the freed server alone.
  void Detach() { server_ = nullptr; }

 private:
  // The common failure path: stores the error for GetError and returns -1.
  int Fail(int error) {
    error_.store(error);
    return -1;
  }

  static bool Translate(Option opt, int* level, int* name) {
    switch (opt) {
      case OPT_DONTFRAGMENT:
        *level = IPPROTO_IP;
        *name = IP_MTU_DISCOVER;
        return true;
      case OPT_RCVBUF:
        *level = SOL_SOCKET;
        *name = SO_RCVBUF;
        return true;
      case OPT_SNDBUF:
        *level = SOL_SOCKET;
        *name = SO_SNDBUF;
        return true;
      case OPT_REUSEADDR:
        *level = SOL_SOCKET;
        *name = SO_REUSEADDR;
        return true;
      case OPT_RCVBUFFORCE:
        *level = SOL_SOCKET;
        *name = SO_RCVBUFFORCE;
        return true;
      case OPT_SNDBUFFORCE:
        *level = SOL_SOCKET;
        *name = SO_SNDBUFFORCE;
        return true;
    }
    // Any other option value gives false, which the callers turn into EINVAL.
    return false;
  }

  PhysicalSocketServer* server_;        // outlives the socket (or detaches it first)
  mutable std::shared_mutex fd_mutex_;  // guards fd_: system calls share it, Close takes it alone
  int fd_;
  std::atomic<int> error_{0};
  std::atomic<bool> want_write_{false};
};

namespace {

// Also sets close-on-exec; false when any of the three fcntl calls fails.
bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

PhysicalSocketServer::PhysicalSocketServer() {
  int fds[2];
  // When pipe fails both descriptors stay -1: WakeUp returns at once and poll ignores the negative
  // entry, so Wait ends only on socket events or its timeout.
  if (::pipe(fds) == 0) {
    SetNonBlocking(fds[0]);
    SetNonBlocking(fds[1]);
    wake_read_fd_ = fds[0];
    wake_write_fd_ = fds[1];
  }
}

PhysicalSocketServer::~PhysicalSocketServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sockets are detached, not closed; their owners still close them, and their destructors then
    // skip Remove.
    for (PhysicalSocket* s : sockets_) s->Detach();
    sockets_.clear();
  }
  if (wake_read_fd_ >= 0) ::close(wake_read_fd_);
  if (wake_write_fd_ >= 0) ::close(wake_write_fd_);
}

std::unique_ptr<AsyncSocket> PhysicalSocketServer::CreateAsyncSocket(int type) {
  // Only datagram sockets are made; any other type sets errno to EINVAL and returns null.
  if (type != SOCK_DGRAM) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return nullptr;
  if (!SetNonBlocking(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PhysicalSocket>(this, fd);
}

void PhysicalSocketServer::Add(PhysicalSocket* socket) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(socket);
  }
  WakeUp();  // a Wait in progress picks the new socket up
}

void PhysicalSocketServer::Remove(PhysicalSocket* socket) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Erasing first makes Wait's IsRegistered check fail for this socket on any entry it has not
  // reached yet.
  sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), socket), sockets_.end());
  // Another thread may be inside this socket's signals; the socket must stay
  // whole until it leaves them. The Wait thread itself never waits here.
  dispatch_done_.wait(lock, [&] { return dispatching_ != socket || dispatch_thread_ == std::this_thread::get_id(); });
}

bool PhysicalSocketServer::IsRegistered(PhysicalSocket* socket) const {
  // Linear search; callers hold mutex_.
  return std::find(sockets_.begin(), sockets_.end(), socket) != sockets_.end();
}

void PhysicalSocketServer::WakeUp() {
  if (wake_write_fd_ < 0) return;
  char b = 0;
  // A full pipe already holds a wake-up; nothing is lost when this write fails.
  ssize_t ignored = ::write(wake_write_fd_, &b, 1);
  (void)ignored;
}

// Returns false only when poll fails with an error other than EINTR; a timeout or an interrupted
// poll returns true. A negative cms waits without limit. With process_io false only the pipe is
// polled.
bool PhysicalSocketServer::Wait(int cms, bool process_io) {
  std::vector<pollfd> fds;
  std::vector<PhysicalSocket*> owners;
  // Entry 0 is always the pipe, with a null owner, so fds and owners stay index-aligned and
  // sockets start at 1.
  fds.push_back(pollfd{wake_read_fd_, POLLIN, 0});
  owners.push_back(nullptr);
  if (process_io) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (PhysicalSocket* s : sockets_) {
      int fd = s->fd();
      if (fd < 0) continue;
      fds.push_back(pollfd{fd, s->poll_events(), 0});
      owners.push_back(s);
    }
  }
  int n = ::poll(fds.data(), fds.size(), cms < 0 ? -1 : cms);
  if (n < 0) return errno == EINTR;
  if (fds[0].revents & POLLIN) {
    char buf[64];
    // The pipe is non-blocking, so this loop stops once it is empty; several WakeUps thus end one
    // Wait together.
    while (::read(wake_read_fd_, buf, sizeof buf) > 0) {
    }
  }
  // After a timeout n is 0 and no socket is visited.
  for (size_t i = 1; i < fds.size() && n > 0; ++i) {
    if (fds[i].revents == 0) continue;
    PhysicalSocket* s = owners[i];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Destroyed or closed since the poll set was built: skip it.
      if (!IsRegistered(s) || s->fd() != fds[i].fd) continue;
      // Set under the lock so a Remove on another thread sees it and waits until it is cleared and
      // notified below.
      dispatching_ = s;
      dispatch_thread_ = std::this_thread::get_id();
    }
    // Called without mutex_, so slots can create or destroy sockets, whose Add and Remove take
    // that lock.
    s->OnEvent(fds[i].revents);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dispatching_ = nullptr;
      dispatch_thread_ = std::thread::id();
    }
    dispatch_done_.notify_all();
  }
  return true;
}

}  // namespace talk_base
