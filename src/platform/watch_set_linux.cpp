// WatchSet on an epoll instance: one-shot, level-triggered registrations
// whose data is the owner's key.
#include "platform/watch_set.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace quorv::platform {

namespace {

uint32_t ToEpoll(uint32_t what) {
  // EPOLLPRI is asked for on every registration, so kUrgent can come with any of them; epoll
  // reports EPOLLERR and EPOLLHUP without being asked.
  uint32_t events = EPOLLPRI;
  if (what & WatchSet::kRead) events |= EPOLLIN;
  if (what & WatchSet::kWrite) events |= EPOLLOUT;
  return events;
}

uint32_t FromEpoll(uint32_t events) {
  uint32_t what = 0;
  if (events & EPOLLIN) what |= WatchSet::kRead;
  if (events & EPOLLOUT) what |= WatchSet::kWrite;
  if (events & EPOLLPRI) what |= WatchSet::kUrgent;
  // A hang-up and an error both become kError: EPOLLIN|EPOLLHUP gives kRead|kError.
  if (events & (EPOLLERR | EPOLLHUP)) what |= WatchSet::kError;
  return what;
}

WatchSet::Result Control(int set, int op, int fd, uint64_t key, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  if (::epoll_ctl(set, op, fd, &event) == 0) return WatchSet::Result::kOk;
  switch (errno) {
    case EBADF:
      return WatchSet::Result::kClosed;
    case ENOENT:
      return WatchSet::Result::kNotWatched;
    case EEXIST:
      return WatchSet::Result::kExists;
    // epoll_ctl fails with EPERM for a descriptor that epoll cannot wait on, such as a regular
    // file.
    case EPERM:
      return WatchSet::Result::kAlwaysReady;
    default:
      return WatchSet::Result::kFailed;
  }
}

}  // namespace

WatchSet::WatchSet() : m_fd(::epoll_create1(EPOLL_CLOEXEC)) {}

WatchSet::~WatchSet() {
  if (m_fd >= 0) ::close(m_fd);
}

WatchSet::Result WatchSet::Add(int fd, uint64_t key, uint32_t what) {
  // With EPOLLONESHOT, epoll disables the registration after one report until Arm re-arms it with
  // EPOLL_CTL_MOD.
  return Control(m_fd, EPOLL_CTL_ADD, fd, key, ToEpoll(what) | EPOLLONESHOT);
}

WatchSet::Result WatchSet::Arm(int fd, uint64_t key, uint32_t what) {
  return Control(m_fd, EPOLL_CTL_MOD, fd, key, ToEpoll(what) | EPOLLONESHOT);
}

// EPOLL_CTL_DEL does not read the zeroed event it is given.
WatchSet::Result WatchSet::Remove(int fd) { return Control(m_fd, EPOLL_CTL_DEL, fd, 0, 0); }

// An eventfd wakes its waiters on every write, so an edge-triggered
// registration reports each Signal, also while the counter is not zero.
WatchSet::Result WatchSet::AddWake(int fd, uint64_t key) {
  return Control(m_fd, EPOLL_CTL_ADD, fd, key, EPOLLIN | EPOLLET);
}

int WatchSet::Wait(Event* events, int capacity, int timeout_ms) {
  constexpr int kBatch = 64;
  epoll_event raw[kBatch];
  // At most 64 events are taken per call, whatever the capacity; a capacity of 0 or less makes
  // epoll_wait fail, which answers -1.
  int n = ::epoll_wait(m_fd, raw, capacity < kBatch ? capacity : kBatch, timeout_ms);
  // An interrupted wait is answered like a time-out, with 0.
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < n; ++i) events[i] = Event{raw[i].data.u64, FromEpoll(raw[i].events)};
  return n;
}

}  // namespace quorv::platform
