// PollOne: waits for one descriptor, the blocking sockets' single way to
// wait. poll() rather than select(), so a descriptor number above FD_SETSIZE
// is safe; an interrupted wait (EINTR) resumes with what is left of the
// deadline on the monotonic clock.
// Thread-safe: no state of its own.
#pragma once

#include "core/base/deadline.h"

// Waits until `fd` reports one of `events` (errors and hang-ups count as
// ready) or `deadline` passes. Answers >0 when ready, with the reported
// events in *revents when given; 0 when the deadline passed; -1 when poll
// failed (errno says why).
int PollOne(int fd, short events, Deadline deadline, short* revents = nullptr);
