// CGlobalEthDriver: the one card shared by every VPN group without a card of
// its own. Each group registers a receiver; every frame read from the card is
// offered to the receivers in registration order until one takes it (a group
// queues a broadcast without taking it, so broadcasts reach every group).
// Threading: receivers are called on the reader thread with no lock of the
// driver held (a receiver takes its member-list lock, and group teardown takes
// that lock before DelReceiver); AddReceiver, DelReceiver and Stop may be
// called from any thread.
#pragma once

#include <vector>

#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "vpn/card/ethernet_driver.h"

class CGlobalEthDriver : public CEthernetDriver {
 public:
  class IReceiver : public virtual IReference {
   public:
    ~IReceiver() override = default;
    // Offered one frame read from the card; answers whether it took it (then
    // no later receiver sees the frame).
    virtual bool Render(IBuffer* frame) = 0;
    // The card is stopping: the receiver lets go of its waiters.
    virtual void Close() = 0;
  };

  CGlobalEthDriver() = default;
  ~CGlobalEthDriver() override;

  // Closes every receiver, in list order, then stops the card.
  bool Stop() override;
  bool OnNewFrame(IBuffer* frame) override;

  // False when the receiver is in the list already; otherwise appends it,
  // holding a reference.
  bool AddReceiver(IReceiver* receiver);
  // Removes the receiver wherever it is; true also when it was not there.
  bool DelReceiver(IReceiver* receiver);

 private:
  std::vector<CRefObj<IReceiver>> Snapshot();

  CMutexLock m_receiverLock;  // guards m_receivers; never held while a receiver is called
  std::vector<CRefObj<IReceiver>> m_receivers;
};
