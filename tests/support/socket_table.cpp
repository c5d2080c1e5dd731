/*
 * Asks the kernel for a dump of every IPv4 TCP socket over a NETLINK_SOCK_DIAG socket and turns
 * each inet_diag_msg into a TcpTableRow. The two queries match a connection by its "ip:port" texts
 * against a fresh dump on each call.
 */
#include "support/socket_table.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorv::test {

namespace {

// idiag_timer of a time-wait entry.
constexpr int kTimeWaitTimer = 3;

std::string Endpoint(const __be32* address, __be16 port) {
  char ip[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, address, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(port));
}

}  // namespace

std::vector<TcpTableRow> tcp_table() {
  std::vector<TcpTableRow> rows;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return rows;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.head.nlmsg_seq = 1;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so listening, established and time-wait sockets are all dumped.
  ask.request.idiag_states = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    ::close(fd);
    return rows;
  }
  // Aligned as a netlink header because the walk below reads headers in place; one recv may carry
  // many messages.
  alignas(nlmsghdr) char answer[32768];
  for (bool done = false; !done;) {
    pollfd wait{fd, POLLIN, 0};
    // A dump can span several datagrams. The loop ends at NLMSG_DONE or NLMSG_ERROR, on a recv of
    // nothing, or after five quiet seconds, keeping whatever rows came so far.
    if (::poll(&wait, 1, 5000) != 1) break;
    ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n <= 0) break;
    for (auto* head = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(head, static_cast<unsigned>(n));
         head = NLMSG_NEXT(head, n)) {
      if (head->nlmsg_type == NLMSG_DONE || head->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      // Skips other message types and any message too short to hold an inet_diag_msg.
      if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
      TcpTableRow row;
      row.local = Endpoint(message->id.idiag_src, message->id.idiag_sport);
      row.peer = Endpoint(message->id.idiag_dst, message->id.idiag_dport);
      row.state = message->idiag_state;
      row.uid = message->idiag_uid;
      row.inode = message->idiag_inode;
      row.time_wait = message->idiag_timer == kTimeWaitTimer;
      row.unread = message->idiag_rqueue;
      row.unacknowledged = message->idiag_wqueue;
      rows.push_back(row);
    }
  }
  ::close(fd);
  return rows;
}

bool tcp_end_in_time_wait(const std::string& local, const std::string& peer) {
  for (const TcpTableRow& row : tcp_table()) {
    // The first matching row decides; an unlisted connection counts as not in time-wait.
    if (row.local == local && row.peer == peer) return row.time_wait;
  }
  return false;
}

bool tcp_end_unheld(const std::string& local, const std::string& peer) {
  const std::vector<TcpTableRow> rows = tcp_table();
  for (const TcpTableRow& row : rows) {
    if (row.local == local && row.peer == peer) return row.inode == 0;
  }
  // Unlisted in a non-empty dump means no process holds it; an empty dump is taken as an
  // unreadable table and gives false.
  return !rows.empty();
}

}  // namespace quorv::test
