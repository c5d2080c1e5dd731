// The VPN web-API requests through the real HTTP engine (http::call, over TLS)
// against the stand-in web API: what goes on the wire, and how the identity and
// group-list answers are read.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "core/codec/base64.h"
#include "protocol/http/http_call.h"
#include "support/log_capture.h"
#include "support/python_oracle.h"
#include "support/temp_dir.h"
#include "support/web_api_peer.h"
#include "vpn/webapi/get_remote_vpn_info.h"
#include "vpn/webapi/get_vpn_group_list.h"

namespace {

using quorv::test::LogCapture;
using quorv::test::TempDir;
using quorv::test::to_hex;
using quorv::test::WebApiPeer;
using quorv::test::WebApiRequest;

const std::string kCodecOracle = QUORV_SOURCE_DIR "/tests/core/codec/codec_oracle.py";
constexpr int kCallMs = 30000;

std::string b64(const std::string& bytes) {
  std::string text(bytes.size() / 3 * 4 + 8, '\0');
  base64_encode(bytes.data(), bytes.size(), &text[0], text.size());
  return text.c_str();
}

std::string dotted(uint32_t a) {
  in_addr in{};
  in.s_addr = a;
  return inet_ntoa(in);
}

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class VpnRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.reset(new WebApiPeer(dir_.path()));
    ASSERT_TRUE(peer_->running());
  }

  // Runs the identity request with `params` (text form) against the stand-in.
  bool Identity(const std::string& params, VpnClientSession& session, unsigned int id, WebApiRequest* seen = nullptr) {
    CRefObj<GetRemoteVpnInfo> call(new GetRemoteVpnInfo(params, session, id));
    return Run(call, seen);
  }

  template <class Call>
  bool Run(CRefObj<Call>& call, WebApiRequest* seen) {
    call->set_domain_server(peer_->server().c_str());
    std::string answer = http::call(call.get(), kCallMs);
    WebApiRequest request;
    EXPECT_TRUE(peer_->Next(&request));
    if (seen) *seen = request;
    return call->Response(0, answer);
  }

  // Scripts the identity answer's datas: pairs of name and value.
  void ScriptIdentity(const std::string& datas, const std::string& code = "0", const std::string& message = "ok") {
    ASSERT_TRUE(peer_->Script("{\"/vpn/remote\": {\"code\": " + json_quote(code) +
                              ", \"message\": " + json_quote(message) + ", \"datas\": " + datas + "}}"));
  }

  TempDir dir_;
  std::unique_ptr<WebApiPeer> peer_;
};

TEST_F(VpnRequests, IdentityQueryAndDefaultAnswer) {
  VpnClientSession session;
  WebApiRequest seen;
  ASSERT_TRUE(Identity("remoteid=1234&code=512345678&auth=tok", session, 1234, &seen));
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/vpn/remote?auth=tok&code=512345678&remoteid=1234");

  EXPECT_EQ(dotted(session.ip), "172.0.0.6");
  EXPECT_EQ(dotted(session.mask), "255.0.0.0");
  EXPECT_EQ(dotted(session.dhcp), "172.0.0.1");
  EXPECT_EQ(session.mac.ToString(), "02:00:05:00:00:00") << "the text's last four parts stand reversed";
  EXPECT_EQ(session.type, 1);
  EXPECT_EQ(session.server, "127.0.0.1:4443");
  EXPECT_EQ(session.p2p_address, "127.0.0.1:4118");
  EXPECT_EQ(session.p2p_key, "p2p-key");
  EXPECT_EQ(session.id, 1234u);
  // The key: MD5 of the id's four bytes, least significant first, and the
  // decoded key text, as Python's hashlib computes it.
  auto digest = quorv::test::run_python_oracle(kCodecOracle, "md5", {std::string("\xd2\x04\0\0", 4) + "session-key"});
  ASSERT_EQ(digest.size(), 1u);
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(session.key), 16)), *digest[0]);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(session.reserved), 12), std::string(12, '\0'));
}

TEST_F(VpnRequests, ParametersWholeOrCut) {
  // The table form carries an auth holding "&" and a space whole.
  VpnClientSession session;
  CRefObj<GetRemoteVpnInfo> whole(
      new GetRemoteVpnInfo(ParamTable{{"remoteid", "1"}, {"code", "c=1"}, {"auth", "a&b c"}}, session, 1));
  WebApiRequest seen;
  ASSERT_TRUE(Run(whole, &seen));
  EXPECT_EQ(seen.target, "/vpn/remote?auth=a%26b%20c&code=c%3D1&remoteid=1");
  EXPECT_EQ(seen.params,
            (std::vector<std::pair<std::string, std::string>>{{"auth", "a&b c"}, {"code", "c=1"}, {"remoteid", "1"}}));

  // The text form cuts it where the text says: what follows "&" is a
  // parameter of its own.
  ASSERT_TRUE(Identity("remoteid=1&code=2&auth=a&bc", session, 1, &seen));
  EXPECT_EQ(seen.params, (std::vector<std::pair<std::string, std::string>>{
                             {"auth", "a"}, {"bc", ""}, {"code", "2"}, {"remoteid", "1"}}));
}

TEST_F(VpnRequests, IdentityAnswers) {
  // MAC text 02:11:22:33:44:55 gives the bytes 02 11 55 44 33 22; names
  // compare without regard to case; a data element without a name is skipped.
  ScriptIdentity("[[\"IP\", \"172.0.0.9\"], [null, \"10.0.0.1\"], [\"mac\", \"" + b64("02:11:22:33:44:55") +
                 "\"], [\"Key\", \"" + b64("k") + "\"], [\"type\", \"2\"], [\"server\", \"r:1\"]]");
  VpnClientSession session;
  ASSERT_TRUE(Identity("remoteid=7&code=c&auth=a", session, 7));
  EXPECT_EQ(dotted(session.ip), "172.0.0.9");
  EXPECT_EQ(session.mask, 0u);
  EXPECT_EQ(session.mac.ToString(), "02:11:55:44:33:22");
  EXPECT_EQ(session.type, 2);
  EXPECT_EQ(session.server, "r:1");
  EXPECT_EQ(session.id, 7u);
  unsigned char key[16];
  std::memcpy(key, session.key, 16);

  // An empty key leaves id and key; the rest is still written.
  ScriptIdentity("[[\"ip\", \"172.0.0.10\"], [\"key\", \"\"], [\"mask\", \"255.0.0.0\"], [\"p2p_key\", \"pk\"]]");
  ASSERT_TRUE(Identity("remoteid=8&code=c&auth=a", session, 8));
  EXPECT_EQ(session.id, 7u);
  EXPECT_EQ(std::memcmp(key, session.key, 16), 0);
  EXPECT_EQ(dotted(session.ip), "172.0.0.10");
  EXPECT_EQ(dotted(session.mask), "255.0.0.0");
  EXPECT_EQ(session.server, "");
  EXPECT_EQ(session.p2p_key, "pk");
  EXPECT_EQ(session.mac.ToString(), "02:11:55:44:33:22") << "no MAC in the answer: the MAC stays";

  // A "mac" that is not base64 leaves the MAC; one of five parts, or 20
  // bytes without an end, fails the answer and changes nothing.
  ScriptIdentity("[[\"ip\", \"172.0.0.11\"], [\"mac\", \"not base64!\"]]");
  ASSERT_TRUE(Identity("remoteid=8&code=c&auth=a", session, 8));
  EXPECT_EQ(session.mac.ToString(), "02:11:55:44:33:22");
  for (const std::string& mac : {std::string("02:11:22:33:44"), std::string(20, '7'), std::string(30, '7')}) {
    ScriptIdentity("[[\"ip\", \"172.0.0.12\"], [\"mac\", \"" + b64(mac) + "\"]]");
    EXPECT_FALSE(Identity("remoteid=8&code=c&auth=a", session, 8)) << mac;
    EXPECT_EQ(dotted(session.ip), "172.0.0.11") << mac;
  }
  // A key of 50 bytes and more is hashed over what was decoded, never further.
  ScriptIdentity("[[\"key\", \"" + b64(std::string(60, 'z')) + "\"]]");
  ASSERT_TRUE(Identity("remoteid=8&code=c&auth=a", session, 8));
  auto digest =
      quorv::test::run_python_oracle(kCodecOracle, "md5", {std::string("\x08\0\0\0", 4) + std::string(50, 'z')});
  ASSERT_EQ(digest.size(), 1u);
  EXPECT_EQ(to_hex(std::string(reinterpret_cast<char*>(session.key), 16)), *digest[0]);
}

TEST_F(VpnRequests, IdentityRefusals) {
  VpnClientSession session;
  LogCapture log;
  ScriptIdentity("[[\"ip\", \"172.0.0.9\"]]", "5", "no such host");
  EXPECT_FALSE(Identity("remoteid=7&code=c&auth=a", session, 7));
  EXPECT_EQ(log.Count("[config] get vpn info failed, error:no such host.", LOG_LEVEL_WARNING), 1);
  EXPECT_EQ(session.ip, 0u);

  struct {
    const char* name;
    const char* answer;
  } refusals[] = {
      {"no datas", "{\"code\": \"0\"}"},
      {"no code", "{\"code\": null, \"datas\": [[\"ip\", \"1.2.3.4\"]]}"},
      {"another root", "{\"root\": \"answer\", \"datas\": [[\"ip\", \"1.2.3.4\"]]}"},
      {"not XML", "{\"body\": \"<response><code>0</code>\"}"},
  };
  for (const auto& r : refusals) {
    ASSERT_TRUE(peer_->Script(std::string("{\"/vpn/remote\": ") + r.answer + "}"));
    EXPECT_FALSE(Identity("remoteid=7&code=c&auth=a", session, 7)) << r.name;
  }
  EXPECT_EQ(session.ip, 0u);
}

TEST_F(VpnRequests, TransportFailuresThrow) {
  VpnClientSession session;
  // The stand-in of a server whose certificate no trusted CA signed.
  TempDir other;
  {
    WebApiPeer untrusted(other.path(), WebApiPeer::kUntrustedCertificate);
    ASSERT_TRUE(untrusted.running());
    CRefObj<GetRemoteVpnInfo> call(new GetRemoteVpnInfo("remoteid=1&code=2&auth=3", session, 1));
    call->set_domain_server(untrusted.server().c_str());
    EXPECT_THROW(http::call(call.get(), kCallMs), int);
  }
  // A stand-in that is down.
  CRefObj<GetRemoteVpnInfo> call(new GetRemoteVpnInfo("remoteid=1&code=2&auth=3", session, 1));
  std::string server = peer_->server();
  peer_.reset();
  call->set_domain_server(server.c_str());
  EXPECT_THROW(http::call(call.get(), kCallMs), int);
}

std::string group_json(const std::string& id, const std::string& name, const std::string& members,
                       const std::string& extra = "") {
  return "[[\"networkid\", \"" + id + "\"], [\"type\", \"2\"], [\"name\", \"" + name +
         "\"], [\"server\", \"r:1\"], [\"p2p_address\", \"p:2\"], [\"p2p_key\", \"k\"]" + extra + ", [\"members\", [" +
         members + "]]]";
}
std::string member_json(const std::string& id, const std::string& online) {
  return "[[\"remoteid\", \"" + id + "\"], [\"type\", \"1\"], [\"name\", \"n" + id + "\"], [\"description\", \"d\"]," +
         " [\"osname\", \"linux\"], [\"ip\", \"172.0.0." + id + "\"], [\"isonline\", \"" + online +
         "\"], [\"isvpn\", \"1\"]]";
}

TEST_F(VpnRequests, GroupList) {
  std::vector<VpnGroupItem> groups;
  VpnGroupMembers members;
  CRefObj<GetVpnGroupList> call(new GetVpnGroupList("remoteid=1&code=2&auth=3&ver=", groups, members));
  WebApiRequest seen;
  ASSERT_TRUE(Run(call, &seen));
  EXPECT_EQ(seen.target, "/vpn/grouplist?auth=3&code=2&remoteid=1&ver=");
  ASSERT_EQ(groups.size(), 1u);  // the stand-in's default: group 1 with members 7 and 9
  EXPECT_EQ(groups[0].id, 1);
  ASSERT_EQ(members[1].size(), 2u);
  EXPECT_TRUE(members[1][0].isonline);
  EXPECT_FALSE(members[1][1].isonline);

  // Two groups in reply order; a memo holding U+4E2D; members in reply order.
  ASSERT_TRUE(peer_->Script("{\"/vpn/grouplist\": {\"groups\": [" +
                            group_json("5", "a", member_json("7", "1") + ", " + member_json("9", "0"),
                                       ", [\"memo\", \"x\u4e2dy\"], [\"Name\", \"A\"], [null, \"skipped\"]") +
                            ", " + group_json("6", "b", "") + "]}}"));
  groups.clear();
  members.clear();
  call =
      new GetVpnGroupList(ParamTable{{"remoteid", "1"}, {"code", "2"}, {"auth", "3"}, {"ver", "1.0"}}, groups, members);
  ASSERT_TRUE(Run(call, &seen));
  EXPECT_EQ(seen.target, "/vpn/grouplist?auth=3&code=2&remoteid=1&ver=1%2E0");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].id, 5);
  EXPECT_EQ(groups[0].type, 2);
  EXPECT_EQ(groups[0].name, "A") << "the later column of a name wins, names compare without case";
  EXPECT_EQ(groups[0].memo, "x&#x4e2d;y");
  EXPECT_EQ(groups[0].server, "r:1");
  EXPECT_EQ(groups[0].p2p_address, "p:2");
  EXPECT_EQ(groups[0].p2p_key, "k");
  EXPECT_EQ(groups[1].id, 6);
  EXPECT_EQ(groups[1].memo, "");
  ASSERT_EQ(members[5].size(), 2u);
  EXPECT_EQ(members[5][0].remoteid, "7");
  EXPECT_EQ(members[5][0].name, "n7");
  EXPECT_EQ(members[5][0].description, "d");
  EXPECT_EQ(members[5][0].osname, "linux");
  EXPECT_EQ(members[5][0].ip, "172.0.0.7");
  EXPECT_TRUE(members[5][0].isonline);
  EXPECT_TRUE(members[5][0].isvpn);
  EXPECT_EQ(members[5][1].remoteid, "9");
  EXPECT_FALSE(members[5][1].isonline);
  EXPECT_TRUE(members[6].empty());

  // A repeated networkid: two items, the second member list wins; members
  // before networkid go under the id read so far (none yet: 0).
  ASSERT_TRUE(peer_->Script("{\"/vpn/grouplist\": {\"groups\": [" + group_json("5", "a", member_json("7", "1")) + ", " +
                            group_json("5", "b", member_json("8", "1") + ", " + member_json("9", "1")) +
                            ", [[\"members\", [" + member_json("3", "1") + "]], [\"networkid\", \"4\"]]]}}"));
  groups.clear();
  members.clear();
  call = new GetVpnGroupList("remoteid=1&code=2&auth=3&ver=", groups, members);
  ASSERT_TRUE(Run(call, &seen));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].id, 5);
  EXPECT_EQ(groups[1].id, 5);
  EXPECT_EQ(groups[2].id, 4);
  ASSERT_EQ(members[5].size(), 2u);
  EXPECT_EQ(members[5][0].remoteid, "8");
  ASSERT_EQ(members[0].size(), 1u);
  EXPECT_EQ(members[0][0].remoteid, "3");
  EXPECT_EQ(members.count(4), 0u);
}

TEST_F(VpnRequests, GroupListWithoutGroupsOrRefused) {
  std::vector<VpnGroupItem> groups;
  VpnGroupMembers members;
  // Code 0 without "datas": a list of no groups (the caller passes an empty vector).
  ASSERT_TRUE(peer_->Script("{\"/vpn/grouplist\": {\"code\": \"0\"}}"));
  CRefObj<GetVpnGroupList> call(new GetVpnGroupList("remoteid=1&code=2&auth=3&ver=", groups, members));
  EXPECT_TRUE(Run(call, nullptr));
  EXPECT_TRUE(groups.empty());

  LogCapture log;
  ASSERT_TRUE(peer_->Script("{\"/vpn/grouplist\": {\"code\": \"5\", \"message\": \"m\"}}"));
  call = new GetVpnGroupList("remoteid=1&code=2&auth=3&ver=", groups, members);
  EXPECT_FALSE(Run(call, nullptr));
  EXPECT_EQ(log.Count("[config] get vpn group list failed, error:5.", LOG_LEVEL_WARNING), 1);
}

}  // namespace
