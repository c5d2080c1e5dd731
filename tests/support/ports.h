// Ports and connected sockets on 127.0.0.1 for tests.
// No shared state: any thread may call these.
#pragma once

namespace quorv::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// Waits (bounded) until host:port (dotted IPv4) accepts a TCP connection.
bool wait_for_port(unsigned short port, int timeout_ms = 10000, const char* host = "127.0.0.1");

// Two blocking TCP sockets on 127.0.0.1 connected to each other; false (and
// nothing open) when that fails. The caller closes both.
bool tcp_loopback_pair(int fds[2]);

}  // namespace quorv::test
