// The card's DHCP and ARP answerers on crafted frames: every case's answer
// (or its absence) is compared byte for byte with the answer an independent
// Python oracle builds from the RFC frame tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/buffer/mem_alloctor.h"
#include "support/group_answerers.h"
#include "support/python_oracle.h"
#include "vpn/answer/dhcp_options.h"

namespace {

using quorv::test::GroupArp;
using quorv::test::GroupDhcp;
using quorv::test::MemberMac;
using quorv::test::run_python_oracle;
using quorv::test::to_hex;

// The oracle script is found through the source directory the build defines, so the test does not
// depend on the directory it runs from.
const std::string kOracle = QUORV_SOURCE_DIR "/tests/vpn/answer/answer_oracle.py";
constexpr uint32_t kClientId = 5;

// Writes v in network byte order, high byte first: put16(f, 12, 0x0800) sets f[12] = 0x08 and
// f[13] = 0x00. at + 1 must lie inside f, since operator[] does not check.
void put16(std::string& f, size_t at, uint16_t v) {
  f[at] = static_cast<char>(v >> 8);
  f[at + 1] = static_cast<char>(v);
}

std::string ip4(const char* dotted) {
  in_addr a{};
  // The four bytes stay in network order, ready to splice into a frame; text that is no dotted
  // address leaves the zeroed address, 0.0.0.0.
  inet_pton(AF_INET, dotted, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

std::string mac_bytes(const _MACADDR& m) { return std::string(reinterpret_cast<const char*>(m.b), 6); }

// Code, length and data, with the length cut to one byte: opt(50, kOffered) gives 32 04 ac 00 00
// 06.
std::string opt(uint8_t code, const std::string& data) {
  return std::string(1, static_cast<char>(code)) + std::string(1, static_cast<char>(data.size())) + data;
}
// type_opt(1) is 35 01 01, a DHCPDISCOVER.
std::string type_opt(int type) { return opt(53, std::string(1, static_cast<char>(type))); }

// A DHCP request as a client on the card broadcasts it: IPv4 without options,
// UDP 68 -> 67, BOOTP with the client's MAC, the magic cookie and `options`.
// The IP and UDP lengths follow the frame; `edit` changes fields afterwards.
std::string dhcp_request(const std::string& options, const _MACADDR& mac = MemberMac(kClientId),
                         const std::function<void(std::string&)>& edit = nullptr) {
  // 282 bytes: 14 Ethernet, 20 IP, 8 UDP, the 236-byte fixed BOOTP part and the 4-byte cookie at
  // 278. The IP source and the ciaddr, yiaddr, siaddr and giaddr fields stay zero.
  std::string f(282, '\0');
  f.replace(0, 6, std::string(6, '\xff'));
  f.replace(6, 6, mac_bytes(mac));
  put16(f, 12, 0x0800);
  // Version 4 with a header length of 5 words, so the UDP header starts at 34.
  f[14] = 0x45;
  f[22] = 64;
  f[23] = 17;
  f.replace(30, 4, std::string(4, '\xff'));
  put16(f, 34, 68);
  put16(f, 36, 67);
  // op 1 is BOOTREQUEST, htype 1 is Ethernet, and hlen 6 matches the chaddr written at 70.
  f[42] = 1;
  f[43] = 1;
  f[44] = 6;
  f.replace(46, 4, "\x12\x34\x56\x78");
  // The broadcast flag of the flags field at 52.
  put16(f, 52, 0x8000);
  f.replace(70, 6, mac_bytes(mac));
  f.replace(278, 4, "\x63\x82\x53\x63");
  f += options;
  // The lengths count from the IP and UDP headers. A discover with options 35 01 01 ff makes a
  // 286-byte frame, an IP total length of 272 and a UDP length of 252.
  put16(f, 16, static_cast<uint16_t>(f.size() - 14));
  put16(f, 38, static_cast<uint16_t>(f.size() - 34));
  // Runs after the lengths are set, so an edit of a length field is not overwritten.
  if (edit) edit(f);
  return f;
}

// An ARP request from the host (02:00:05:00:00:00, 172.0.0.6) for `target`.
std::string arp_request(const char* target, uint16_t op = 1) {
  // 14 Ethernet bytes and a 28-byte ARP body; the target MAC at 32 stays zero.
  std::string f(42, '\0');
  f.replace(0, 6, std::string(6, '\xff'));
  f.replace(6, 6, mac_bytes(MemberMac(kClientId)));
  put16(f, 12, 0x0806);
  // Hardware type 1, protocol IPv4, and the 6- and 4-byte address lengths the ARP answerer is
  // tested against.
  put16(f, 14, 1);
  put16(f, 16, 0x0800);
  f[18] = 6;
  f[19] = 4;
  put16(f, 20, op);
  f.replace(22, 6, mac_bytes(MemberMac(kClientId)));
  f.replace(28, 4, ip4("172.0.0.6"));
  f.replace(38, 4, ip4(target));
  return f;
}

// The answer of one filter to one frame: its bytes, or "none".
template <class Filter>
std::string answer_of(Filter& filter, const std::string& frame) {
  CRefObj<IBuffer> in = cpy2buf(frame.data(), frame.size());
  // Input reports whether it built an answer, and Output whether it handed one out; the check ties
  // the two together for every case.
  bool built = filter.Input(in);
  IBuffer* out = nullptr;
  bool handed = filter.Output(&out);
  EXPECT_EQ(built, handed);
  if (!handed) return "none";
  CRefObj<IBuffer> held;
  // held takes over the reference Output handed out and releases it on return, as the later tests
  // do with Release.
  held.Attach(out);
  return to_hex(std::string(out->GetPointer(), out->GetSize()));
}

struct Case {
  const char* name;
  std::string frame;
};

// Every frame goes to one run of the oracle, which gives for each frame either an answer or
// nothing; a size mismatch means the script failed and stops the test.
void check_against_oracle(const char* op, const std::vector<Case>& cases,
                          const std::function<std::string(const std::string&)>& ours,
                          const std::vector<bool>& expect_answer) {
  std::vector<std::string> frames;
  for (const auto& c : cases) frames.push_back(c.frame);
  auto expected = run_python_oracle(kOracle, op, frames);
  ASSERT_EQ(expected.size(), cases.size()) << "the oracle failed";
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string want = expected[i] ? to_hex(*expected[i]) : "none";
    EXPECT_EQ(ours(cases[i].frame), want) << cases[i].name;
    // The hand-written table is checked against the oracle too, so an oracle and an answerer that
    // share a mistake still fail.
    EXPECT_EQ(want != "none", static_cast<bool>(expect_answer[i])) << "oracle and table disagree: " << cases[i].name;
  }
}

const std::string kOwnServer = ip4("172.0.0.1");
const std::string kOffered = ip4("172.0.0.6");

TEST(DhcpAnswerer, CraftedRequestsMatchTheOracle) {
  const std::string discover = type_opt(1) + "\xff";
  const std::string request = type_opt(3);
  const _MACADDR stranger = MemberMac(6);
  // Option 52 value 1 says the file field holds options, and value 2 the sname field. The 7-byte
  // replacements below, opt(54, …) plus an end mark, put a server id there.
  std::string overload_file = request + opt(52, "\x01") + opt(50, kOffered) + "\xff";
  std::string overload_sname = request + opt(52, "\x02") + opt(50, kOffered) + "\xff";
  struct Row {
    Case c;
    bool answered;
  };
  // The second member of each row is whether an answer is expected. dhcp_request("") is already
  // 282 bytes, so that frame ends at the cookie; 0x2000 at 20 is the more-fragments flag with
  // offset 0, while 0x0001 is an offset; f[75] is the last chaddr byte.
  std::vector<Row> rows = {
      {{"discover", dhcp_request(discover)}, true},
      {{"discover with padding and options after the end mark",
        dhcp_request(std::string("\0\0", 2) + type_opt(1) + "\xff" + opt(50, "abcd"))},
       true},
      {{"discover from a MAC that gets no address", dhcp_request(discover, stranger)}, false},
      {{"frame one byte short of an options byte", dhcp_request("").substr(0, 282)}, false},
      {{"type option cut after its length", dhcp_request(std::string("\x35\x01", 2))}, false},
      {{"type option of length 2", dhcp_request(opt(53, std::string("\x01\x01", 2)) + "\xff")}, false},
      {{"IP total length disagrees with the frame",
        dhcp_request(discover, MemberMac(kClientId),
                     [](std::string& f) { put16(f, 16, static_cast<uint16_t>(f.size() - 13)); })},
       false},
      {{"fragment", dhcp_request(discover, MemberMac(kClientId), [](std::string& f) { put16(f, 20, 0x0001); })}, false},
      {{"more-fragments flag only",
        dhcp_request(discover, MemberMac(kClientId), [](std::string& f) { put16(f, 20, 0x2000); })},
       true},
      {{"IP options", dhcp_request(discover, MemberMac(kClientId), [](std::string& f) { f[14] = 0x46; })}, false},
      {{"TCP", dhcp_request(discover, MemberMac(kClientId), [](std::string& f) { f[23] = 6; })}, false},
      {{"unicast destination",
        dhcp_request(discover, MemberMac(kClientId), [](std::string& f) { f.replace(0, 6, "\0\0\0\0\0\x01", 6); })},
       false},
      {{"source port 67", dhcp_request(discover, MemberMac(kClientId), [](std::string& f) { put16(f, 34, 67); })},
       false},
      {{"destination port 68", dhcp_request(discover, MemberMac(kClientId), [](std::string& f) { put16(f, 36, 68); })},
       false},
      {{"hlen 16", dhcp_request(discover, MemberMac(kClientId), [](std::string& f) { f[44] = 16; })}, false},
      {{"BOOTREPLY", dhcp_request(discover, MemberMac(kClientId), [](std::string& f) { f[42] = 2; })}, false},
      {{"chaddr differs from the Ethernet source",
        dhcp_request(discover, MemberMac(kClientId), [](std::string& f) { f[75] = 9; })},
       false},
      {{"request naming this server and the offered address",
        dhcp_request(request + opt(54, kOwnServer) + opt(50, kOffered) + "\xff")},
       true},
      {{"request naming another server",
        dhcp_request(request + opt(54, ip4("172.0.0.2")) + opt(50, kOffered) + "\xff")},
       false},
      {{"request naming this server, wrong address",
        dhcp_request(request + opt(54, kOwnServer) + opt(50, ip4("172.0.0.7")) + "\xff")},
       false},
      {{"request naming this server without an address", dhcp_request(request + opt(54, kOwnServer) + "\xff")}, false},
      {{"request naming this server from a MAC without address",
        dhcp_request(request + opt(54, kOwnServer) + opt(50, kOffered) + "\xff", stranger)},
       false},
      {{"request without server, right address", dhcp_request(request + opt(50, kOffered) + "\xff")}, true},
      {{"request without server, wrong address", dhcp_request(request + opt(50, ip4("10.1.1.1")) + "\xff")}, true},
      {{"request from a MAC without address", dhcp_request(request + opt(50, kOffered) + "\xff", stranger)}, true},
      {{"renewal by ciaddr",
        dhcp_request(request + "\xff", MemberMac(kClientId), [&](std::string& f) { f.replace(54, 4, kOffered); })},
       true},
      {{"renewal by a foreign ciaddr", dhcp_request(request + "\xff", MemberMac(kClientId),
                                                    [](std::string& f) { f.replace(54, 4, ip4("172.0.0.9")); })},
       true},
      {{"request with ciaddr 0 and no options", dhcp_request(request + "\xff")}, true},
      {{"requested address option of 2 bytes",
        dhcp_request(request + opt(50, "\xac\x00") + "\xff", MemberMac(kClientId),
                     [&](std::string& f) { f.replace(54, 4, kOffered); })},
       true},
      {{"requested address running past the frame",
        dhcp_request(request + std::string("\x32\x04\xac\x00", 4), MemberMac(kClientId),
                     [&](std::string& f) { f.replace(54, 4, kOffered); })},
       true},
      {{"server id running past the frame", dhcp_request(request + opt(50, kOffered) + std::string("\x36\x04\xac", 3))},
       true},
      {{"server id in the overloaded file field",
        dhcp_request(overload_file, MemberMac(kClientId),
                     [&](std::string& f) { f.replace(150, 7, opt(54, kOwnServer) + "\xff"); })},
       true},
      {{"foreign server id in the overloaded sname field",
        dhcp_request(overload_sname, MemberMac(kClientId),
                     [](std::string& f) { f.replace(86, 7, opt(54, ip4("172.0.0.2")) + "\xff"); })},
       false},
      {{"server id in sname without overload",
        dhcp_request(request + opt(50, ip4("10.1.1.1")) + "\xff", MemberMac(kClientId),
                     [](std::string& f) { f.replace(86, 7, opt(54, ip4("172.0.0.2")) + "\xff"); })},
       true},
      {{"decline", dhcp_request(type_opt(4) + opt(54, kOwnServer) + opt(50, kOffered) + "\xff")}, false},
      {{"release", dhcp_request(type_opt(7) + opt(54, kOwnServer) + "\xff")}, false},
      {{"inform", dhcp_request(type_opt(8) + "\xff")}, false},
      {{"no type", dhcp_request(opt(50, kOffered) + "\xff")}, false},
      {{"ARP frame", arp_request("172.0.0.8")}, false},
  };
  // Split into the parallel vectors check_against_oracle takes.
  std::vector<Case> cases;
  std::vector<bool> answered;
  for (auto& r : rows) {
    cases.push_back(r.c);
    answered.push_back(r.answered);
  }
  GroupDhcp dhcp(kClientId);
  check_against_oracle(
      "dhcp", cases, [&](const std::string& f) { return answer_of(dhcp, f); }, answered);

  // With a DNS server the answers carry option 6; a NAK does not.
  GroupDhcp with_dns(kClientId);
  with_dns.SetDNS("172.0.0.53");
  // Rows 0, 17 and 23: a discover, a request naming this server and the offered address, and a
  // request without server for a wrong address; the oracle's dhcp_dns operation builds their
  // answers.
  std::vector<Case> dns_cases = {rows[0].c, rows[17].c, rows[23].c};
  check_against_oracle("dhcp_dns", dns_cases, [&](const std::string& f) { return answer_of(with_dns, f); },
                       {true, true, true});
}

TEST(DhcpAnswerer, OfferForTheGroupAddressPlan) {
  // Client id 5 is offered 172.0.0.6/8 by 172.0.0.1 (00-00-00-00-00-01), for a
  // year, to everyone (ciaddr 0).
  GroupDhcp dhcp(kClientId);
  std::string answer = answer_of(dhcp, dhcp_request(type_opt(1) + "\xff"));
  // Hex doubles the length: 342 bytes, a 300-byte BOOTP message after the 42 header bytes,
  // although the options end at 304.
  ASSERT_EQ(answer.size(), 342u * 2);
  // Broadcast destination and the server's source 00:00:00:00:00:01, the first 12 bytes.
  EXPECT_EQ(answer.substr(0, 24), "ffffffffffff000000000001");
  EXPECT_EQ(answer.substr(30 * 2, 8), "ffffffff");        // IP destination
  EXPECT_EQ(answer.substr(58 * 2, 8), to_hex(kOffered));  // yiaddr
  EXPECT_EQ(answer.substr(282 * 2, 30),
            "350102"
            "3604ac000001"
            "330401e13380");
  EXPECT_EQ(answer.substr(297 * 2, 14), "0104ff000000ff");
}

TEST(DhcpAnswerer, AnswerIsHandedOutOnce) {
  GroupDhcp dhcp(kClientId);
  // 283 + 3 is the whole 286-byte frame, 282 bytes and four option bytes; the temporary string
  // lives until cpy2buf has copied it.
  CRefObj<IBuffer> in = cpy2buf(dhcp_request(type_opt(1) + "\xff").data(), 283 + 3);
  ASSERT_TRUE(dhcp.Input(in));
  EXPECT_FALSE(dhcp.Output(nullptr));  // no out argument: the answer stays
  IBuffer* out = nullptr;
  ASSERT_TRUE(dhcp.Output(&out));
  EXPECT_EQ(out->GetSize(), 342u);
  out->Release();
  // The answer went out with the Output before, so nothing is pending.
  EXPECT_FALSE(dhcp.Output(&out));
  // A frame that is no request drops a pending answer.
  ASSERT_TRUE(dhcp.Input(in));
  CRefObj<IBuffer> other = cpy2buf("x", 1);
  // A one-byte frame is no request: Input answers false and, as the next line checks, the answer
  // built from in is dropped too.
  EXPECT_FALSE(dhcp.Input(other));
  EXPECT_FALSE(dhcp.Output(&out));
}

TEST(ArpAnswerer, CraftedRequestsMatchTheOracle) {
  // 60 bytes, the Ethernet minimum without a frame check sequence.
  std::string padded = arp_request("172.0.0.8") + std::string(18, '\0');
  std::string short_frame = arp_request("172.0.0.8").substr(0, 41);
  std::string wrong_type = arp_request("172.0.0.8");
  // Byte 13 set to zero turns the EtherType 0x0806 into 0x0800.
  wrong_type[13] = 0x00;
  std::string ethernet_2 = arp_request("172.0.0.8");
  put16(ethernet_2, 14, 6);
  std::string hlen = arp_request("172.0.0.8");
  hlen[18] = 8;
  std::string ipv6 = arp_request("172.0.0.8");
  put16(ipv6, 16, 0x86dd);
  std::vector<Case> cases = {
      {"request for member 7", arp_request("172.0.0.8")},
      {"request for member 9", arp_request("172.0.0.10")},
      {"request padded to the Ethernet minimum", padded},
      {"58-byte request", arp_request("172.0.0.8") + std::string(16, '\0')},
      {"41 bytes", short_frame},
      {"reply", arp_request("172.0.0.8", 2)},
      {"request for a member not in the list", arp_request("172.0.0.9")},
      {"request for the server", arp_request("172.0.0.1")},
      {"EtherType IPv4", wrong_type},
      {"hardware type 6", ethernet_2},
      {"hardware length 8", hlen},
      {"protocol IPv6", ipv6},
  };
  GroupArp arp({7, 9});
  // One flag per case, in the order above.
  check_against_oracle("arp", cases, [&](const std::string& f) { return answer_of(arp, f); },
                       {true, true, true, true, false, false, false, false, false, false, false, false});
}

TEST(ArpAnswerer, AnswerIsHandedOutOnceAndIs42Bytes) {
  GroupArp arp({7});
  std::string padded = arp_request("172.0.0.8") + std::string(18, '\0');
  CRefObj<IBuffer> in = cpy2buf(padded.data(), padded.size());
  ASSERT_TRUE(arp.Input(in));
  IBuffer* out = nullptr;
  ASSERT_TRUE(arp.Output(&out));
  // The reply is 42 bytes although the request was padded to 60.
  EXPECT_EQ(out->GetSize(), 42u);
  // The Ethernet source of the reply is member 7's MAC.
  EXPECT_EQ(to_hex(std::string(out->GetPointer() + 6, 6)), "020007000000");
  out->Release();
  EXPECT_FALSE(arp.Output(&out));
}

TEST(DhcpOptions, WalksStayInsideTheirArea) {
  // The type walk and the writer on areas that end anywhere.
  const uint8_t options[] = {0, 0, 1, 2, 255, 255, 255, 53, 1, 3};
  // Two pads, then option 1 with the two data bytes 255 255; the 255 at index 6 is an end mark and
  // stops the walk before the type option.
  EXPECT_EQ(GetDHCPMessageType(options, sizeof options), -1);  // the end mark comes first
  // A pad and option 12 with two bytes are skipped to reach type 3; dropping the last byte leaves
  // the type without its value, and one byte holds only a pad.
  const uint8_t typed[] = {0, 12, 2, 'h', 'i', 53, 1, 3};
  EXPECT_EQ(GetDHCPMessageType(typed, sizeof typed), 3);
  EXPECT_EQ(GetDHCPMessageType(typed, sizeof typed - 1), -1);
  EXPECT_EQ(GetDHCPMessageType(typed, 1), -1);

  uint8_t area[9];
  std::memset(area, 0, sizeof area);
  area[0] = 255;
  // The option replaces the end mark at 0 and a new end mark follows: 35 01 05 ff.
  EXPECT_TRUE(add_simple_option(area, sizeof area, 53, 5));
  EXPECT_FALSE(add_simple_option(area, sizeof area, 3, 1)) << "unknown codes are not written";
  // A server id needs 6 bytes and an end mark, 7 in all, but only 6 remain after the end mark at
  // 3.
  EXPECT_FALSE(add_simple_option(area, sizeof area, 54, 0xac000001)) << "no room for the option and an end mark";
  // Four bytes fit at 3 to 6, leaving the last two bytes zero, as the hex below shows.
  EXPECT_TRUE(add_simple_option(area, sizeof area, 53, 1));
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(area), sizeof area)), "350105350101ff0000");
  // Option 1 claims 4 bytes where only 2 remain, and no end mark follows, so the writer finds no
  // place to write.
  uint8_t no_end[4] = {1, 4, 0, 0};
  EXPECT_FALSE(add_simple_option(no_end, sizeof no_end, 53, 1));
}

}  // namespace
