// The card driver on a real tap card, in a network namespace of the test's
// own: configuration and its failures, frames read and written, and Stop
// against a blocked reader and under load.
#include "vpn/card/ethernet_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/file_log.h"
#include "core/buffer/mem_alloctor.h"
#include "support/group_answerers.h"
#include "support/log_capture.h"
#include "support/logon_server_peer.h"
#include "support/net_namespace.h"
#include "support/tap_interfaces.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using quorv::test::AnsweringDriver;
using quorv::test::FromHex;
using quorv::test::interface_info;
using quorv::test::LogCapture;
using quorv::test::MemberMac;
using quorv::test::run_in_net_namespace;
using quorv::test::shell;
using quorv::test::wait_until;

// The host's identity in the tests: client id 5, 172.0.0.6/8.
const _MACADDR kHostMac = MemberMac(5);

CEthernetDriver::SimulateDHCP host_addresses() {
  CEthernetDriver::SimulateDHCP a;
  a.ip = inet_addr("172.0.0.6");
  a.dhcp = inet_addr("172.0.0.1");
  a.mask = inet_addr("255.0.0.0");
  return a;
}

// Sends one UDP datagram from this namespace's stack; false when it could not.
bool send_datagram(const char* to, int port, const std::string& payload, bool broadcast = false) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  if (broadcast) ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = inet_addr(to);
  bool ok = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
            static_cast<ssize_t>(payload.size());
  ::close(fd);
  return ok;
}

class EthernetDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::can_use_tap_cards()) GTEST_SKIP() << "needs root, network namespaces and /dev/net/tun";
  }
};

TEST_F(EthernetDriver, RunConfiguresTheCardOnce) {
  EXPECT_EQ(run_in_net_namespace([] {
              LogCapture log;
              CRefObj<AnsweringDriver> driver(new AnsweringDriver(5, {}));
              auto addresses = host_addresses();
              ASSERT_TRUE(driver->Run(kHostMac, &addresses, "velkboxvpn"));
              auto info = interface_info("tap0");
              EXPECT_EQ(info.mac, "02:00:05:00:00:00");
              EXPECT_EQ(info.mtu, 1200);
              EXPECT_TRUE(info.up);
              EXPECT_EQ(info.inet, (std::vector<std::pair<std::string, int>>{{"172.0.0.6", 8}}));
              EXPECT_TRUE(info.inet6.empty());

              EXPECT_FALSE(driver->Run(kHostMac, &addresses, "velkboxvpn"));
              EXPECT_EQ(log.Count("virtual net card aleady create", LOG_LEVEL_ERROR), 1);
              EXPECT_TRUE(interface_info("tap0").exists) << "the card in use is kept";
              EXPECT_FALSE(interface_info("tap1").exists);

              // Without addresses a card gets none (as a group's own card).
              CRefObj<AnsweringDriver> plain(new AnsweringDriver(5, {}));
              ASSERT_TRUE(plain->Run(kHostMac, nullptr, "velkboxvpn"));
              info = interface_info("tap1");
              EXPECT_TRUE(info.up);
              EXPECT_TRUE(info.inet.empty());

              driver->Stop();
              plain->Stop();
              EXPECT_TRUE(quorv::test::tap_interfaces().empty());
              EXPECT_FALSE(driver->RenderFrame(cpy2buf("0123456789abcdef", 16))) << "no card after Stop";
              // A stopped driver can run again.
              ASSERT_TRUE(driver->Run(kHostMac, nullptr, "velkboxvpn"));
              EXPECT_EQ(interface_info("tap0").inet.size(), 1u) << "the addresses of the earlier Run stay";
            }),
            0);
}

TEST_F(EthernetDriver, RunFailsCleanly) {
  EXPECT_EQ(run_in_net_namespace([] {
              LogCapture log;
              for (int n = 0; n < 16; ++n)
                ASSERT_TRUE(shell("ip tuntap add dev tap" + std::to_string(n) + " mode tap"));
              CRefObj<AnsweringDriver> driver(new AnsweringDriver(5, {}));
              EXPECT_FALSE(driver->Run(kHostMac, nullptr, "velkboxvpn"));
              EXPECT_EQ(log.Count("create virtual net card failed", LOG_LEVEL_ERROR), 1);
              ASSERT_TRUE(shell("ip tuntap del dev tap4 mode tap"));

              // A MAC the kernel refuses (multicast): the card is released.
              unsigned char multicast[6] = {0x01, 0, 0x5e, 0, 0, 1};
              EXPECT_FALSE(driver->Run(_MACADDR(multicast), nullptr, "velkboxvpn"));
              EXPECT_EQ(log.Count("set virtual net card mac address failed", LOG_LEVEL_ERROR), 1);
              EXPECT_FALSE(interface_info("tap4").exists);

              // A mask that is no mask.
              CEthernetDriver::SimulateDHCP bad = host_addresses();
              bad.mask = inet_addr("255.0.255.0");
              EXPECT_FALSE(driver->Run(kHostMac, &bad, "velkboxvpn"));
              EXPECT_EQ(log.Count("set virtual net card ip address failed", LOG_LEVEL_ERROR), 1);
              EXPECT_FALSE(interface_info("tap4").exists);

              // After failures the driver still starts.
              auto good = host_addresses();
              EXPECT_TRUE(driver->Run(kHostMac, &good, "velkboxvpn"));
              EXPECT_EQ(interface_info("tap4").inet.size(), 1u);
            }),
            0);
}

TEST_F(EthernetDriver, FramesBothWays) {
  EXPECT_EQ(
      run_in_net_namespace([] {
        CRefObj<AnsweringDriver> driver(new AnsweringDriver(5, {}));
        driver->KeepFrames();
        auto addresses = host_addresses();
        ASSERT_TRUE(driver->Run(kHostMac, &addresses, "velkboxvpn"));

        // Host -> card: a datagram to a member with a static neighbour entry
        // reaches OnNewFrame whole.
        ASSERT_TRUE(shell("ip neigh add 172.0.0.8 lladdr 02:00:07:00:00:00 dev tap0"));
        std::string payload(1100, 'p');
        payload.replace(0, 6, "marker");
        ASSERT_TRUE(send_datagram("172.0.0.8", 4000, payload));
        std::string frame;
        ASSERT_TRUE(wait_until([&] {
          for (const auto& f : driver->Kept()) {
            if (f.find("marker") != std::string::npos) frame = f;
          }
          return !frame.empty();
        }));
        ASSERT_EQ(frame.size(), 14u + 20 + 8 + payload.size());
        EXPECT_EQ(frame.substr(0, 6), FromHex("020007000000"));
        EXPECT_EQ(frame.substr(6, 6), FromHex("020005000000"));
        EXPECT_EQ(frame.substr(42), payload);

        // Card -> host: the stack asks for member 9 by ARP; an ARP reply
        // written by RenderFrame from another thread fills its neighbour entry.
        send_datagram("172.0.0.10", 4000, "to member 9");
        std::string request;
        ASSERT_TRUE(wait_until([&] {
          for (const auto& f : driver->Kept()) {
            if (f.size() >= 42 && f.compare(12, 2, "\x08\x06", 2) == 0 && f.compare(38, 4, FromHex("ac00000a")) == 0)
              request = f;
          }
          return !request.empty();
        }));
        std::string reply = request.substr(6, 6) + FromHex("020009000000") +
                            FromHex(
                                "0806000108000604"
                                "0002") +
                            FromHex("020009000000") + FromHex("ac00000a") + request.substr(22, 10);
        ASSERT_TRUE(driver->RenderFrame(cpy2buf(reply.data(), reply.size())));
        EXPECT_TRUE(wait_until([] { return quorv::test::neighbour_mac("tap0", "172.0.0.10") == "02:00:09:00:00:00"; }));
      }),
      0);
}

TEST_F(EthernetDriver, NoIpv6FrameIsRead) {
  EXPECT_EQ(run_in_net_namespace([] {
              CRefObj<AnsweringDriver> driver(new AnsweringDriver(5, {}));
              driver->KeepFrames();
              auto addresses = host_addresses();
              ASSERT_TRUE(driver->Run(kHostMac, &addresses, "velkboxvpn"));
              // IPv6 was switched off before the card first came up; with the MTU of
              // 1200 the kernel then drops IPv6 from the card altogether.
              EXPECT_TRUE(interface_info("tap0").inet6.empty());
              // The kernel's router solicitation and MLD reports would come within
              // about a second of the card coming up; broadcasts mark the time.
              for (int i = 0; i < 3; ++i) {
                ASSERT_TRUE(send_datagram("172.255.255.255", 4000, "mark", true));
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
              }
              ASSERT_TRUE(wait_until([&] { return driver->Kept().size() >= 3; }));
              for (const auto& f : driver->Kept()) {
                ASSERT_GE(f.size(), 14u);
                EXPECT_NE(f.substr(12, 2), FromHex("86dd")) << "an IPv6 frame was read";
              }
            }),
            0);
}

TEST_F(EthernetDriver, StopWakesABlockedReader) {
  EXPECT_EQ(run_in_net_namespace([] {
              CRefObj<AnsweringDriver> driver(new AnsweringDriver(5, {}));
              // With a wait period of ten minutes only a wake-up ends the reader's
              // wait; the test's time limit is far shorter.
              driver->SetWaitPeriodMs(600000);
              ASSERT_TRUE(driver->Run(kHostMac, nullptr, "velkboxvpn"));
              std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is in its wait
              EXPECT_TRUE(driver->Stop());
              EXPECT_FALSE(driver->IsRunning());
              EXPECT_TRUE(quorv::test::tap_interfaces().empty());
            }),
            0);
}

// Frames a peer sends that are shorter than an Ethernet header never reach
// the card, which would refuse each with a line on stderr; a frame of just a
// header and a whole frame still do.
TEST_F(EthernetDriver, FramesShorterThanTheirHeaderAreDroppedQuietly) {
  EXPECT_EQ(run_in_net_namespace([] {
              CRefObj<AnsweringDriver> driver(new AnsweringDriver(5, {}));
              auto addresses = host_addresses();
              ASSERT_TRUE(driver->Run(kHostMac, &addresses, "velkboxvpn"));
              // Frames written to the card are what its interface receives.
              auto received = [] {
                const std::string dev = quorv::test::read_file("/proc/net/dev");
                const size_t at = dev.find("tap0:");
                if (at == std::string::npos) return -1L;
                long bytes = -1, packets = -1;
                std::sscanf(dev.c_str() + at + 5, "%ld %ld", &bytes, &packets);
                return packets;
              };
              const long before = received();
              ASSERT_GE(before, 0);
              quorv::test::TempDir dir;
              const std::string err = dir.file("stderr");
              std::fflush(stderr);
              const int saved = ::dup(2);
              const int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
              ::dup2(file, 2);
              for (size_t size : {0, 1, 13}) {
                for (int i = 0; i < 100; ++i) EXPECT_TRUE(driver->RenderFrame(cpy2buf(std::string(size, 'x').data(), size)));
              }
              std::fflush(stderr);
              ::dup2(saved, 2);
              ::close(file);
              ::close(saved);
              EXPECT_EQ(quorv::test::read_file(err), "");
              EXPECT_EQ(received(), before);
              const std::string header_only = FromHex("ffffffffffff0200050000000806");
              ASSERT_EQ(header_only.size(), 14u);
              ASSERT_TRUE(driver->RenderFrame(cpy2buf(header_only.data(), header_only.size())));
              EXPECT_TRUE(wait_until([&] { return received() == before + 1; })) << "the 14-byte frame was not written";
              const std::string whole = FromHex("ffffffffffff02000500000008060001080006040001020005000000ac000006"
                                                "000000000000ac000008");
              ASSERT_TRUE(driver->RenderFrame(cpy2buf(whole.data(), whole.size())));
              EXPECT_TRUE(wait_until([&] { return received() == before + 2; }));
              EXPECT_TRUE(driver->Stop());
            }),
            0);
}

TEST_F(EthernetDriver, RunStopRoundsUnderLoad) {
  EXPECT_EQ(run_in_net_namespace([] {
              CRefObj<AnsweringDriver> driver(new AnsweringDriver(5, {7}));
              std::atomic<bool> done{false};
              // Two writers and a sender flooding the card's network, through
              // every Run and Stop.
              std::string arp = FromHex(
                  "ffffffffffff02000700000008060001080006040001020007000000ac000008"
                  "000000000000ac000006");
              ASSERT_EQ(arp.size(), 42u);
              auto writer = [&] {
                while (!done) driver->RenderFrame(cpy2buf(arp.data(), arp.size()));
              };
              auto sender = [&] {
                while (!done) send_datagram("172.255.255.255", 4000, std::string(1000, 'f'), true);
              };
              std::thread w1(writer), w2(writer), s(sender);
              auto addresses = host_addresses();
              for (int round = 0; round < 200; ++round) {
                ASSERT_TRUE(driver->Run(kHostMac, &addresses, "velkboxvpn")) << "round " << round;
                if (round % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_TRUE(driver->Stop());
              }
              EXPECT_GT(driver->frames.load(), 0);
              done = true;
              w1.join();
              w2.join();
              s.join();
              EXPECT_FALSE(driver->RenderFrame(cpy2buf(arp.data(), arp.size())));
              EXPECT_TRUE(quorv::test::tap_interfaces().empty());
            }),
            0);
}

}  // namespace
