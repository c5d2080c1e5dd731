// CClientARPFilter: answers ARP requests for IPv4 addresses on the card with
// the MAC that WhoIs names, so that the host reaches members without an ARP
// broadcast ever leaving it.
// Threading: used by one thread (its group's send thread); holds no lock.
#pragma once

#include <cstdint>

#include "vpn/answer/frame_filter.h"
#include "vpn/base/mac_addr.h"
#include "vpn/base/wire_constants.h"

class CClientARPFilter : public IFrameFilter {
 public:
  // Any frame of at least 42 bytes is examined by its first 42 (a request
  // padded to the Ethernet minimum is still a request); the answer is always
  // 42 bytes.
  bool Input(IBuffer* frame) override;
  bool Output(IBuffer** answer) override;
  // The MAC that owns `ip` (network byte order); false here: a subclass knows.
  virtual bool WhoIs(unsigned int ip, _MACADDR& mac);

 protected:
  ~CClientARPFilter() = default;

 private:
  bool ProcessARP(const uint8_t* frame, size_t length);

  uint8_t m_answer[vpn_wire::kArpFrameSize] = {};
  bool m_pending = false;
};
