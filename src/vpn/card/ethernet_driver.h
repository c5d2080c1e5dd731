// CEthernetDriver: one virtual network card and its reader thread. Run opens
// and configures the card (MAC, address and mask, MTU 1200) and starts the
// reader, which hands every frame the host sends out of the card to
// OnNewFrame; RenderFrame writes a frame into the card, where the host's
// stack receives it.
// Threading: OnNewFrame runs on the reader thread, with no lock of the driver
// held. RenderFrame may be called from any number of threads, also while Stop
// runs: writers share a short lock that Stop takes alone before it frees the
// card, so no write touches a released card. Run and Stop may be called from
// any thread but the reader. Subclasses call Stop in their destructor (the
// reader calls their OnNewFrame).
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <thread>

#include "core/base/base_thread.h"
#include "core/base/mutex_lock.h"
#include "core/base/reference.h"
#include "core/buffer/buffer.h"
#include "platform/wake_event.h"
#include "vpn/base/mac_addr.h"

class VirtualNetCard;

class CEthernetDriver : public CBaseThread, public CReference {
 public:
  // The addresses a card is configured with, in network byte order.
  struct SimulateDHCP {
    uint32_t ip = 0;
    uint32_t dhcp = 0;  // the DHCP server of the host's VPN identity; not used here
    uint32_t mask = 0;
  };

  static constexpr unsigned kCardMtu = 1200;
  // How long the reader waits for a frame before it looks at its running flag
  // again, and how long it rests after a failed read.
  static constexpr int kWaitPeriodMs = 1000;
  // Room for one frame; the MTU keeps frames far below it.
  static constexpr int kReadSize = 8192;

  CEthernetDriver();
  ~CEthernetDriver() override;

  using CBaseThread::Run;
  // Closes the card promptly: wakes the reader, clears the running flag,
  // joins the reader, then frees the card once no write is in progress.
  // Answers true; nothing happens without a card.
  bool Stop() override;
  bool ThreadLoop() override;

  // Opens and configures a card and starts the reader. Answers false, with a
  // log line, when the driver holds a card already, no card can be opened or
  // the card refuses its configuration (the card is then released). Without
  // `addresses` the card keeps the address and mask of an earlier Run (none on
  // a new driver). `name` is not used.
  virtual bool Run(const _MACADDR& mac, SimulateDHCP* addresses, const char* name);
  // One frame read from the card; the buffer holds exactly the frame.
  virtual bool OnNewFrame(IBuffer* frame) = 0;
  // Writes the frame's bytes to the card in one write. False only when there
  // is no card (before Run, after Stop); a failed write loses the frame.
  virtual bool RenderFrame(IBuffer* frame);

  // Tests stretch the wait period to show that Stop does not depend on it.
  void SetWaitPeriodMs(int ms) { m_waitPeriodMs = ms; }

 protected:
  const _MACADDR& mac() const { return m_mac; }
  uint32_t ip() const { return m_ip; }
  uint32_t mask() const { return m_mask; }

 private:
  // Waits one wait period, or until Stop, after a failed read: a card that
  // keeps failing must not make the reader spin.
  void Rest();

  uint32_t m_ip = 0;
  uint32_t m_mask = 0;
  _MACADDR m_mac;
  int m_waitPeriodMs = kWaitPeriodMs;
  quorv::platform::WakeEvent m_wake;  // signalled by Stop to end the reader's wait

  CMutexLock m_lock;                        // serialises Run and Stop; taken before m_cardLock
  std::atomic<bool> m_running{true};        // cleared by Stop; the reader ends when it finds it clear
  std::atomic<std::thread::id> m_reader{};  // the reader thread, so that Stop from OnNewFrame does not free the card
  // Guards m_card: RenderFrame holds it shared for one write, Run and Stop
  // alone while they set or free the card. The reader uses the card without
  // it: Stop joins the reader before freeing the card.
  std::shared_mutex m_cardLock;
  VirtualNetCard* m_card = nullptr;
  CRefObj<IBuffer> m_spare;  // the reader's buffer for the next frame; reader thread only
};
