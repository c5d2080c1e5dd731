// WakeEvent on an eventfd: one descriptor, a counter that Signal adds to and
// Drain reads back to zero.
#include "platform/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quorv::platform {

WakeEvent::WakeEvent() { m_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

WakeEvent::~WakeEvent() {
  if (m_fd >= 0) ::close(m_fd);
}

void WakeEvent::Signal() {
  if (m_fd < 0) return;
  uint64_t one = 1;
  // EAGAIN means the counter is already huge: the descriptor is readable anyway.
  while (::write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeEvent::Drain() {
  if (m_fd < 0) return;
  uint64_t value;
  while (::read(m_fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace quorv::platform
