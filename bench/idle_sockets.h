// Benchmark helper: socket pairs whose one end a reactor watches for reading
// while nobody writes, so every cycle polls them and none is ever ready.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/base/task.h"
#include "core/base/tick.h"

class IdleTask : public ITCPTask {
 public:
  explicit IdleTask(int fd) : ITCPTask(0, fd, eRead) {}
  bool Done() override { return true; }
  bool timeout() override { return false; }
  unsigned long timeleft() override { return kInfiniteMs; }
};

// Opens `count` socket pairs and has `tracker` watch one end of each.
class IdleSockets {
 public:
  IdleSockets(ITCPTaskTracker& tracker, int count) {
    for (int i = 0; i < count; ++i) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) break;
      m_fds.push_back(sv[0]);
      m_fds.push_back(sv[1]);
      tracker.AddTask(CTCPTask(new IdleTask(sv[0])));
    }
  }
  // Close them only after the reactor has stopped watching.
  ~IdleSockets() {
    for (int fd : m_fds) ::close(fd);
  }
  IdleSockets(const IdleSockets&) = delete;
  IdleSockets& operator=(const IdleSockets&) = delete;

 private:
  std::vector<int> m_fds;
};
