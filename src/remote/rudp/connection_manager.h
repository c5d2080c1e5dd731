// CConnectionManager: the connection table of one stack. A map from
// SOCK_INDEX to connection, a one-entry cache of the connection found last,
// the connections removed since the last creation (released then, so that a
// hook still running on one never sees it freed), the counter that numbers
// the connections made by SendConnectMsg, and the per-address counts the
// stack's caps read.
// Thread-safe. Its mutex is never held while a connection's mutex is taken
// (connection, then table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "jingle/critical_section.h"
#include "jingle/scoped_refptr.h"
#include "remote/rudp/udp_datagram.h"
#include "remote/rudp/udp_stack_params.h"

class CConnection;

class CConnectionManager {
 public:
  using ConnectionRef = talk_base::scoped_refptr<CConnection>;

  CConnectionManager() = default;
  CConnectionManager(const CConnectionManager&) = delete;
  CConnectionManager& operator=(const CConnectionManager&) = delete;

  ConnectionRef Find(const SOCK_INDEX& key);

  // Enters a connection this side starts toward {ip, local_port, peer_port}
  // under the next counter value whose key is free, and writes that key to
  // the connection's index. False when every index is taken or the address
  // is at its cap. `counter_at_255` tells that the counter now stands at 255.
  bool InsertClient(const ConnectionRef& conn, uint32_t ip, uint16_t local_port, uint16_t peer_port,
                    const quorv::rudp::UdpStackParams& caps, bool* counter_at_255,
                    std::vector<ConnectionRef>* released);

  // Where a UDP_CONNECT_REQ from {ip, our port, their port} goes: the
  // connection being answered under the first index that has one in state 2
  // (`found`), or a free index for a new one (`free_key`), or neither.
  enum class RequestMatch { kRepeat, kNew, kNone };
  RequestMatch MatchRequest(uint32_t ip, uint16_t local_port, uint16_t peer_port, ConnectionRef* found,
                            SOCK_INDEX* free_key);

  // Whether another half-open (state 2) connection from `ip` may be made at
  // `now_ms`. kReplace: only in place of `oldest`, the oldest half-open
  // connection of that address (when the address is at its cap) or of the
  // table (when the table is), which is older than the caps allow; the
  // caller ends it and asks again.
  enum class Admission { kYes, kReplace, kNo };
  Admission AdmitFrom(uint32_t ip, uint64_t now_ms, const quorv::rudp::UdpStackParams& caps,
                      ConnectionRef* oldest) const;

  // Enters a new connection (half-open since `now_ms` when `half_open`);
  // answers the removed connections the caller must let go of (outside any
  // lock). False when the key is taken.
  bool Insert(const ConnectionRef& conn, bool half_open, uint64_t now_ms, std::vector<ConnectionRef>* released);
  // The connection left state 2.
  void HalfOpenDone(const CConnection* conn);
  // Moves the connection to the removed list.
  void Remove(const CConnection* conn);
  // Empties the table; the caller lets go of the answer outside any lock.
  std::vector<ConnectionRef> Clear();

  size_t Size() const;

 private:
  struct AddressCount {
    uint32_t total = 0;
    uint32_t half_open = 0;
  };

  mutable talk_base::CriticalSection m_lock;  // guards every field below
  std::map<SOCK_INDEX, ConnectionRef> m_map;
  ConnectionRef m_last;
  std::vector<ConnectionRef> m_removed;
  std::map<uint32_t, AddressCount> m_perAddress;
  std::map<const CConnection*, uint64_t> m_halfOpenSince;  // connections counted as half-open, and since when
  uint32_t m_halfOpen = 0;
  uint8_t m_nextIndex = 0;
};
