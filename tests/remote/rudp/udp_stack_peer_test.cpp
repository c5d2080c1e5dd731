// The engine against tests/peers/rudp_peer.py, a stand-in written from the
// wire tables: handshakes in both roles and modes, message sizes and their
// bytes on the wire, lost acknowledgements, big-packet answers, give-up and
// liveness on the test clock, foreign and malformed datagrams, undecryptable
// keys, lost disconnects, and the caps against spoofed requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "remote/rudp/recording_stack.h"
#include "remote/rudp/udp_datagram.h"
#include "remote/rudp/udp_rsa.h"
#include "support/controlled_peer.h"
#include "support/fake_clock.h"
#include "support/python_oracle.h"
#include "support/wait_until.h"

namespace {

using quorv::test::ControlledPeer;
using quorv::test::FakeClock;
using quorv::test::Pattern;
using quorv::test::RecordingStack;
using quorv::test::Sha256Hex;
using quorv::test::to_hex;
using quorv::test::wait_until;
using Field = std::map<std::string, std::string>;

constexpr int kWaitMs = 30000;

// A datagram of ours, built field by field, with its CRC.
std::string Datagram(uint8_t type, uint16_t src_port, uint16_t dst_port, uint8_t src_index, uint8_t dst_index,
                     int32_t value, uint16_t aux, const std::string& body = "", uint8_t encrypt = 0) {
  UDP_CTRL_MSG msg{};
  msg.head.magic = quorv::rudp::kMagic;
  msg.head.version = 3;
  msg.head.type = type;
  msg.head.encrypt = encrypt;
  msg.head.head_len = 24;
  msg.head.body_len = static_cast<uint16_t>(body.size());
  msg.head.src_port = src_port;
  msg.head.dst_port = dst_port;
  msg.head.src_index = src_index;
  msg.head.dst_index = dst_index;
  msg.head.value = value;
  msg.head.aux = aux;
  std::memcpy(msg.body, body.data(), body.size());
  size_t len = quorv::rudp::SealDatagram(&msg);
  return std::string(reinterpret_cast<const char*>(&msg), len);
}

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

class UdpStackPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(true, true); }

  void Start(bool we_encrypt, bool peer_encrypts, bool bad_key = false) {
    std::vector<std::string> args;
    if (peer_encrypts) args.push_back("--encrypt");
    if (bad_key) args.push_back("--bad-key");
    peer_ = std::make_unique<ControlledPeer>("rudp_peer.py", args);
    stack_ = std::make_unique<RecordingStack>(we_encrypt);
    port_ = stack_->OpenLocal();
  }

  // We connect to the peer; answers the peer's CONNECTED line.
  std::string WeConnect(unsigned char mode) {
    EXPECT_EQ(stack_->SendConnectMsg(peer_->port(), "127.0.0.1", key_, 0, mode, 0), 0);
    EXPECT_TRUE(stack_->WaitCount(RecordingStack::kConnect, 1, kWaitMs));
    return peer_->Expect("CONNECTED ");
  }
  // The peer connects to us; answers the peer's CONNECTED line.
  std::string PeerConnects(unsigned char mode, int connects_before = 0) {
    std::string id = peer_->Control("connect 127.0.0.1 " + std::to_string(port_) + " " + std::to_string(mode));
    EXPECT_EQ(id.compare(0, 3, "OK "), 0) << id;
    peer_id_ = id.substr(3);
    EXPECT_TRUE(stack_->WaitCount(RecordingStack::kConnect, connects_before + 1, kWaitMs));
    key_ = stack_->Events(RecordingStack::kConnect).back().key;
    return peer_->Expect("CONNECTED ");
  }
  std::string PeerId(const std::string& connected_line) {
    std::istringstream in(connected_line);
    std::string word, id;
    in >> word >> id;
    return id;
  }

  // Moves the test clock in small steps until `pred` holds (bounded).
  template <class Pred>
  bool AdvanceUntil(Pred pred, uint64_t step_ms = 20, int steps = 3000, int real_ms = 2) {
    for (int i = 0; i < steps; ++i) {
      if (pred()) return true;
      clock_.Advance(step_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(real_ms));
    }
    return pred();
  }
  // Moves the test clock along with real time, so that resends, answers and
  // the reassembly's stall timer come as they would, until `pred` holds.
  // Gives up only once `progress` (looked at every 100 ms) has not changed
  // for `stall_ms`: a loaded machine gets as long as the transfer goes on.
  template <class Pred, class Progress>
  bool AdvanceWhileProgress(Pred pred, Progress progress, int stall_ms = 10000) {
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    auto moved = last, looked = last;
    auto seen = progress();
    while (!pred()) {
      const auto now = Clock::now();
      if (now - looked >= milliseconds(100)) {
        looked = now;
        auto current = progress();
        if (current != seen) {
          seen = current;
          moved = now;
        } else if (now - moved > milliseconds(stall_ms)) {
          return pred();
        }
      }
      const auto step = std::chrono::duration_cast<milliseconds>(now - last);
      clock_.Advance(uint64_t(step.count()));
      last += step;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
  // Parts of big messages the peer has taken so far.
  std::string PeerParts() { return peer_->Control("count BIGPACK_PART"); }
  // Bytes of the big message being received on our side (0 when none), and
  // the lines the peer printed so far: it may first be busy answering what
  // it still holds of our earlier message.
  std::pair<unsigned, size_t> OurParts() {
    unsigned received = 0, total = 0;
    return {stack_->GetLastState(key_, received, total) ? received : 0, peer_->lines().size()};
  }
  // Where datagrams reach the stack under test.
  sockaddr_in OurAddress() const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
  }
  // The peer's lines about datagrams it took, for the wire checks.
  std::string Rx(const std::string& type, const Field& fields = {}) {
    return peer_->Expect("RX " + type + " ", fields);
  }

  int Send(const std::string& m, bool reliable) {
    unsigned id = 0x1234;
    return stack_->SendTo(const_cast<char*>(m.data()), int(m.size()), key_, id, reliable);
  }

  FakeClock clock_;  // before the stack: its timers read it
  std::unique_ptr<ControlledPeer> peer_;
  std::unique_ptr<RecordingStack> stack_;
  unsigned short port_ = 0;
  SOCK_INDEX key_;
  std::string peer_id_;
};

TEST_F(UdpStackPeerTest, HandshakesInBothRolesAndModesCarryMessagesBothWays) {
  struct Case {
    bool we_encrypt, peer_encrypts, we_connect;
    unsigned char asked;
    int mode;
  } cases[] = {
      {true, true, true, 2, 2},  {true, true, false, 2, 2},  {true, true, true, 0, 0},  {true, true, false, 0, 0},
      {false, true, true, 2, 0}, {false, true, false, 2, 0}, {true, false, true, 2, 0}, {true, false, false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "we_encrypt=" << c.we_encrypt << " peer_encrypts=" << c.peer_encrypts
                                    << " we_connect=" << c.we_connect << " asked=" << int(c.asked));
    stack_.reset();
    Start(c.we_encrypt, c.peer_encrypts);
    std::string line = c.we_connect ? WeConnect(c.asked) : PeerConnects(c.asked);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(ControlledPeer::Field(line, "mode"), std::to_string(c.mode));
    std::string id = PeerId(line);
    // The accepting side's answer is 30 bytes in mode 0 (a random word), and
    // the request carries the PEM in mode 2.
    if (c.we_connect) {
      std::string req = peer_->First("RX CONNECT_REQ ");
      ASSERT_FALSE(req.empty());
      const int len = std::stoi(ControlledPeer::Field(req, "len"));
      if (c.asked == 2 && c.we_encrypt) {
        EXPECT_GT(len, 250);
      } else {
        EXPECT_EQ(len, 26);
      }
    } else if (c.mode == 0) {
      EXPECT_FALSE(peer_->First("RX CONNECT_RES ", {{"len", "30"}, {"aux", "2"}}).empty());
    }
    std::string ours = Pattern(100, 3);
    ASSERT_EQ(Send(ours, true), 0);
    EXPECT_EQ(ControlledPeer::Field(peer_->Expect("RECV "), "sha"), Sha256Hex(ours.data(), ours.size()));
    ASSERT_EQ(peer_->Control("send " + id + " 1 1359 5"), "OK");
    ASSERT_TRUE(stack_->WaitCount(RecordingStack::kRecv, 1, kWaitMs));
    EXPECT_EQ(stack_->Events(RecordingStack::kRecv)[0].data, Pattern(1359, 5));
  }
}

TEST_F(UdpStackPeerTest, MessageSizesTravelWithTheirWireLengths) {
  struct Case {
    int mode;
    size_t size;
    std::string type;  // what the peer takes first
    std::string len;   // its length on the wire
  } cases[] = {
      {0, 1, "DATA_RELIABLE", "27"},      {2, 1, "DATA_RELIABLE", "42"},      {0, 15, "DATA_RELIABLE", "41"},
      {2, 15, "DATA_RELIABLE", "42"},     {0, 16, "DATA_RELIABLE", "42"},     {2, 16, "DATA_RELIABLE", "58"},
      {0, 1358, "DATA_RELIABLE", "1384"}, {2, 1358, "DATA_RELIABLE", "1386"},
  };
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    stack_.reset();
    Start(true, true);
    std::string id = PeerId(WeConnect(mode));
    ASSERT_FALSE(id.empty());
    // The stack reads a message it was given until it reports it sent: each
    // lives until then.
    int sent = 0;
    auto reported_sent = [&] { return AdvanceUntil([&] { return stack_->Count(RecordingStack::kSendOk) > sent; }); };
    for (const Case& c : cases) {
      if (c.mode != mode) continue;
      std::string m = Pattern(c.size, int(c.size));
      ASSERT_EQ(Send(m, true), 0);
      EXPECT_FALSE(Rx(c.type, {{"len", c.len}}).empty()) << c.size;
      EXPECT_EQ(ControlledPeer::Field(peer_->Expect("RECV "), "sha"), Sha256Hex(m.data(), m.size()));
      ASSERT_TRUE(reported_sent()) << c.size;
      ++sent;
    }
    // 1359 bytes go reliably in two parts even when sent unreliably: 1312 and
    // the rest (47, or 48 once padded).
    std::string m = Pattern(1359, 9);
    ASSERT_EQ(Send(m, false), 0);
    EXPECT_FALSE(Rx("BIGPACK_PART", {{"aux", "0"}, {"len", "1342"}}).empty());
    EXPECT_FALSE(Rx("BIGPACK_PART", {{"aux", "1"}, {"len", mode == 2 ? "78" : "77"}}).empty());
    EXPECT_FALSE(Rx("BIGPACK_OVER", {{"len", "34"}}).empty());
    EXPECT_EQ(ControlledPeer::Field(peer_->Expect("RECV "), "sha"), Sha256Hex(m.data(), m.size()));
    ASSERT_TRUE(reported_sent());
    ++sent;
    // The largest messages both ways: 0xD22000 plain, 0xD21FFF encrypted.
    const size_t largest = mode == 2 ? 0xD21FFF : 0xD22000;
    ASSERT_EQ(peer_->Control("quiet 1"), "OK");
    std::string big = Pattern(largest, 1);
    ASSERT_EQ(Send(big, true), 0);
    std::string got;
    ASSERT_TRUE(AdvanceWhileProgress(
        [&] {
          got = peer_->Expect("RECV ", {}, 50);  // also reads the lines before it
          return !got.empty();
        },
        [&] { return PeerParts(); }));
    EXPECT_EQ(ControlledPeer::Field(got, "sha"), Sha256Hex(big.data(), big.size()));
    ASSERT_TRUE(reported_sent());
    ASSERT_EQ(peer_->Control("send " + id + " 1 " + std::to_string(largest) + " 2"), "OK");
    ASSERT_TRUE(AdvanceWhileProgress(
        [&] {
          peer_->Drain(1);  // the peer must never block on its output
          return stack_->Count(RecordingStack::kRecv) >= 1;
        },
        [&] { return OurParts(); }));
    std::string expect = Pattern(largest, 2);
    EXPECT_EQ(stack_->Events(RecordingStack::kRecv)[0].sha, Sha256Hex(expect.data(), expect.size()));
    if (mode == 2) {
      std::string too_big(0xD22000, 'x');
      EXPECT_EQ(Send(too_big, true), 0x10012);
    }
  }
}

TEST_F(UdpStackPeerTest, LostAcknowledgementCompletesOnceAndRepeatsAreDropped) {
  ASSERT_FALSE(WeConnect(0).empty());
  ASSERT_EQ(peer_->Control("drop ACK_RES 1"), "OK");
  std::string reliable = Pattern(100, 1), unreliable = Pattern(50, 2);
  ASSERT_EQ(Send(reliable, true), 0);
  ASSERT_FALSE(peer_->Expect("DROPPED ACK_RES").empty());
  // Sent while the acknowledgement is lost: same sequence, so the peer drops
  // it and acknowledges the reliable one again.
  ASSERT_EQ(Send(unreliable, false), 0);
  ASSERT_FALSE(Rx("DATA", {{"value", "1"}}).empty());
  EXPECT_FALSE(peer_->Expect("TX ACK_RES", {{"value", "2"}}).empty());
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kSendOk, 2, kWaitMs));
  EXPECT_EQ(stack_->Events(RecordingStack::kSendOk)[0].buf, unreliable.data());  // done at once
  EXPECT_EQ(stack_->Events(RecordingStack::kSendOk)[1].buf, reliable.data());
  ASSERT_EQ(Send(Pattern(10), true), 0);
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kSendOk, 3, kWaitMs));
  peer_->Drain(100);
  EXPECT_EQ(peer_->Count("RECV "), 2);
  EXPECT_EQ(stack_->Count(RecordingStack::kSendOk), 3);
}

TEST_F(UdpStackPeerTest, ResendAfterLostAcknowledgementIsAcknowledgedAgain) {
  ASSERT_FALSE(WeConnect(2).empty());
  ASSERT_EQ(peer_->Control("drop ACK_RES 1"), "OK");
  std::string m = Pattern(500, 4);
  ASSERT_EQ(Send(m, true), 0);
  ASSERT_FALSE(peer_->Expect("DROPPED ACK_RES").empty());
  ASSERT_TRUE(AdvanceUntil([&] { return stack_->Count(RecordingStack::kSendOk) == 1; }, 5));
  peer_->Drain(100);
  EXPECT_EQ(peer_->Count("RECV "), 1);
  EXPECT_GE(peer_->Count("RX DATA_RELIABLE", "value", "1"), 2);
}

TEST_F(UdpStackPeerTest, BigPacketAnswersDriveResendsAndRepeatsOfTheEnd) {
  std::string id = PeerId(WeConnect(0));
  // The peer misses both parts: its answer to the end marker has an empty
  // bitmap and both parts come again.
  ASSERT_EQ(peer_->Control("ignore BIGPACK_PART 2"), "OK");
  std::string m = Pattern(2000, 7);
  ASSERT_EQ(Send(m, true), 0);
  EXPECT_FALSE(peer_->Expect("TX BIGPACK_RES", {{"len", "38"}}).empty());
  EXPECT_EQ(ControlledPeer::Field(peer_->Expect("RECV "), "sha"), Sha256Hex(m.data(), m.size()));
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kSendOk, 1, kWaitMs));
  EXPECT_EQ(peer_->Count("RX BIGPACK_PART"), 4);

  // Its complete answer is lost: our repeated end marker draws another.
  ASSERT_EQ(peer_->Control("drop BIGPACK_RES 1"), "OK");
  ASSERT_EQ(Send(m, true), 0);
  ASSERT_FALSE(peer_->Expect("DROPPED BIGPACK_RES").empty());
  ASSERT_TRUE(AdvanceUntil([&] { return stack_->Count(RecordingStack::kSendOk) == 2; }, 5));
  peer_->Drain(100);
  EXPECT_EQ(peer_->Count("RECV "), 2);

  // As receiver: an end marker before any part draws an empty bitmap; one
  // repeated after completion a complete answer, and no second delivery.
  const std::string over = to_hex(U32(3000) + U32(0));
  ASSERT_EQ(peer_->Control("craft " + id + " BIGPACK_OVER 1 1 " + over), "OK");
  std::string answer = Rx("BIGPACK_RES", {{"value", "1"}});
  EXPECT_EQ(ControlledPeer::Field(answer, "len"), "38");
  ASSERT_EQ(peer_->Control("send " + id + " 1 3000 8"), "OK");
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kRecv, 1, kWaitMs));
  EXPECT_EQ(stack_->Events(RecordingStack::kRecv)[0].data, Pattern(3000, 8));
  ASSERT_EQ(peer_->Control("craft " + id + " BIGPACK_OVER 1 1 " + over), "OK");
  EXPECT_FALSE(Rx("BIGPACK_RES", {{"value", "2"}, {"len", "38"}}).empty());
  peer_->Drain(100);
  EXPECT_EQ(stack_->Count(RecordingStack::kRecv), 1);
}

TEST_F(UdpStackPeerTest, SilentPeerMakesTheConnectingSideGiveUpAfter45Point1Seconds) {
  ASSERT_EQ(peer_->Control("mute 1"), "OK");
  ASSERT_EQ(stack_->SendConnectMsg(peer_->port(), "127.0.0.1", key_, 0, 2, 0), 0);
  clock_.Advance(45099);
  for (int i = 0; i < 32; ++i) ASSERT_FALSE(Rx("CONNECT_REQ").empty()) << i;
  EXPECT_EQ(stack_->Count(RecordingStack::kDisconnect), 0);
  clock_.Advance(1);
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kDisconnect, 1, kWaitMs));
  EXPECT_EQ(stack_->Events(RecordingStack::kDisconnect)[0].arg, 0u);
  EXPECT_EQ(stack_->Count(RecordingStack::kConnect), 0);
  peer_->Drain(100);
  EXPECT_EQ(peer_->Count("RX CONNECT_REQ"), 33);
}

TEST_F(UdpStackPeerTest, ReliableMessageThatIsNeverAcknowledgedFailsThenDisconnects) {
  ASSERT_FALSE(WeConnect(0).empty());
  ASSERT_EQ(peer_->Control("mute 1"), "OK");
  std::string m = Pattern(64);
  ASSERT_EQ(Send(m, true), 0);
  clock_.Advance(902 * 10);  // the base delay is 10 ms after a quick handshake
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kDisconnect, 1, kWaitMs));
  auto failed = stack_->Events(RecordingStack::kSendFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].arg, 30u);
  EXPECT_EQ(failed[0].buf, m.data());
  EXPECT_EQ(stack_->Events(RecordingStack::kDisconnect)[0].arg, 0u);
}

TEST_F(UdpStackPeerTest, SilentPeerEndsTheConnectionByLiveness) {
  ASSERT_FALSE(PeerConnects(0).empty());
  ASSERT_EQ(peer_->Control("mute 1"), "OK");
  clock_.Advance(90999);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stack_->Count(RecordingStack::kDisconnect), 0);
  clock_.Advance(109000 - 90999);
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kDisconnect, 1, kWaitMs));
  EXPECT_EQ(stack_->Events(RecordingStack::kDisconnect)[0].arg, 0u);
}

TEST_F(UdpStackPeerTest, LostDisconnectLeavesNoZombie) {
  std::string id = PeerId(PeerConnects(0));
  ASSERT_EQ(peer_->Control("ignore DISCONNECT 1"), "OK");
  ASSERT_EQ(stack_->Disconnect(key_), 0);
  ASSERT_FALSE(Rx("DISCONNECT").empty());
  EXPECT_EQ(stack_->Disconnect(key_), 0);  // not sent again
  // Keep-alives neither answered nor counted while disconnecting.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(30000);
    ASSERT_EQ(peer_->Control("craft " + id + " KEEPALIVE 0 0 -"), "OK");
  }
  clock_.Advance(19000);
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kDisconnect, 1, kWaitMs));
  EXPECT_EQ(stack_->Events(RecordingStack::kDisconnect)[0].arg, 0u);
  peer_->Drain(100);
  EXPECT_EQ(peer_->Count("RX DISCONNECT "), 1);
  EXPECT_EQ(peer_->Count("RX KEEPALIVE_RES"), 0);
}

TEST_F(UdpStackPeerTest, ForeignDatagramsReachTheOwnerByteExact) {
  const std::vector<std::string> foreign = {
      std::string("rtun") + "velk.remote.p2p" + std::string(25, '\0'), "abc",
      "velk" + std::string(19, '\3'),                         // 23 bytes
      "velk" + std::string(1, '\1') + std::string(30, '\0'),  // version 1
  };
  for (const std::string& f : foreign) {
    ASSERT_EQ(peer_->Control("raw 127.0.0.1 " + std::to_string(port_) + " " + to_hex(f)), "OK");
  }
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kForeign, int(foreign.size()), kWaitMs));
  auto got = stack_->Events(RecordingStack::kForeign);
  for (size_t i = 0; i < foreign.size(); ++i) {
    EXPECT_EQ(got[i].data, foreign[i]);
    EXPECT_EQ(got[i].ip, "127.0.0.1");
    EXPECT_EQ(got[i].arg, unsigned(peer_->port()));
  }
}

TEST_F(UdpStackPeerTest, MalformedDatagramsAreDroppedWhileTheConnectionGoesOn) {
  std::string id = PeerId(PeerConnects(2));
  const std::vector<std::string> crafted = {
      "badcrc " + id + " DATA_RELIABLE 1",
      "craft " + id + " DATA 1 0 -",                                                         // empty body
      "craft " + id + " DATA 1 0 " + to_hex(std::string(17, 'x')),                           // not whole blocks
      "craft " + id + " 2 1 0 " + to_hex("xx"),                                              // a type that is dropped
      "craft " + id + " BIGPACK_OVER 1 1 " + to_hex(U32(2000)),                              // short body
      "craft " + id + " BIGPACK_PART 1 0 " + to_hex(std::string(100, 'x')) + " 1 28 2000",   // wrong part length
      "craft " + id + " BIGPACK_PART 1 5 " + to_hex(std::string(16, 'x')) + " 1 28 2000",    // no such part
      "craft " + id + " BIGPACK_PART 1 0 " + to_hex(std::string(1312, 'x')) + " 1 24 2000",  // head_len 24
      "craft " + id + " BIGPACK_PART 1 0 " + to_hex(std::string(16, 'x')) + " 1 28 0",       // total 0
      "craft " + id + " BIGPACK_RES 1 1 " + to_hex(U32(0) + U16(1) + U16(3) + U32(1)),       // 3 words, 1 sent
      "craft " + id + " BIGPACK_OVER 1 1 " + to_hex(U32(2000) + U32(1000)),                  // plain size far below
  };
  for (const std::string& c : crafted) ASSERT_EQ(peer_->Control(c), "OK") << c;
  unsigned received = 0, total = 0;
  ASSERT_EQ(peer_->Control("send " + id + " 1 2000 3"), "OK");
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kRecv, 1, kWaitMs));
  EXPECT_EQ(stack_->Events(RecordingStack::kRecv)[0].data, Pattern(2000, 3));
  ASSERT_EQ(peer_->Control("send " + id + " 1 20 4"), "OK");
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kRecv, 2, kWaitMs));
  EXPECT_EQ(stack_->Count(RecordingStack::kRecv), 2);
  EXPECT_FALSE(stack_->GetLastState(key_, received, total));
  EXPECT_EQ(stack_->Count(RecordingStack::kDisconnect), 0);
}

TEST_F(UdpStackPeerTest, UndecryptableKeyLooksLikeAGoodOne) {
  for (bool we_connect : {true, false}) {
    SCOPED_TRACE(we_connect);
    stack_.reset();
    Start(true, true, true);
    std::string line = we_connect ? WeConnect(2) : PeerConnects(2);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(ControlledPeer::Field(line, "mode"), "2");
    EXPECT_EQ(stack_->Count(RecordingStack::kConnect), 1);
    EXPECT_EQ(stack_->Count(RecordingStack::kDisconnect), 0);
  }
}

TEST_F(UdpStackPeerTest, SpoofedRequestDrawsTwoAnswersWhileALostOkStillConnects) {
  CUdpRsa rsa;
  ASSERT_TRUE(rsa.initialize(true, 1024));
  char* pem = nullptr;
  int pem_len = rsa.pem_output_public_key(&pem);
  ASSERT_GT(pem_len, 0);
  std::string body =
      U16(uint16_t(pem_len)) + std::string(4, '\0') + std::string(pem, size_t(pem_len)) + std::string(2, '\0');
  delete[] pem;
  // Nobody at that address answers: the request is replayed from the peer's socket.
  std::string request = Datagram(UDP_CONNECT_REQ, 40000, port_, 9, 9, 0, 5, body, 2);
  ASSERT_EQ(peer_->Control("raw 127.0.0.1 " + std::to_string(port_) + " " + to_hex(request)), "OK");
  ASSERT_FALSE(Rx("CONNECT_RES").empty());
  clock_.Advance(45200);
  ASSERT_TRUE(AdvanceUntil([&] { return stack_->ConnectionCount() == 0; }, 1000, 100));
  peer_->Drain(200);
  EXPECT_EQ(peer_->Count("RX CONNECT_RES"), 2);

  ASSERT_EQ(peer_->Control("drop CONNECT_OK 1"), "OK");
  ASSERT_EQ(peer_->Control("connect 127.0.0.1 " + std::to_string(port_) + " 2").compare(0, 3, "OK "), 0);
  ASSERT_FALSE(peer_->Expect("DROPPED CONNECT_OK").empty());
  // Our resent answer draws a second OK.
  ASSERT_TRUE(AdvanceUntil([&] { return stack_->Count(RecordingStack::kConnect) == 1; }, 10, 1000));
}

// An answering side resends its answer only while its answer budget lasts
// (twice for a request, as above), and an OK is sent for each answer: ours
// goes twice more, so that OKs lost where the answer is no longer resent do
// not leave the other side half-open.
TEST_F(UdpStackPeerTest, OurConnectOkGoesThreeTimesForAnAnswerThatIsNotResent) {
  for (const unsigned char mode : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "mode " << int(mode));
    stack_.reset();
    Start(true, true);
    ASSERT_EQ(peer_->Control("answers 1"), "OK");
    ASSERT_EQ(peer_->Control("ignore CONNECT_OK 2"), "OK");
    ASSERT_EQ(stack_->SendConnectMsg(peer_->port(), "127.0.0.1", key_, 0, mode, 0), 0);
    ASSERT_TRUE(stack_->WaitCount(RecordingStack::kConnect, 1, kWaitMs));
    // The first two taken as lost, the third connects the peer.
    ASSERT_TRUE(AdvanceUntil(
        [&] {
          peer_->Drain(5);
          return !peer_->First("CONNECTED ").empty();
        },
        10, 500));
    EXPECT_EQ(ControlledPeer::Field(peer_->First("CONNECTED "), "mode"), std::to_string(mode));
    // And no fourth.
    AdvanceUntil([] { return false; }, 100, 20);
    peer_->Drain(200);
    EXPECT_EQ(peer_->Count("RX CONNECT_OK"), 3);
  }
}

TEST_F(UdpStackPeerTest, FloodOfRequestsFromDistinctPortsStaysCapped) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_in to = OurAddress();
  for (int i = 0; i < 2000; ++i) {
    std::string request = Datagram(UDP_CONNECT_REQ, uint16_t(20000 + i), port_, 0, 0, 0, 5);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  // The half-open cap per address. Answered ones leave when they time out,
  // or when a later request takes the place of one.
  const size_t cap = stack_->params().half_open_per_address;
  ASSERT_TRUE(AdvanceUntil([&] { return stack_->ConnectionCount() == cap; }, 1, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stack_->ConnectionCount(), cap);
  // A legitimate peer from another address still gets in once they are gone.
  clock_.Advance(46000);
  ASSERT_TRUE(AdvanceUntil([&] { return stack_->ConnectionCount() == 0; }, 1000, 100));
  EXPECT_FALSE(PeerConnects(0).empty());
}

TEST_F(UdpStackPeerTest, EndMarkersWithoutPartsTakeNoReassemblyMemory) {
  stack_.reset();
  peer_.reset();
  peer_ = std::make_unique<ControlledPeer>("rudp_peer.py");
  stack_ = std::make_unique<RecordingStack>(false);
  quorv::rudp::UdpStackParams params;
  params.reassembly_budget = 2 << 20;
  stack_->SetParams(params);
  port_ = stack_->OpenLocal();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(PeerId(PeerConnects(0, i)));
  for (size_t i = 0; i + 1 < ids.size(); ++i) {
    ASSERT_EQ(peer_->Control("craft " + ids[i] + " BIGPACK_OVER 1 1 " + to_hex(U32(0xD22000) + U32(0))), "OK");
  }
  // Each answer is refused by the answer budget or sent; neither takes memory.
  ASSERT_EQ(peer_->Control("send " + ids.back() + " 1 1500000 6"), "OK");
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kRecv, 1, kWaitMs));
  std::string expect = Pattern(1500000, 6);
  EXPECT_EQ(stack_->Events(RecordingStack::kRecv)[0].sha, Sha256Hex(expect.data(), expect.size()));
}

// A datagram whose body and sequence are right but whose CRC is one byte
// off is neither delivered nor acknowledged: the message after it is the
// first to arrive.
TEST_F(UdpStackPeerTest, AMessageWithADamagedCrcIsNotDelivered) {
  const std::string id = PeerId(PeerConnects(0));
  const std::string forged = to_hex("forged");
  for (const char* crc_byte : {"0", "1"}) {
    ASSERT_EQ(peer_->Control("badcrc " + id + " DATA_RELIABLE 1 " + forged + " " + crc_byte), "OK");
  }
  ASSERT_EQ(peer_->Control("badcrc " + id + " DATA 0 " + forged), "OK");
  ASSERT_EQ(peer_->Control("send " + id + " 1 20 4"), "OK");
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kRecv, 1, kWaitMs));
  EXPECT_EQ(stack_->Events(RecordingStack::kRecv)[0].data, Pattern(20, 4));
  peer_->Drain(100);
  EXPECT_EQ(stack_->Count(RecordingStack::kRecv), 1);
  EXPECT_EQ(peer_->Count("RX ACK_RES"), 1);
}

class UdpStackBudgetTest : public UdpStackPeerTest {
 protected:
  void SetUp() override {}
  // A plain stack with this reassembly budget, and `n` connections the peer made.
  void StartWithBudget(uint64_t budget, int n) {
    peer_ = std::make_unique<ControlledPeer>("rudp_peer.py");
    stack_ = std::make_unique<RecordingStack>(false);
    quorv::rudp::UdpStackParams params;
    params.reassembly_budget = budget;
    stack_->SetParams(params);
    port_ = stack_->OpenLocal();
    for (int i = 0; i < n; ++i) {
      ids_.push_back(PeerId(PeerConnects(0, i)));
      keys_.push_back(key_);
    }
    ASSERT_EQ(peer_->Control("quiet 1"), "OK");
  }
  // Waits until the reception on connection `i` holds `parts` parts.
  bool Holds(size_t i, unsigned parts) {
    return wait_until([&] {
      unsigned received = 0, total = 0;
      return stack_->GetLastState(keys_[i], received, total) && received == parts * 1312u;
    });
  }
  std::vector<std::string> ids_;
  std::vector<SOCK_INDEX> keys_;
};

// A big reception ended by a disconnect gives its memory back: with a budget
// of about one message, the next one on another connection still arrives.
TEST_F(UdpStackBudgetTest, AnAbandonedBigReceptionGivesItsBudgetBack) {
  StartWithBudget(300000, 2);
  ASSERT_EQ(peer_->Control("parts " + ids_[0] + " 200000 1 0 152"), "OK");  // all but the last of 153
  ASSERT_TRUE(Holds(0, 152));
  ASSERT_EQ(peer_->Control("disconnect " + ids_[0]), "OK");
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kDisconnect, 1, kWaitMs));
  ASSERT_EQ(peer_->Control("send " + ids_[1] + " 1 200000 2"), "OK");
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kRecv, 1, kWaitMs));
  const std::string expect = Pattern(200000, 2);
  EXPECT_EQ(stack_->Events(RecordingStack::kRecv)[0].sha, Sha256Hex(expect.data(), expect.size()));
}

// One peer starts five big messages and stops: it holds only the memory of
// the parts it sent, so another peer's message arrives; once its parts have
// stopped coming for a few seconds, its receptions are dropped and a message
// that needs their memory arrives too.
TEST_F(UdpStackBudgetTest, HalfSentBigMessagesHoldOnlyWhatCameAndNotForLong) {
  const uint32_t kDeclared = 1 << 20;
  StartWithBudget(3u << 20, 5);  // three of the declared messages would fill it
  for (const std::string& id : ids_) {
    ASSERT_EQ(peer_->Control("parts " + id + " " + std::to_string(kDeclared) + " 1 0 1"), "OK");
  }
  for (size_t i = 0; i < ids_.size(); ++i) ASSERT_TRUE(Holds(i, 1)) << i;

  ControlledPeer other("rudp_peer.py");
  const std::string line = other.Control("connect 127.0.0.1 " + std::to_string(port_) + " 0");
  ASSERT_EQ(line.compare(0, 3, "OK "), 0) << line;
  const std::string other_id = line.substr(3);
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kConnect, 6, kWaitMs));
  ASSERT_EQ(other.Control("quiet 1"), "OK");
  ASSERT_EQ(other.Control("send " + other_id + " 1 200000 2"), "OK");
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kRecv, 1, kWaitMs));

  // Now 400 parts of each (2.5 MiB in all): a whole message no longer fits.
  for (const std::string& id : ids_) {
    ASSERT_EQ(peer_->Control("parts " + id + " " + std::to_string(kDeclared) + " 1 1 399"), "OK");
  }
  for (size_t i = 0; i < ids_.size(); ++i) ASSERT_TRUE(Holds(i, 400)) << i;
  ASSERT_EQ(other.Control("send " + other_id + " 1 " + std::to_string(kDeclared) + " 3"), "OK");
  ASSERT_TRUE(AdvanceUntil(
      [&] {
        peer_->Drain(1);
        other.Drain(1);
        return stack_->Count(RecordingStack::kRecv) >= 2;
      },
      100, 300));
  const std::string expect = Pattern(kDeclared, 3);
  EXPECT_EQ(stack_->Events(RecordingStack::kRecv)[1].sha, Sha256Hex(expect.data(), expect.size()));
  for (SOCK_INDEX& key : keys_) {
    unsigned received = 0, total = 0;
    EXPECT_FALSE(stack_->GetLastState(key, received, total));
  }
}

// A big message whose parts come slowly but steadily, one a second for
// eight seconds of the test clock, is never taken for a stalled one: each
// part renews the reception, and the end marker then completes it whole.
TEST_F(UdpStackBudgetTest, PartsComingSlowlyButSteadilyArriveAsOneMessage) {
  StartWithBudget(quorv::rudp::UdpStackParams().reassembly_budget, 1);
  const unsigned kParts = 9;
  const uint32_t size = kParts * 1312;
  for (unsigned part = 0; part < kParts; ++part) {
    if (part > 0) clock_.Advance(1000);
    ASSERT_EQ(peer_->Control("parts " + ids_[0] + " " + std::to_string(size) + " 4 " + std::to_string(part) + " 1"),
              "OK");
    ASSERT_TRUE(Holds(0, part + 1)) << "part " << part << ", " << part << " s after the first";
  }
  ASSERT_EQ(peer_->Control("craft " + ids_[0] + " BIGPACK_OVER 1 1 " + to_hex(U32(size) + U32(0))), "OK");
  ASSERT_TRUE(stack_->WaitCount(RecordingStack::kRecv, 1, kWaitMs));
  EXPECT_EQ(stack_->Events(RecordingStack::kRecv)[0].data, Pattern(size, 4));
}

// 256 connect requests from 16 addresses (127.0.0.2 to .17) take no more
// than their addresses' share of the table: a 17th address connects at once.
// When the table itself is full, a request takes the place of the oldest
// half-open connection once that is a second old.
TEST_F(UdpStackPeerTest, HalfOpenFloodsLockNoAddressOut) {
  struct Case {
    int addresses;
    int per_address;
    uint32_t table;
    uint64_t wait_ms;
  } cases[] = {{16, 16, 256, 0}, {8, 8, 32, 1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    stack_.reset();
    peer_.reset();
    stack_ = std::make_unique<RecordingStack>(false);
    quorv::rudp::UdpStackParams params;
    params.half_open_per_stack = c.table;
    stack_->SetParams(params);
    // What the flood holds: its addresses' shares, at most the table.
    const size_t held = std::min<size_t>(
        size_t(c.addresses) * std::min<uint32_t>(uint32_t(c.per_address), params.half_open_per_address), c.table);
    port_ = stack_->OpenLocal();
    ASSERT_NE(port_, 0);
    const sockaddr_in to = OurAddress();
    for (int a = 0; a < c.addresses; ++a) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + uint32_t(a));
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      for (int i = 0; i < c.per_address; ++i) {
        std::string request = Datagram(UDP_CONNECT_REQ, uint16_t(20000 + i), port_, 0, 0, 0, 5);
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      ::close(fd);
    }
    ASSERT_TRUE(wait_until([&] { return stack_->ConnectionCount() == held; })) << stack_->ConnectionCount();
    clock_.Advance(c.wait_ms);
    const std::string next = "127.0.0." + std::to_string(c.addresses + 2);
    peer_ = std::make_unique<ControlledPeer>("rudp_peer.py", std::vector<std::string>{"--bind", next});
    EXPECT_FALSE(PeerConnects(0).empty());
    EXPECT_EQ(stack_->Events(RecordingStack::kConnect)[0].key.ip, inet_addr(next.c_str()));
    EXPECT_LE(stack_->ConnectionCount(), held + (held < c.table ? 1u : 0u));
  }
}

// An address at its own half-open cap gives way only to itself: once the
// replacement age has passed, its next request takes the place of its own
// oldest handshake, while an older handshake of another address (127.0.0.3)
// is left to complete.
TEST_F(UdpStackPeerTest, AnAddressAtItsCapReplacesOnlyItsOwnOldestHandshake) {
  stack_.reset();
  peer_.reset();
  stack_ = std::make_unique<RecordingStack>(false);
  const quorv::rudp::UdpStackParams params = stack_->params();
  port_ = stack_->OpenLocal();
  ASSERT_NE(port_, 0);
  const sockaddr_in to = OurAddress();
  auto bound = [](const char* ip) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(ip);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  };
  const int capped = bound("127.0.0.2"), other = bound("127.0.0.3");
  ASSERT_GE(capped, 0);
  ASSERT_GE(other, 0);
  auto send = [&](int fd, const std::string& d) {
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(d.size());
  };
  // Sends a request from `fd` under the source port `from_port` and answers
  // the index the stack's answer names (-1 without one); answers to other
  // requests and repeats are passed over.
  auto request = [&](int fd, uint16_t from_port) {
    if (!send(fd, Datagram(UDP_CONNECT_REQ, from_port, port_, 0, 0, 0, 5))) return -1;
    int index = -1;
    wait_until(
        [&] {
          uint8_t buf[2048];
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          quorv::rudp::DatagramView v;
          if (n > 0 && quorv::rudp::ParseDatagram(buf, size_t(n), &v) == quorv::rudp::DatagramKind::kValid &&
              v.head.type == UDP_CONNECT_RES && v.head.dst_port == from_port) {
            index = v.head.src_index;
          }
          return index >= 0;
        },
        kWaitMs, 1);
    return index;
  };
  auto ok = [&](int fd, uint16_t from_port, int index) {
    return send(fd, Datagram(UDP_CONNECT_OK, from_port, port_, 0, uint8_t(index), 1, 2));
  };

  // The other address's handshake is the oldest of the table; the capped
  // address's first one is older than the rest of its own.
  const int other_index = request(other, 30000);
  ASSERT_GE(other_index, 0);
  clock_.Advance(10);
  std::vector<int> indexes;
  for (uint16_t i = 0; i < params.half_open_per_address; ++i) {
    indexes.push_back(request(capped, uint16_t(20000 + i)));
    ASSERT_GE(indexes.back(), 0) << i;
    if (i == 0) clock_.Advance(10);
  }
  ASSERT_EQ(stack_->ConnectionCount(), params.half_open_per_address + 1u);
  clock_.Advance(params.half_open_replace_after_ms);
  const uint16_t newest_port = uint16_t(20000 + params.half_open_per_address);
  const int newest = request(capped, newest_port);
  ASSERT_GE(newest, 0) << "the capped address's request after the replacement age";

  // Completions in this order: the other address, the replaced handshake,
  // the newest one; one reading thread takes them in turn.
  ASSERT_TRUE(ok(other, 30000, other_index));
  ASSERT_TRUE(ok(capped, 20000, indexes[0]));
  ASSERT_TRUE(ok(capped, newest_port, newest));
  auto connected = [&](uint32_t ip, uint16_t from_port) {
    for (const auto& e : stack_->Events(RecordingStack::kConnect)) {
      if (e.key.ip == ip && e.key.peer_port == from_port) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return connected(inet_addr("127.0.0.2"), newest_port); }, kWaitMs));
  EXPECT_TRUE(connected(inet_addr("127.0.0.3"), 30000)) << "another address's handshake was replaced";
  EXPECT_FALSE(connected(inet_addr("127.0.0.2"), 20000)) << "the capped address's oldest handshake stayed";
  EXPECT_EQ(stack_->Count(RecordingStack::kConnect), 2);
  ::close(capped);
  ::close(other);
}

}  // namespace
