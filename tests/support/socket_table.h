// The kernel's table of IPv4 TCP sockets in this network namespace, as
// NETLINK_SOCK_DIAG dumps it: every state, time-wait entries included. Tests
// watch it to know when a closed client's end has become a time-wait entry,
// without sleeping for it.
// No shared state: any thread may call these.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorv::test {

struct TcpTableRow {
  std::string local;  // "a.b.c.d:port" of the socket's own end
  std::string peer;
  int state = 0;            // TCP_ESTABLISHED ... (a time-wait entry reads TIME_WAIT or FIN_WAIT2)
  uid_t uid = 0;            // as the kernel reports it (0 for a time-wait entry)
  unsigned long inode = 0;  // 0: no process holds the socket
  bool time_wait = false;   // a time-wait entry (its timer is the time-wait one)
  // Of a connected socket: bytes received that its owner has not read yet,
  // and bytes it sent that the far end has not acknowledged yet.
  unsigned long unread = 0;
  unsigned long unacknowledged = 0;
};

// Every row; empty when the kernel could not be asked.
std::vector<TcpTableRow> tcp_table();

// True when the socket whose own end is `local` and far end `peer` is listed
// as a time-wait entry: its owner closed it after its FIN was acknowledged.
bool tcp_end_in_time_wait(const std::string& local, const std::string& peer);

// True when no process holds the socket whose own end is `local` and far end
// `peer` any longer: listed with no inode (a time-wait entry, or an orphan
// closed before its FIN was acknowledged), or no longer listed at all (the
// kernel keeps no time-wait entry when its table of them is full, as floods
// of other programs in the namespace can make it). False when the table could
// not be read.
bool tcp_end_unheld(const std::string& local, const std::string& peer);

}  // namespace quorv::test
