// IGetLocalAddressHandler: what asks the P2P acceptor for the host's own P2P
// address and is answered later (after the rendezvous login) or at once (when
// the address is known). Implemented by the group's router handler.
// Threading: the answer comes on the P2P stack's thread or on the asking
// thread, never with the acceptor's or the stack's lock held. Held counted
// while an answer is owed.
#pragma once

#include "core/base/reference.h"
#include "vpn/p2p/p2p_address.h"

class IGetLocalAddressHandler : public virtual IReference {
 public:
  // `ok` false: the address could not be learnt (`address` zero). `kind` is
  // what the asker passed: 0 ask a member, 1 answer its request, 2 act on its
  // response.
  virtual void OnAcceptorLogResult(bool ok, int member, int kind, P2PAddress address) = 0;

 protected:
  ~IGetLocalAddressHandler() override = default;
};
