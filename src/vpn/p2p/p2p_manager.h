// CP2PManager: one group's direct links, member id -> the reliable-UDP
// connection to that member, with a one-entry lookup cache for the send
// thread; and the card that frames arriving over this group's links are
// written to (each group its own: a group with a card of its own never gets
// another group's frames).
// Threading: one lock, innermost of the VPN client's locks; the send thread
// looks links up, the P2P stack's thread adds and removes them, the client's
// reactor thread drops them (CleanP2PCache).
#pragma once

#include <cstdint>
#include <map>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "remote/rudp/udp_datagram.h"
#include "vpn/card/ethernet_driver.h"

class CP2PManager : public CReference {
 public:
  CP2PManager() = default;
  ~CP2PManager() override;
  CP2PManager(const CP2PManager&) = delete;
  CP2PManager& operator=(const CP2PManager&) = delete;

  // Stores `link` for the member. When the member had a link, it is handed
  // out in `old` and the answer is true: the caller disconnects it.
  bool AddP2PMember(uint32_t member, const SOCK_INDEX& link, SOCK_INDEX& old);
  // Removes the member's link; true when there was one.
  bool DelP2PMember(uint32_t member);
  // Removes the member's link only when it is `link` (a newer link stays).
  bool DelP2PMember(uint32_t member, const SOCK_INDEX& link);
  // The member's link; false when it has none.
  bool GetMemberHandler(uint32_t member, SOCK_INDEX& link);
  // True when `link` is the member's current link.
  bool HoldsLink(uint32_t member, const SOCK_INDEX& link);
  void Clear();
  size_t Size();

  // The card frames from this group's links go to; empty: they are dropped.
  void SetFrameOutput(CEthernetDriver* driver);
  CRefObj<CEthernetDriver> FrameOutput();

 private:
  static constexpr uint32_t kNoMember = 0xFFFFFFFFu;

  CMutexLock m_lock;  // guards everything below
  std::map<uint32_t, SOCK_INDEX> m_links;
  uint32_t m_cachedMember = kNoMember;
  SOCK_INDEX m_cachedLink;
  CRefObj<CEthernetDriver> m_output;
};
