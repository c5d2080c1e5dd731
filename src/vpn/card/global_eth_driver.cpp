/*
 * Hands each frame read from the shared card to the registered receivers and closes them all when
 * the card stops. Both paths copy the list under m_receiverLock and call Render or Close on the
 * copy's references, with the lock already released.
 */
#include "vpn/card/global_eth_driver.h"

#include <mutex>

CGlobalEthDriver::~CGlobalEthDriver() { CGlobalEthDriver::Stop(); }

std::vector<CRefObj<CGlobalEthDriver::IReceiver>> CGlobalEthDriver::Snapshot() {
  std::lock_guard<CMutexLock> guard(m_receiverLock);
  return m_receivers;
}

bool CGlobalEthDriver::Stop() {
  for (auto& receiver : Snapshot()) receiver->Close();
  return CEthernetDriver::Stop();
}

bool CGlobalEthDriver::OnNewFrame(IBuffer* frame) {
  // The snapshot keeps each receiver alive while it is called, also when it
  // is deleted from the list meanwhile.
  for (auto& receiver : Snapshot()) {
    if (receiver->Render(frame)) break;
  }
  return true;
}

bool CGlobalEthDriver::AddReceiver(IReceiver* receiver) {
  if (!receiver) return false;
  std::lock_guard<CMutexLock> guard(m_receiverLock);
  for (auto& r : m_receivers) {
    if (r.get() == receiver) return false;
  }
  m_receivers.emplace_back(receiver);
  return true;
}

bool CGlobalEthDriver::DelReceiver(IReceiver* receiver) {
  // Declared before the guard, so the references taken out are released only after m_receiverLock
  // is let go; every matching entry is removed.
  std::vector<CRefObj<IReceiver>> removed;  // released after the lock
  std::lock_guard<CMutexLock> guard(m_receiverLock);
  for (auto it = m_receivers.begin(); it != m_receivers.end();) {
    if (it->get() == receiver) {
      removed.push_back(std::move(*it));
      it = m_receivers.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}
