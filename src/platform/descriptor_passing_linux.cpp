#include "platform/descriptor_passing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quorv::platform {
namespace {

// A message of one byte at `byte` with room for one descriptor in `space`.
struct OneDescriptor {
  explicit OneDescriptor(char* byte) : data{byte, 1} {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof(space);
  }
  iovec data;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
};

}  // namespace

bool SendDescriptor(int socket, int fd, char tag) {
  OneDescriptor one(&tag);
  cmsghdr* rights = CMSG_FIRSTHDR(&one.message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
  return ::sendmsg(socket, &one.message, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

int ReceiveDescriptor(int socket) {
  for (;;) {
    char byte = 0;
    OneDescriptor one(&byte);
    const ssize_t n = ::recvmsg(socket, &one.message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    const cmsghdr* rights = CMSG_FIRSTHDR(&one.message);
    if (rights && rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS &&
        rights->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(rights), sizeof(int));
      return fd;
    }
  }
}

}  // namespace quorv::platform
