// The group's frame path: the receiver on a card, the group's own card and
// the send thread with its answerers.
#include <arpa/inet.h>

#include "core/base/file_log.h"
#include "core/base/tick.h"
#include "vpn/base/wire_constants.h"
#include "vpn/client/base_vpn_client.h"
#include "vpn/p2p/base_p2p_acceptor.h"
#include "vpn/router/client_router_handler.h"

namespace {

// Tests the lowest bit of the destination MAC's first byte, which Ethernet sets for broadcast and
// multicast; callers check for a full header first.
bool IsGroupFrame(const uint8_t* frame) { return (frame[0] & 1) != 0; }

}  // namespace

// ---- DriveReceiver ------------------------------------------------------------------

CClientRouterHandler::DriveReceiver::DriveReceiver(MembersRef members) : m_members(std::move(members)) {
  // The capacity is kQueueFrames. Closing the queue, through Close or the destructor, makes a
  // waiting Pop return -1, and that ends the send thread.
  m_queue.open(kQueueFrames);
}

CClientRouterHandler::DriveReceiver::~DriveReceiver() { m_queue.close(); }

// True only for a unicast whose destination MAC maps to a member and that was queued; false leaves
// the frame to the card's other receivers.
bool CClientRouterHandler::DriveReceiver::Render(IBuffer* frame) {
  // The destination MAC is read from the first bytes, so anything shorter than an Ethernet header
  // is refused.
  if (!frame || frame->GetSize() < vpn_wire::kEthHeaderSize) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[VPN] receive invalid ethernet packet from driver");
    return false;
  }
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame->GetPointer());
  if (IsGroupFrame(bytes)) {
    // Kept without being taken: every group sees a broadcast.
    m_queue.push_timedwait(CRefObj<IBuffer>(frame), kInfiniteMs, true);
    return false;
  }
  unsigned int member = 0;
  if (!m_members || !m_members->GetIDByMac(_MACADDR(bytes), member)) return false;
  return m_queue.push_timedwait(CRefObj<IBuffer>(frame), kInfiniteMs, true) == 0;
}

void CClientRouterHandler::DriveReceiver::Close() { m_queue.close(); }

int CClientRouterHandler::DriveReceiver::Pop(std::vector<CRefObj<IBuffer>>& frames, unsigned int wait_ms) {
  CRefObj<IBuffer> frame;
  const int got = m_queue.pop_timedwait(frame, wait_ms);
  if (got != 0) return got;
  frames.push_back(std::move(frame));
  // One wake-up takes what the reader queued meanwhile, never waiting for more.
  while (frames.size() < kBatchFrames && m_queue.peek(frame)) frames.push_back(std::move(frame));
  return 0;
}

// ---- LocalDriver --------------------------------------------------------------------

CClientRouterHandler::LocalDriver::LocalDriver(MembersRef members)
    : m_receiver(new DriveReceiver(std::move(members))) {}

CClientRouterHandler::LocalDriver::~LocalDriver() { Stop(); }

bool CClientRouterHandler::LocalDriver::OnNewFrame(IBuffer* frame) { return m_receiver->Render(frame); }

// Closes the receiver before the driver stops, so a send thread waiting in Pop wakes with -1.
bool CClientRouterHandler::LocalDriver::Stop() {
  m_receiver->Close();
  return CEthernetDriver::Stop();
}

// ---- Answerers ----------------------------------------------------------------------

bool CClientRouterHandler::SendThread::CMyARPFilter::WhoIs(unsigned int ip, _MACADDR& mac) {
  // The address arrives in network order. For example, kGroupServerAddress + 5 in host order gives
  // member 5, whose MAC comes from the member list.
  const uint32_t member = ntohl(ip) - vpn_wire::kGroupServerAddress;
  return m_handler->GetMemberMac(member, mac);
}

CClientRouterHandler::SendThread::CCruDhcp::CCruDhcp(CClientRouterHandler* handler) : m_handler(handler) {
  SetIPAddress(htonl(vpn_wire::kGroupServerAddress));
  SetMacAddress(_MACADDR(vpn_wire::kGroupServerMac));
}

bool CClientRouterHandler::SendThread::CCruDhcp::AssignIP(const _MACADDR& mac, unsigned int& ip, unsigned int& mask) {
  // Bytes 2-5 form the id low byte first, so a MAC with 05 00 00 00 there gives id 5; the cast
  // keeps the top byte's shift unsigned.
  const uint32_t id = mac.b[2] | mac.b[3] << 8 | mac.b[4] << 16 | static_cast<uint32_t>(mac.b[5]) << 24;
  if (id != m_handler->GetMemberID()) return false;
  ip = htonl(vpn_wire::kGroupServerAddress + id);
  mask = htonl(vpn_wire::kGroupMask);
  return true;
}

// ---- SendThread ---------------------------------------------------------------------

CClientRouterHandler::SendThread::SendThread(CClientRouterHandler* handler)
    : m_handler(handler), m_arp(handler), m_dhcp(handler), m_waitTime(kInfiniteMs) {}

CClientRouterHandler::SendThread::~SendThread() { Stop(); }

// The fields are set before Run starts the thread, which reads them from its first ThreadLoop on.
bool CClientRouterHandler::SendThread::Start(CEthernetDriver* driver, DriveReceiver* receiver, bool shared) {
  m_driver = driver;
  m_receiver = receiver;
  m_shared = shared;
  return Run();
}

void CClientRouterHandler::SendThread::OnBegin() { m_waitTime = kInfiniteMs; }

void CClientRouterHandler::SendThread::OnExit() { m_waitTime = 0; }

// Each pass takes a batch of frames, answers DHCP and ARP broadcasts onto the card, routes
// unicasts, flushes the send queue and picks the next wait; returning false ends the thread.
bool CClientRouterHandler::SendThread::ThreadLoop() {
  m_frames.clear();
  const int got = m_receiver ? m_receiver->Pop(m_frames, m_waitTime) : -1;
  if (got < 0) {
    flogger::s_logger.write_log(LOG_LEVEL_DEBUG,
                                "[VPN] CClientRouterHandler::SendThread::ThreadLoop return false at line %d", 735);
    return false;
  }
  // A time-out, a short frame or a unicast frame looks at the send queue; a
  // pass of broadcasts only leaves it and the wait time alone.
  bool look = got != 0;
  for (CRefObj<IBuffer>& frame : m_frames) {
    if (!frame) {
      look = true;
    } else if (frame->GetSize() < vpn_wire::kEthHeaderSize) {
      flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[VPN] receive invalid ethernet packet from driver");
      look = true;
    } else if (IsGroupFrame(reinterpret_cast<const uint8_t*>(frame->GetPointer()))) {
      IBuffer* answer = nullptr;
      // DHCP is tried first and ARP only when DHCP gives no answer. Attach takes over the answer's
      // reference, which is released once the answer is written to the card. A broadcast with no
      // answer goes nowhere else.
      if ((m_dhcp.Input(frame) && m_dhcp.Output(&answer)) || (m_arp.Input(frame) && m_arp.Output(&answer))) {
        CRefObj<IBuffer> held;
        held.Attach(answer);
        m_handler->RenderToCard(held.get());
      }
    } else {
      if (Handle(frame.get())) m_queued = true;
      look = true;
    }
  }
  m_frames.clear();  // the card's buffers go back before the wait
  bool sent = false;
  if (look) {
    // The frames of this pass leave together: several messages per write.
    m_queued = false;
    sent = m_handler->SendQueuedFrames();
  }
  // The client's hook, when set, runs after every pass, including passes of broadcasts only.
  if (CBaseVpnClient* client = m_handler->m_client) {
    if (client->send_pass_hook) client->send_pass_hook(m_handler);
  }
  // After a send the next wait is 0 ms. If nothing arrives, that time-out starts a pass that finds
  // the queue empty, so sent is false and the wait returns to the QoS value, which has no limit.
  if (look) m_waitTime = sent ? 0 : m_handler->m_qos.WaitTime();
  return true;
}

// False when the frame left over a link, or when its destination is no member and it is dropped;
// true only when it joined the send queue.
bool CClientRouterHandler::SendThread::Handle(IBuffer* frame) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(frame->GetPointer());
  unsigned int member = 0;
  if (!m_handler->m_members->GetIDByMac(_MACADDR(bytes), member)) return false;
  CBaseP2PAcceptor* acceptor = m_handler->Acceptor();
  SOCK_INDEX link;
  if (acceptor && m_handler->m_p2pMgr->GetMemberHandler(member, link)) {
    // Frames queued for the router earlier in this pass leave first.
    if (m_queued) {
      m_handler->SendQueuedFrames();
      m_queued = false;
    }
    acceptor->P2pSendRequest(link, vpn_router::kMsgFrame, bytes, frame->GetSize(), false);
    return false;
  }
  // With no link, only the side with the lower client id asks for one, and the other side drives
  // the acceptor's punches. Either way the frame still goes through the router, and the push waits
  // without limit for room.
  if (m_handler->GetMemberID() < member) {
    m_handler->SendP2PRequest(member);
  } else if (acceptor) {
    acceptor->DrivePunches();
  }
  return m_handler->m_qos.Push(CRefObj<IBuffer>(frame), false);
}
