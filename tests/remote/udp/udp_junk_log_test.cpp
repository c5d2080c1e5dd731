// A flood of junk datagrams at the real UDP listener costs the log a few
// lines, not a line each (100,000 datagrams of 8 bytes once wrote 10 MB of
// warnings in about a second): the listener's warnings about what peers send
// are limited per source and kind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "remote/udp/accepting_wrapper.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using quorv::test::AcceptingWrapper;
using quorv::test::LogCapture;

// A UDP socket bound to `ip`, port chosen by the system; -1 on failure.
int BoundSocket(const char* ip, unsigned short* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int Count(const LogCapture& log, const std::string& text) {
  int n = 0;
  for (const std::string& m : log.Messages()) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST(UdpJunkLog, AFloodOfJunkDatagramsAddsAFewLines) {
  LogCapture log;
  flogger::s_logger.set_mask(7);  // the service's default level
  AcceptingWrapper wrapper;
  ASSERT_TRUE(wrapper.StartListen("127.0.0.1:0", nullptr, true));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(wrapper.GetUdpPort());
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);

  unsigned short flood_port = 0, last_port = 0;
  const int flood = BoundSocket("127.0.0.1", &flood_port);
  const int last = BoundSocket("127.0.0.2", &last_port);
  ASSERT_GE(flood, 0);
  ASSERT_GE(last, 0);
  const size_t before = quorv::test::read_file(LogCapture::FilePath()).size();
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(8, ::sendto(flood, "junkjunk", 8, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to)) << i;
  }
  // The listener reads its datagrams in order: once one from another source
  // is logged, the flood has been read (or dropped by the kernel, which may
  // drop that one too: it is sent again until it is seen).
  const std::string last_line = "[udpwrapper] Drop the received unkownmessage 127.0.0.2:" + std::to_string(last_port);
  EXPECT_TRUE(quorv::test::wait_until(
      [&] {
        ::sendto(last, "junkjunk", 8, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        return Count(log, last_line) > 0;
      },
      60000, 100));
  ::close(flood);
  ::close(last);

  EXPECT_EQ(1, Count(log, "[udpwrapper] Drop the received unkownmessage 127.0.0.1:" + std::to_string(flood_port)));
  EXPECT_EQ(1, Count(log, last_line));
  const std::vector<std::string> lines = log.Messages();
  EXPECT_LE(lines.size(), 10u);
  EXPECT_LE(quorv::test::read_file(LogCapture::FilePath()).size() - before, 2000u);
}

}  // namespace
