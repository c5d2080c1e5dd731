// The card's answerers as a group configures them, for tests: the DHCP
// answerer gives the client whose MAC bytes 2-5 (little-endian) hold the
// client id the address 172.0.0.1 + id in 172.0.0.0/8 from server 172.0.0.1
// (00-00-00-00-00-01); the ARP answerer names member N's MAC for
// 172.0.0.1 + N from a fixed member table. AnsweringDriver is a card whose
// reader answers broadcasts with them and writes the answers back to the card,
// as a group's send thread does, and counts the frames it read.
// Header-only. The driver's counters may be read from any thread.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/buffer/mem_alloctor.h"
#include "vpn/answer/arp_filter.h"
#include "vpn/answer/dhcp_filter.h"
#include "vpn/base/wire_constants.h"
#include "vpn/card/ethernet_driver.h"

namespace quorv::test {

// Member N's MAC by the group's rule: 02-00 then N little-endian.
inline _MACADDR MemberMac(uint32_t id) {
  unsigned char b[6] = {2,
                        0,
                        static_cast<unsigned char>(id),
                        static_cast<unsigned char>(id >> 8),
                        static_cast<unsigned char>(id >> 16),
                        static_cast<unsigned char>(id >> 24)};
  return _MACADDR(b);
}

// 172.0.0.1 + N in network byte order.
inline uint32_t MemberAddress(uint32_t id) { return htonl(vpn_wire::kGroupServerAddress + id); }

class GroupDhcp : public CDHCPFilter {
 public:
  explicit GroupDhcp(uint32_t client_id) : m_clientId(client_id) {
    SetIPAddress(htonl(vpn_wire::kGroupServerAddress));
    SetMacAddress(_MACADDR(vpn_wire::kGroupServerMac));
  }
  bool AssignIP(const _MACADDR& mac, unsigned int& ip, unsigned int& mask) override {
    uint32_t id = mac.b[2] | mac.b[3] << 8 | mac.b[4] << 16 | static_cast<uint32_t>(mac.b[5]) << 24;
    if (id != m_clientId) return false;
    ip = MemberAddress(id);
    mask = htonl(vpn_wire::kGroupMask);
    return true;
  }

 private:
  uint32_t m_clientId;
};

class GroupArp : public CClientARPFilter {
 public:
  explicit GroupArp(std::vector<uint32_t> members) : m_members(std::move(members)) {}
  bool WhoIs(unsigned int ip, _MACADDR& mac) override {
    uint32_t id = ntohl(ip) - vpn_wire::kGroupServerAddress;
    for (uint32_t m : m_members) {
      if (m == id) {
        mac = MemberMac(id);
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<uint32_t> m_members;
};

class AnsweringDriver : public CEthernetDriver {
 public:
  AnsweringDriver(uint32_t client_id, std::vector<uint32_t> members) : m_dhcp(client_id), m_arp(std::move(members)) {}
  ~AnsweringDriver() override { Stop(); }

  bool OnNewFrame(IBuffer* frame) override {
    ++frames;
    bytes += frame->GetSize();
    {
      std::lock_guard<std::mutex> g(m_keptLock);
      if (m_keep) m_kept.emplace_back(frame->GetPointer(), frame->GetSize());
    }
    if (frame->GetSize() < vpn_wire::kEthHeaderSize || !(frame->GetPointer()[0] & 1)) return true;
    IBuffer* answer = nullptr;
    if (!(m_dhcp.Input(frame) && m_dhcp.Output(&answer)) && !(m_arp.Input(frame) && m_arp.Output(&answer))) return true;
    CRefObj<IBuffer> held;
    held.Attach(answer);
    RenderFrame(held);
    ++answers;
    return true;
  }

  // Keeps a copy of every frame read from now on.
  void KeepFrames() {
    std::lock_guard<std::mutex> g(m_keptLock);
    m_keep = true;
  }
  std::vector<std::string> Kept() {
    std::lock_guard<std::mutex> g(m_keptLock);
    return m_kept;
  }

  std::atomic<long> frames{0};
  std::atomic<long> bytes{0};
  std::atomic<long> answers{0};

 private:
  GroupDhcp m_dhcp;  // used on the reader thread only
  GroupArp m_arp;
  std::mutex m_keptLock;  // guards m_keep and m_kept
  bool m_keep = false;
  std::vector<std::string> m_kept;
};

}  // namespace quorv::test
