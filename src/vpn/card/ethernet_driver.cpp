#include "vpn/card/ethernet_driver.h"

#include <poll.h>

#include <cerrno>
#include <mutex>

#include "core/base/file_log.h"
#include "core/buffer/mem_alloctor.h"
#include "platform/tap_device.h"
#include "vpn/base/wire_constants.h"

CEthernetDriver::CEthernetDriver() = default;

CEthernetDriver::~CEthernetDriver() { CEthernetDriver::Stop(); }

bool CEthernetDriver::Run(const _MACADDR& mac, SimulateDHCP* addresses, const char* /*name*/) {
  std::lock_guard<CMutexLock> guard(m_lock);
  if (m_card) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "virtual net card aleady create");
    return false;
  }
  m_mac = mac;
  if (addresses) {
    m_ip = addresses->ip;
    m_mask = addresses->mask;
  }
  VirtualNetCard* card = VirtualNetCard::Create("velk_vnc");
  if (!card) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "create virtual net card failed");
    return false;
  }
  const char* failure = nullptr;
  if (!card->SetMac(m_mac.b)) {
    failure = "set virtual net card mac address failed";
  } else if (!card->SetIP(m_ip, m_mask)) {
    failure = "set virtual net card ip address failed";
  } else if (!card->SetMtu(kCardMtu)) {
    failure = "set virtual net card mtu failed";
  }
  if (failure) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "%s", failure);
    VirtualNetCard::Release(card);
    return false;
  }
  {
    std::unique_lock<std::shared_mutex> cards(m_cardLock);
    m_card = card;
  }
  m_wake.Drain();  // a signal left by an earlier Stop
  m_running = true;
  return CBaseThread::Run();
}

bool CEthernetDriver::Stop() {
  if (m_reader.load() == std::this_thread::get_id()) {
    // From OnNewFrame: the reader ends after this frame; the card is freed by
    // the next Stop from another thread (at the latest the destructor's).
    m_running = false;
    m_wake.Signal();
    return true;
  }
  std::lock_guard<CMutexLock> guard(m_lock);
  m_running = false;
  m_wake.Signal();
  CBaseThread::Stop();
  VirtualNetCard* card;
  {
    std::unique_lock<std::shared_mutex> cards(m_cardLock);
    card = m_card;
    m_card = nullptr;
  }
  if (card) VirtualNetCard::Release(card);
  m_reader = std::thread::id();
  return true;
}

void CEthernetDriver::Rest() {
  pollfd wake = {m_wake.fd(), POLLIN, 0};
  ::poll(&wake, m_wake.fd() >= 0 ? 1 : 0, m_waitPeriodMs);
}

bool CEthernetDriver::ThreadLoop() {
  m_reader = std::this_thread::get_id();
  // The card cannot go away under the reader: Stop joins it first.
  VirtualNetCard* card = m_card;
  if (!m_running || !card) return false;
  // Frames are taken while they come; the wait starts once the card is empty.
  if (!m_spare) m_spare = g_pMemAlloctor->GetFreeBuffer(kReadSize);
  if (!m_spare) {
    Rest();
    return true;
  }
  int n = card->Read(m_spare->GetPointer(), kReadSize);
  if (n > 0) {
    // The frame goes on in the buffer it was read into.
    CRefObj<IBuffer> frame = std::move(m_spare);
    frame->SetSize(static_cast<unsigned long>(n));
    OnNewFrame(frame);
    return true;
  }
  if (n < 0 && errno != EINTR && errno != EAGAIN) {
    Rest();
    return true;
  }
  if (card->Readable(m_waitPeriodMs, m_wake.fd()) < 0 && errno != EINTR) Rest();
  return true;
}

bool CEthernetDriver::RenderFrame(IBuffer* frame) {
  std::shared_lock<std::shared_mutex> cards(m_cardLock);
  if (!m_card) return false;
  // A frame shorter than its Ethernet header is refused by the card; one
  // from a peer is dropped here.
  if (frame && frame->GetSize() >= vpn_wire::kEthHeaderSize) {
    m_card->Write(frame->GetPointer(), static_cast<int>(frame->GetSize()));
  }
  return true;
}
