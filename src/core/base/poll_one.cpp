#include "core/base/poll_one.h"

#include <poll.h>

#include <cerrno>

int PollOne(int fd, short events, Deadline deadline, short* revents) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, deadline.PollMs());
    if (n > 0) {
      if (revents) *revents = p.revents;
      return n;
    }
    if (n == 0) {
      // poll may return a little early by the coarse clock: wait out the rest.
      if (deadline.IsNever() || deadline.Passed()) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}
