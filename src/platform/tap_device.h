// VirtualNetCard: one opened Ethernet tap card (interface "tap0" to "tap15")
// and its configuration: hardware address, IPv4 address and mask, MTU, up and
// down. The contract is portable; tap_device_linux.cpp implements it on the
// kernel's tun/tap driver, configured through interface ioctls (never through
// a shell command).
// Diagnostics go to the standard output and error streams, not to the log.
// Threading: Read and Readable are used by one reader thread; Write may be
// called from several threads at once (each call is one whole frame); the
// configuration calls and Release by the card's owner while no other thread
// uses the card.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

class VirtualNetCard {
 public:
  // The card numbers tried, in order: "tap0" to "tap15".
  static constexpr int kMaxCards = 16;

  // Opens the first free card of tap0 to tap15 (a card that exists already,
  // held by another program or left persistent, counts as busy and is never
  // taken over), in two passes. IPv6 is switched off on the new interface
  // before it first comes up, so the kernel's own IPv6 frames never reach the
  // reader. Answers the card, or null when none could be opened. `name` does
  // not choose the card.
  static VirtualNetCard* Create(const char* name);
  // Closes the device and frees the card (which must not be null); the
  // interface disappears with it. Answers true.
  static bool Release(VirtualNetCard* card);

  // Each brings the interface down, sets one thing and brings it up again;
  // each answers whether the setting itself was accepted.
  bool SetMac(const unsigned char mac[6]);
  // ip and mask in network byte order. An address of 0 removes nothing and
  // sets no mask (the kernel refuses a mask on an interface without address).
  bool SetIP(uint32_t ip, uint32_t mask);
  bool SetMtu(unsigned mtu);
  // Writes set | (flags & ~clear) to the interface flags; true when both
  // reading and writing them succeeded.
  bool SetFlag(unsigned set, unsigned clear);

  // Waits up to `ms` milliseconds until the card is readable or `wake_fd`
  // (when not -1) becomes readable. Answers 1 when the card is readable, 0 on
  // time-out or wake-up, -1 on error (errno set).
  int Readable(int ms, int wake_fd = -1);
  // One read or write of a whole frame; the result of read(2) / write(2).
  // Neither waits: a read of an empty card answers -1 with errno EAGAIN.
  // A failed write is reported on stderr when its error differs from the
  // last one reported (a success forgets it): a card that refuses every
  // frame says so once, not once a frame.
  int Read(void* buffer, int size);
  int Write(const void* data, int length);
  // Closes the device (the interface goes away); later reads and writes fail.
  void Close();

  const std::string& name() const { return m_name; }
  int fd() const { return m_fd; }

 private:
  VirtualNetCard(std::string name, int fd) : m_name(std::move(name)), m_fd(fd) {}
  ~VirtualNetCard();
  VirtualNetCard(const VirtualNetCard&) = delete;
  VirtualNetCard& operator=(const VirtualNetCard&) = delete;

  // One pass over tap0 to tap15.
  static VirtualNetCard* OpenFirstFree();
  bool Down();
  bool Up();

  std::string m_name;
  int m_fd;
  std::atomic<int> m_lastWriteError{0};  // writers on several threads
};
