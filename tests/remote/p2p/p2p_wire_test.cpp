// The P2P server messages byte for byte: the login over UDP and over TCP,
// the reply to a controller's P2P request, the forward-tunnel request's text
// fields and TLS rule, and the tunnel answer. Expected bytes are written out
// from the message tables, not from the structures.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "remote/p2p/p2p_wire.h"
#include "support/hex.h"

namespace {

using quorv::test::from_hex;
using quorv::test::to_hex;

std::string Bytes(IBuffer* buffer) {
  return buffer ? std::string(static_cast<const char*>(buffer->GetPointer()), buffer->GetSize()) : std::string();
}

// 10.0.0.5, UDP port 4000, 31789, n = 3, "abc" and a zero.
const std::string kLoginFixed =
    "0a000005"
    "a00f"
    "2d7c"
    "03000000"
    "61626300";
const std::string kHostText = "host=1%2E2%2E3%2E4%3A5000;";

TEST(P2PWire, LoginBodyAndBothHeads) {
  const uint32_t local = inet_addr("10.0.0.5");
  const std::string body = quorv::BuildP2PLoginBody(local, 4000, "abc", "1.2.3.4:5000");
  EXPECT_EQ(to_hex(from_hex(kLoginFixed) + kHostText), to_hex(body));

  // Over UDP: head bytes 0-7 and 16-19 zero.
  const std::string total = "3e000000";  // 20 + 16 + 26 = 62
  CRefObj<IBuffer> udp = quorv::BuildP2PLoginMessage(local, 4000, "abc", "1.2.3.4:5000", false);
  EXPECT_EQ(
      "00000000"
      "00000000" +
          total +
          "01000600"
          "00000000" +
          to_hex(body),
      to_hex(Bytes(udp.get())));

  // Over TCP: UDP port 0 and 0x1040 at head bytes 4-7.
  CRefObj<IBuffer> tcp = quorv::BuildP2PLoginMessage(local, 0, "abc", "1.2.3.4:5000", true);
  EXPECT_EQ(
      "00000000"
      "40100000" +
          total +
          "01000600"
          "00000000"
          "0a000005"
          "0000"
          "2d7c"
          "03000000"
          "61626300" +
          to_hex(kHostText),
      to_hex(Bytes(tcp.get())));

  // An empty session id still carries its zero byte.
  EXPECT_EQ(to_hex(from_hex("0a000005a00f2d7c0000000000") + "host=h%3A1;"),
            to_hex(quorv::BuildP2PLoginBody(local, 4000, "", "h:1")));
}

TEST(P2PWire, ReplyEchoesTheRequestAndCarriesTheHostsAddresses) {
  // Tag, two echoed words, the controller's public and local addresses.
  const std::string request_hex =
      "0102030405060708"
      "11121314"
      "21222324"
      "c6336407"
      "8813"
      "0000"
      "c0a80109"
      "8913"
      "0000";
  const std::string request = from_hex(request_hex);
  ASSERT_EQ(32u, request.size());
  P2P_PASS_CONNECT_REQ_STRUCT parsed;
  std::memcpy(&parsed, request.data(), sizeof(parsed));
  EXPECT_EQ(inet_addr("198.51.100.7"), parsed.public_ip);
  EXPECT_EQ(5000, parsed.public_port);
  EXPECT_EQ(inet_addr("192.168.1.9"), parsed.local_ip);
  EXPECT_EQ(5001, parsed.local_port);

  // Login result: success, public 203.0.113.9:40000, index 7.
  const std::string login = from_hex(
      "00000000"
      "cb007109"
      "409c"
      "0000"
      "07000000");
  REMT_LOGIN_RES_STRUCT result;
  std::memcpy(&result, login.data(), sizeof(result));
  EXPECT_EQ(7u, result.index);

  const P2P_CONNECT_REQ_RES_STRUCT reply = quorv::BuildP2PConnectReply(parsed, result, inet_addr("10.0.0.5"), 4000);
  const std::string bytes(reinterpret_cast<const char*>(&reply), sizeof(reply));
  EXPECT_EQ("00000000" + request_hex.substr(0, 32) +
                "cb007109"
                "409c"
                "0000"
                "0a000005"
                "a00f"
                "0000",
            to_hex(bytes));
}

std::string TunnelBody(size_t size, const std::string& server, const std::string& query, const std::string& token) {
  std::string body(size, '\0');
  std::memcpy(&body[0], server.data(), std::min<size_t>(server.size(), 64));
  std::memcpy(&body[64], query.data(), std::min<size_t>(query.size(), 64));
  if (size >= 256) std::memcpy(&body[192], token.data(), std::min<size_t>(token.size(), 64));
  return body;
}

TEST(P2PWire, ForwardTunnelRequestFieldsAndTlsRule) {
  struct Case {
    const char* what;
    size_t size;
    std::string token;
    bool valid;
    bool tls;
  };
  const Case cases[] = {
      {"127 bytes: too short", 127, "", false, false},
      {"128 bytes: TLS", 128, "", true, true},
      {"200 bytes: TLS", 200, "", true, true},
      {"255 bytes: TLS", 255, "", true, true},
      {"256 bytes, empty token: plain", 256, "", true, false},
      {"256 bytes, the token: TLS", 256, "ZKSRC_HTTPS", true, true},
      {"token with more after it: plain", 300, "ZKSRC_HTTPSX", true, false},
      {"other token: plain", 256, "ZKSRC_HTTP", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = TunnelBody(c.size, "198.51.100.2:8443", "a=1", c.token);
    const quorv::P2PForwardTunnelRequest r = quorv::ParseP2PForwardTunnelRequest(body.data(), body.size());
    EXPECT_EQ(c.valid, r.valid);
    if (!c.valid) continue;
    EXPECT_EQ(c.tls, r.tls);
    EXPECT_EQ("198.51.100.2:8443", r.server);
    EXPECT_EQ("a=1", r.query);
  }

  // Fields without a zero end after 64 bytes; nothing is read past them.
  const std::string full_server(64, 's');
  const std::string body = TunnelBody(128, full_server + "!!", std::string(64, 'q'), "");
  const quorv::P2PForwardTunnelRequest r = quorv::ParseP2PForwardTunnelRequest(body.data(), body.size());
  EXPECT_EQ(full_server, r.server);
  EXPECT_EQ(std::string(64, 'q'), r.query);
  EXPECT_FALSE(quorv::ParseP2PForwardTunnelRequest(nullptr, 300).valid);

  // The controller the tunnel is for, at 128, read when its field is whole.
  for (size_t size : {191u, 192u, 256u}) {
    SCOPED_TRACE(size);
    std::string named = TunnelBody(size, "198.51.100.2:8443", "a=1", "");
    const std::string controller = "203.0.113.5:40000";
    std::memcpy(&named[128], controller.data(), std::min(controller.size(), size - 128));
    EXPECT_EQ(size >= 192 ? controller : "", quorv::ParseP2PForwardTunnelRequest(named.data(), named.size()).controller);
  }
}

TEST(P2PWire, TunnelAnswerIsFourBytes) {
  _FORWARD_TUNNEL_RESPOND_MESSAGE refused{0xFFFFFFFFu};
  _FORWARD_TUNNEL_RESPOND_MESSAGE created{0};
  EXPECT_EQ("ffffffff", to_hex(std::string(reinterpret_cast<const char*>(&refused), sizeof(refused))));
  EXPECT_EQ("00000000", to_hex(std::string(reinterpret_cast<const char*>(&created), sizeof(created))));
}

}  // namespace
