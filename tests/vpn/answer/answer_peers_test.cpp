// The answerers on a real card against real clients, in a network namespace
// of the test's own: BusyBox udhcpc and ISC dhclient take their lease from the
// DHCP answerer, arping resolves members through the ARP answerer, and tshark
// captures the card to check every answer's size and checksums.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer/mem_alloctor.h"
#include "support/child_process.h"
#include "support/group_answerers.h"
#include "support/net_namespace.h"
#include "support/tap_interfaces.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using quorv::test::AnsweringDriver;
using quorv::test::ChildProcess;
using quorv::test::have_program;
using quorv::test::MemberMac;
using quorv::test::read_file;
using quorv::test::run_in_net_namespace;
using quorv::test::run_program;
using quorv::test::shell;
using quorv::test::TempDir;
using quorv::test::wait_until;
using quorv::test::write_file;

// A client script that only records what the client was given.
std::string recording_script(const TempDir& dir, const std::string& name, const std::string& line) {
  std::string path = dir.file(name);
  write_file(path, "#!/bin/sh\n" + line + " >> " + dir.file(name + ".out") + "\nexit 0\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST(AnswerPeers, DhcpClientsAndArpingGetTheirAnswers) {
  if (!quorv::test::can_use_tap_cards()) GTEST_SKIP() << "needs root, network namespaces and /dev/net/tun";
  for (const char* program : {"busybox", "dhclient", "arping", "tshark"}) {
    if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
  }
  EXPECT_EQ(
      run_in_net_namespace([] {
        TempDir dir;
        // The host is client 5; members 7 and 9 are in the group.
        CRefObj<AnsweringDriver> driver(new AnsweringDriver(5, {7, 9}));
        ASSERT_TRUE(driver->Run(MemberMac(5), nullptr, "velkboxvpn"));
        ASSERT_TRUE(quorv::test::interface_info("tap0").up);

        std::string capture = dir.file("tap0.pcap");
        // -P prints a line for each packet saved.
        ChildProcess tshark({"sh", "-c", "exec tshark -l -P -i tap0 -w " + capture + " 2>&1"});
        ASSERT_FALSE(tshark.wait_for("Capturing on").empty()) << "tshark did not start";
        // Clients start only once the capture is seen to save a frame: a
        // probe of the local experimental EtherType, written until one shows.
        std::string probe = std::string(6, '\xff') + std::string("\x02\0\0\0\0\x63\x88\xb5", 8) + std::string(46, 'p');
        bool capturing = false;
        for (int i = 0; i < 100 && !capturing; ++i) {
          driver->RenderFrame(cpy2buf(probe.data(), probe.size()));
          capturing = !tshark.read_line(300).empty();
        }
        ASSERT_TRUE(capturing) << "tshark saves nothing";

        std::string udhcpc = recording_script(
            dir, "udhcpc.sh", "[ \"$1\" = bound ] && echo \"ip=$ip subnet=$subnet serverid=$serverid lease=$lease\"");
        std::string out = run_program({"busybox", "udhcpc", "-i", "tap0", "-f", "-q", "-n", "-s", udhcpc}, 60000);
        EXPECT_EQ(out.find("<exit"), std::string::npos) << out;
        EXPECT_EQ(read_file(udhcpc + ".out"), "ip=172.0.0.6 subnet=255.0.0.0 serverid=172.0.0.1 lease=31536000\n");

        std::string dhclient =
            recording_script(dir, "dhclient.sh",
                             "[ \"$reason\" = BOUND ] && echo \"ip=$new_ip_address subnet=$new_subnet_mask "
                             "serverid=$new_dhcp_server_identifier lease=$new_dhcp_lease_time\"");
        {
          ChildProcess client({"dhclient", "-1", "-d", "-sf", dhclient, "-lf", dir.file("leases"), "-pf",
                               dir.file("dhclient.pid"), "tap0"});
          EXPECT_TRUE(wait_until([&] { return !read_file(dhclient + ".out").empty(); }, 30000))
              << "dhclient got no lease";
          client.stop();
        }
        EXPECT_EQ(read_file(dhclient + ".out"), "ip=172.0.0.6 subnet=255.0.0.0 serverid=172.0.0.1 lease=31536000\n");

        // What a client's script would do with the lease.
        ASSERT_TRUE(shell("ip addr add 172.0.0.6/8 dev tap0"));
        out = run_program({"arping", "-c", "2", "-i", "tap0", "172.0.0.8"}, 30000);
        EXPECT_NE(out.find("02:00:07:00:00:00"), std::string::npos) << out;
        EXPECT_EQ(out.find("<exit"), std::string::npos) << out;
        out = run_program({"arping", "-c", "1", "-w", "1", "-i", "tap0", "172.0.0.9"}, 30000);
        EXPECT_NE(out.find("<exit"), std::string::npos) << "member 8 is not in the group: " << out;

        tshark.stop();
        // Every answer the card carried, with the checksums verified.
        std::vector<std::string> common = {
            "tshark", "-r", capture, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE", "-T", "fields"};
        std::vector<std::string> dhcp = common;
        for (const char* a : {"-Y", "eth.src == 00:00:00:00:00:01", "-e", "frame.len", "-e", "ip.checksum.status", "-e",
                              "udp.checksum.status", "-e", "dhcp.option.dhcp", "-e", "dhcp.ip.your"}) {
          dhcp.push_back(a);
        }
        auto answers = lines_of(run_program(dhcp, 30000));
        // udhcpc and dhclient: an offer (2) and an ack (5) each.
        EXPECT_EQ(answers, (std::vector<std::string>{"342\t1\t1\t2\t172.0.0.6", "342\t1\t1\t5\t172.0.0.6",
                                                     "342\t1\t1\t2\t172.0.0.6", "342\t1\t1\t5\t172.0.0.6"}));
        std::vector<std::string> arp = common;
        for (const char* a : {"-Y", "arp.opcode == 2", "-e", "frame.len", "-e", "arp.src.hw_mac"}) arp.push_back(a);
        answers = lines_of(run_program(arp, 30000));
        EXPECT_EQ(answers, (std::vector<std::string>{"42\t02:00:07:00:00:00", "42\t02:00:07:00:00:00"}));
      }),
      0);
}

}  // namespace
