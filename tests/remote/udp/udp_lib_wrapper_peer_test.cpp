// The UDP wrapper against tests/peers/rudp_peer.py on 127.0.0.1: streams
// accepted and connected with their names and bytes, reads and peeks over
// real messages, an unacknowledged write to a mute peer, connects that must
// fail, hole punching (datagrams per round, what stops it, replacement),
// the forward handshake, and Stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/file_log.h"
#include "remote/rudp/recording_stack.h"
#include "remote/udp/accepting_wrapper.h"
#include "remote/udp/punch_target.h"
#include "support/controlled_peer.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

using quorv::test::AcceptingWrapper;
using quorv::test::ControlledPeer;
using quorv::test::LogCapture;
using quorv::test::Pattern;
using quorv::test::PunchTarget;
using quorv::test::Sha256Hex;
using quorv::test::StreamCollector;
using quorv::test::to_hex;
using quorv::test::wait_until;

// The upper bound for every wait against the peer; waits return as soon as their condition holds,
// so it only limits how long a failing test hangs.
constexpr int kWaitMs = 30000;

// Short pauses: a punch round every 6 ms, a handshake every 20 ms.
quorv::udp::UdpWrapperParams FastParams() {
  quorv::udp::UdpWrapperParams p;
  p.punch_send_pause_ms = 1;
  p.punch_round_pause_ms = 5;
  p.handshake_pause_ms = 20;
  return p;
}

// PunchHello copies at most sizeof text - 1 bytes into a zeroed message, so any text stays
// terminated; tests later send only a prefix of it through Bytes.
P2P_STUNE_MSG2 Hello(const char* text = quorv::udp::kPunchText) { return quorv::test::PunchHello(text); }

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

class UdpLibWrapperPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<ControlledPeer>("rudp_peer.py", std::vector<std::string>{"--encrypt"});
    ASSERT_TRUE(peer_->ok());
    // collect_ is read only here: a test that wants no collectors sets it false, resets the
    // wrapper and calls SetUp again, which also starts a fresh peer.
    wrapper_ = std::make_unique<AcceptingWrapper>(FastParams(), collect_);
    ASSERT_TRUE(wrapper_->StartListen("127.0.0.1:0", nullptr, true));
    port_ = wrapper_->GetUdpPort();
    // Port 0 in the address lets the system choose; GetUdpPort reads back the bound port, and 0
    // would mean listening failed.
    ASSERT_NE(port_, 0);
  }

  // The peer connects to us in mode 2; answers its connection id.
  std::string PeerConnects() {
    // The answer is "OK <id>"; the id after the three-character prefix names the connection in
    // later send and disconnect commands, and waiting for CONNECTED makes sure the handshake
    // finished first.
    std::string id = peer_->Control("connect 127.0.0.1 " + std::to_string(port_) + " 2");
    EXPECT_EQ(id.compare(0, 3, "OK "), 0) << id;
    EXPECT_FALSE(peer_->Expect("CONNECTED ").empty());
    return id.substr(3);
  }
  // Datagrams of this length the peer took that were not the transport's.
  int Foreign(size_t len) {
    peer_->Drain(2);
    // Counts are cumulative over the peer's life: a test that punches twice expects 3 and then 7.
    // Length separates punch hellos (44) from forward handshakes (36).
    return peer_->Count("FOREIGN ", "len", std::to_string(len));
  }

  bool collect_ = true;
  std::unique_ptr<ControlledPeer> peer_;
  std::unique_ptr<AcceptingWrapper> wrapper_;
  unsigned short port_ = 0;
};

TEST_F(UdpLibWrapperPeerTest, AnAcceptedStreamIsNamedAndCarriesBytesBothWays) {
  std::string id = PeerConnects();
  // The peer sends 3000 bytes equal to Pattern(3000, 4); the stream is only fetched after
  // WaitAccepted, since OnAccept runs on the stack's thread.
  ASSERT_EQ(peer_->Control("send " + id + " 1 3000 4"), "OK");
  ASSERT_TRUE(wrapper_->WaitAccepted(1, kWaitMs));
  CRefObj<CUDPLibStream> s = wrapper_->Accepted(0);
  StreamCollector* c = wrapper_->Collector(0);
  ASSERT_TRUE(c->WaitForBytes(3000, kWaitMs));
  EXPECT_EQ(c->Data(), Pattern(3000, 4));
  // Peer name is the peer's address and stream name our listening address, both as ip:port.
  EXPECT_EQ(std::string(s->GetPeerName()), "127.0.0.1:" + std::to_string(peer_->port()));
  EXPECT_EQ(std::string(s->GetStreamName()), "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(s->GetStreamType(), IBaseStream::accepted);
  EXPECT_EQ(wrapper_->StreamCount(), 1u);

  // Ours to the peer: acknowledged, unacknowledged small and big.
  for (size_t size : {size_t(5000), size_t(700), size_t(1359)}) {
    // 5000 goes as an acknowledged write; 700 is a small unacknowledged message; 1359 is the size
    // from which an unacknowledged write travels as a big message and waits for its
    // acknowledgement.
    std::string m = Pattern(size, int(size % 7));
    if (size == 5000) {
      ASSERT_GE(s->Write(m.data(), m.size(), kInfiniteMs), 0);
    } else {
      ASSERT_GE(s->WriteNoAck(m.data(), m.size()), 0);
    }
    // The peer reports each message's length and SHA-256, so the content is checked without an
    // echo.
    EXPECT_FALSE(
        peer_->Expect("RECV " + id, {{"len", std::to_string(size)}, {"sha", Sha256Hex(m.data(), size)}}).empty());
  }
  // One write_completed per write; the big unacknowledged one completes only once acknowledged.
  EXPECT_TRUE(wait_until([&] { return c->WritesCompleted() == 3; }, kWaitMs));

  // The peer ends the connection: the stream hears it and leaves the map.
  ASSERT_EQ(peer_->Control("disconnect " + id), "OK");
  EXPECT_TRUE(c->WaitDisconnected(kWaitMs));
  // StreamCount reaching 0 shows the wrapper dropped the disconnected stream from its map.
  EXPECT_TRUE(wait_until([&] { return wrapper_->StreamCount() == 0; }, kWaitMs));
}

// Records reads and peeks; issues none by itself.
class ReadRecorder : public IBaseStream::IBaseHandler {
 public:
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long) override {
    // Notifications come on the stack's thread while the test reads the vectors, hence the lock.
    std::lock_guard<std::mutex> g(lock);
    if (code == IBaseStream::read_completed) reads.push_back(Bytes(buffer->GetPointer(), buffer->GetSize()));
    if (code == IBaseStream::peek_tranf) peeks.push_back(Bytes(buffer->GetPointer(), buffer->GetSize()));
    if (code == IBaseStream::write_completed) ++writes;
    return true;
  }
  std::mutex lock;
  std::vector<std::string> reads, peeks;
  int writes = 0;
};

TEST_F(UdpLibWrapperPeerTest, ReadsSpanMessagesPeeksStayInOne) {
  // Without a collector OnAccept gives the stream no handler, so nothing reads the queued messages
  // before ReadRecorder is attached.
  collect_ = false;
  wrapper_.reset();
  SetUp();
  std::string id = PeerConnects();
  ASSERT_EQ(peer_->Control("send " + id + " 1 6 1"), "OK");
  ASSERT_EQ(peer_->Control("send " + id + " 1 6 2"), "OK");
  // Both acknowledged: both were handed to the stream.
  ASSERT_FALSE(peer_->Expect("SENDOK " + id + " 2").empty());
  ASSERT_TRUE(wrapper_->WaitAccepted(1, kWaitMs));
  CRefObj<CUDPLibStream> s = wrapper_->Accepted(0);
  ReadRecorder r;
  s->Handler(&r);
  const std::string both = Pattern(6, 1) + Pattern(6, 2);
  // Ten bytes asked, six peeked: a peek stays within the first message. The read of 10 then
  // crosses into the second message and the read of 2 takes its rest.
  EXPECT_EQ(s->Peek(nullptr, 10, kInfiniteMs), 6);
  EXPECT_EQ(s->Read(nullptr, 10, kInfiniteMs), 10);
  EXPECT_EQ(s->Read(nullptr, 2, kInfiniteMs), 2);
  std::lock_guard<std::mutex> g(r.lock);
  ASSERT_EQ(r.peeks.size(), 1u);
  EXPECT_EQ(r.peeks[0], both.substr(0, 6));
  ASSERT_EQ(r.reads.size(), 2u);
  EXPECT_EQ(r.reads[0], both.substr(0, 10));
  EXPECT_EQ(r.reads[1], both.substr(10));
  // Cleared before r leaves scope, so the stream keeps no pointer to it.
  s->Handler(nullptr);
}

TEST_F(UdpLibWrapperPeerTest, AnUnacknowledgedWriteCompletesWhileThePeerIsMute) {
  std::string id = PeerConnects();
  ASSERT_TRUE(wrapper_->WaitAccepted(1, kWaitMs));
  // Once muted the peer sends no acknowledgement, yet the 200-byte unacknowledged write still
  // completes.
  ASSERT_EQ(peer_->Control("mute 1"), "OK");
  CRefObj<CUDPLibStream> s = wrapper_->Accepted(0);
  StreamCollector* c = wrapper_->Collector(0);
  std::string m = Pattern(200, 3);
  ASSERT_GE(s->WriteNoAck(m.data(), m.size()), 0);
  EXPECT_TRUE(wait_until([&] { return c->WritesCompleted() == 1; }, kWaitMs));
  // It did reach the peer (mute only keeps the peer from sending).
  EXPECT_FALSE(peer_->Expect("RECV " + id, {{"len", "200"}}).empty());
}

TEST_F(UdpLibWrapperPeerTest, WeConnectByAddressOrNameAndBadTargetsEnterNothing) {
  for (const char* target : {"127.0.0.1:", "localhost:"}) {
    SCOPED_TRACE(target);
    CRefObj<CUDPLibStream> s(new CUDPLibStream(CUDPLibStream::StreamType()));
    StreamCollector c;
    s->Handler(&c);
    ASSERT_TRUE(wrapper_->Connect(s, (target + std::to_string(peer_->port())).c_str(), 2, nullptr, 0));
    ASSERT_TRUE(c.WaitConnected(kWaitMs));
    // accepted=1 shows the peer accepted our connect; the id runs from after "CONNECTED " (10
    // characters) to the next space.
    std::string line = peer_->Expect("CONNECTED ", {{"mode", "2"}, {"accepted", "1"}});
    ASSERT_FALSE(line.empty());
    std::string peer_id = line.substr(10, line.find(' ', 10) - 10);
    // rfind(x, 0) == 0 is a prefix test: the peer name starts with the peer's address.
    EXPECT_EQ(std::string(s->GetPeerName()).rfind("127.0.0.1:" + std::to_string(peer_->port()), 0), 0u);
    EXPECT_EQ(std::string(s->GetStreamName()), "127.0.0.1:" + std::to_string(port_));
    ASSERT_EQ(peer_->Control("send " + peer_id + " 1 4000 9"), "OK");
    ASSERT_TRUE(c.WaitForBytes(4000, kWaitMs));
    EXPECT_EQ(c.Data(), Pattern(4000, 9));
    // Our Disconnect reaches the peer as reason 2.
    EXPECT_TRUE(s->Disconnect(0));
    EXPECT_FALSE(peer_->Expect("DISCONNECTED " + peer_id, {{"reason", "2"}}).empty());
    s->Handler(nullptr);
  }
  EXPECT_TRUE(wait_until([&] { return wrapper_->StreamCount() == 0; }, kWaitMs));

  const std::string peer_port = std::to_string(peer_->port());
  // Port 0, no port, a non-numeric port, a port over 65535, a name that does not resolve and the
  // any-address: each Connect fails and leaves the stream unconnected.
  for (const std::string& target :
       {std::string("127.0.0.1:0"), std::string("127.0.0.1"), std::string("127.0.0.1:abc"),
        std::string("127.0.0.1:70000"), "name.invalid:" + peer_port, "0.0.0.0:" + peer_port}) {
    SCOPED_TRACE(target);
    CRefObj<CUDPLibStream> s(new CUDPLibStream(CUDPLibStream::StreamType()));
    EXPECT_FALSE(wrapper_->Connect(s, target.c_str(), 2, nullptr, 0));
    EXPECT_FALSE(s->IsConnect());
  }
  CRefObj<CUDPLibStream> s(new CUDPLibStream(CUDPLibStream::StreamType()));
  // The overload taking ip and port apart refuses port 0 as well.
  EXPECT_FALSE(wrapper_->Connect(s, "127.0.0.1", 0, 2, nullptr, 0));
  EXPECT_EQ(wrapper_->StreamCount(), 0u);
  // A closed stack takes no connect.
  EXPECT_TRUE(wrapper_->Stop());
  EXPECT_FALSE(wrapper_->Connect(s, ("127.0.0.1:" + peer_port).c_str(), 2, nullptr, 0));
  EXPECT_EQ(wrapper_->StreamCount(), 0u);
}

TEST_F(UdpLibWrapperPeerTest, AHelloPerRoundToEachDistinctAddress) {
  // Local and public texts equal: one datagram a round, whatever the ports.
  PunchTarget local_same("127.0.0.1");
  CRefObj<CP2PHolePunchThread> t =
      wrapper_->P2PHolePunch("127.0.0.1", peer_->port(), "127.0.0.1", local_same.port(), Hello(), 3);
  ASSERT_TRUE(t);
  ASSERT_TRUE(wait_until([&] { return !t->IsRunning(); }, kWaitMs));
  EXPECT_TRUE(wait_until([&] { return Foreign(44) == 3; }, kWaitMs));
  // Received(100) waits 100 ms for each next datagram, so 0 means none came in that time.
  EXPECT_EQ(local_same.Received(100), 0);
  EXPECT_EQ(t->RoundsLeft(), 0u);

  // Texts differ: both addresses get every round.
  PunchTarget local_other("127.0.0.2");
  // A distinct local text gets its own hello each round: the peer's count rises by 4 to 7 and
  // local_other receives 4.
  t = wrapper_->P2PHolePunch("127.0.0.1", peer_->port(), "127.0.0.2", local_other.port(), Hello(), 4);
  ASSERT_TRUE(wait_until([&] { return !t->IsRunning(); }, kWaitMs));
  EXPECT_TRUE(wait_until([&] { return Foreign(44) == 7; }, kWaitMs));
  EXPECT_EQ(local_other.Received(100), 4);
}

TEST_F(UdpLibWrapperPeerTest, PunchingStopsOnAnyLongEnoughHelloAndOnTheConnection) {
  LogCapture log;
  const std::string peer_port = std::to_string(peer_->port());
  CRefObj<CP2PHolePunchThread> t =
      wrapper_->P2PHolePunch("127.0.0.1", peer_->port(), "127.0.0.1", peer_->port(), Hello(), 100000);
  ASSERT_TRUE(t);
  // Punching is under way before the bad datagrams are sent.
  ASSERT_TRUE(wait_until([&] { return Foreign(44) >= 2; }, kWaitMs));
  // 35 bytes tagged "rtun": logged as invalid, punching goes on; an
  // untagged datagram is dropped with a warning.
  P2P_STUNE_MSG2 hello = Hello("another.text");
  // "raw" makes the peer send the given bytes to our port; only the hello's first 35 bytes go.
  ASSERT_EQ(peer_->Control("raw 127.0.0.1 " + std::to_string(port_) + " " + to_hex(Bytes(&hello, 35))), "OK");
  ASSERT_EQ(peer_->Control("raw 127.0.0.1 " + std::to_string(port_) + " " +
                           to_hex("xxxx-not-a-hello-at-all-but-long-enough")),
            "OK");
  ASSERT_TRUE(log.WaitFor("[udpwrapper] receive invalid P2P_STUNE_MSG message from 127.0.0.1:" + peer_port + ",size 35",
                          LOG_LEVEL_ERROR));
  // 39 is the length of the untagged text; the logged wording is matched as it is written.
  ASSERT_TRUE(wait_until(
      [&] { return log.AnyHolds("[udpwrapper] Drop the received unkownmessage 127.0.0.1:" + peer_port + ",size 39"); },
      kWaitMs));
  const int before = Foreign(44);
  // More than two further hellos after both bad datagrams show punching went on.
  EXPECT_TRUE(wait_until([&] { return Foreign(44) > before + 2; }, kWaitMs));
  EXPECT_TRUE(t->IsRunning());
  // 36 bytes of "stbc" with another text stop it (the rest is for the peer).
  std::memcpy(hello.tag, quorv::udp::kPunchTagAlt, 4);
  ASSERT_EQ(peer_->Control("raw 127.0.0.1 " + std::to_string(port_) + " " + to_hex(Bytes(&hello, 36))), "OK");
  EXPECT_TRUE(wait_until([&] { return !t->IsRunning(); }, kWaitMs));
  // Stopped by the 36-byte hello, not by running out of rounds.
  EXPECT_GT(t->RoundsLeft(), 0u);

  // A connection that comes up from the punched address stops punching too.
  t = wrapper_->P2PHolePunch("127.0.0.1", peer_->port(), "127.0.0.1", peer_->port(), Hello(), 100000);
  ASSERT_TRUE(wait_until([&] { return Foreign(44) > before + 5; }, kWaitMs));
  // The peer connects from the address being punched; accepting that connection stops the thread.
  PeerConnects();
  ASSERT_TRUE(wrapper_->WaitAccepted(1, kWaitMs));
  EXPECT_TRUE(wait_until([&] { return !t->IsRunning(); }, kWaitMs));
  EXPECT_GT(t->RoundsLeft(), 0u);
}

TEST_F(UdpLibWrapperPeerTest, ASecondPunchReplacesTheFirst) {
  CRefObj<CP2PHolePunchThread> first =
      wrapper_->P2PHolePunch("127.0.0.1", peer_->port(), "127.0.0.1", peer_->port(), Hello(), 100000);
  ASSERT_TRUE(first);
  CRefObj<CP2PHolePunchThread> second =
      wrapper_->P2PHolePunch("127.0.0.1", peer_->port(), "127.0.0.1", peer_->port(), Hello(), 100000);
  ASSERT_TRUE(second);
  // Checked right after the second call returns: starting a punch toward the same address stops
  // the earlier thread at once.
  EXPECT_FALSE(first->IsRunning());
  EXPECT_TRUE(second->IsRunning());
  // The hello stops the thread in the map: the second.
  P2P_STUNE_MSG2 hello = Hello();
  // The full 44-byte hello.
  ASSERT_EQ(peer_->Control("raw 127.0.0.1 " + std::to_string(port_) + " " + to_hex(Bytes(&hello, 44))), "OK");
  EXPECT_TRUE(wait_until([&] { return !second->IsRunning(); }, kWaitMs));
}

TEST_F(UdpLibWrapperPeerTest, AForwardHandshakeRepeatsUntilAnsweredOrOutOfTries) {
  LogCapture log;
  // 36 bytes, so Foreign(36) counts the handshake's sends apart from 44-byte hellos.
  const std::string shake = Pattern(36, 5);
  const unsigned long ip = htonl(INADDR_LOOPBACK);
  const unsigned short peer_port = static_cast<unsigned short>(peer_->port());
  CRefObj<CForwardHandshake> h = wrapper_->ForwardHandshake(ip, peer_port, shake.data(), shake.size(), 3);
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_until([&] { return !h->IsRunning(); }, kWaitMs));
  // Three tries, three datagrams, then the thread stops unanswered.
  EXPECT_EQ(Foreign(36), 3);
  EXPECT_FALSE(h->Answered());

  // Answered: any datagram from the server ends it and goes no further.
  h = wrapper_->ForwardHandshake(ip, peer_port, shake.data(), shake.size(), 100000);
  // Cumulative: 3 from the first handshake, so at least 5 means the second one has sent at least
  // twice.
  ASSERT_TRUE(wait_until([&] { return Foreign(36) >= 5; }, kWaitMs));
  // Any datagram from the handshake's target, here 2 bytes, counts as the answer.
  ASSERT_EQ(peer_->Control("raw 127.0.0.1 " + std::to_string(port_) + " 0102"), "OK");
  EXPECT_TRUE(wait_until([&] { return !h->IsRunning(); }, kWaitMs));
  EXPECT_TRUE(h->Answered());
  const std::string from = "127.0.0.1:" + std::to_string(peer_port);
  EXPECT_TRUE(log.WaitFor("[udpwrapper] receive forward handshake message from " + from + ",size 2", LOG_LEVEL_INFO));
  EXPECT_TRUE(log.WaitFor("[udpwrapper] forward handshake thread stop " + from, LOG_LEVEL_INFO));
  // The answer went to the handshake and was not logged as an unknown message.
  EXPECT_FALSE(log.AnyHolds("receive unknown message"));
  // The next datagram from there is an unknown one again.
  ASSERT_EQ(peer_->Control("raw 127.0.0.1 " + std::to_string(port_) + " 0102"), "OK");
  EXPECT_TRUE(log.WaitFor("[udpwrapper] receive unknown message from " + from + ",size 2", LOG_LEVEL_ERROR));
}

TEST_F(UdpLibWrapperPeerTest, StopAnswersFalseWhenNotListening) {
  PeerConnects();
  ASSERT_TRUE(wrapper_->WaitAccepted(1, kWaitMs));
  StreamCollector* c = wrapper_->Collector(0);
  EXPECT_TRUE(wrapper_->Stop());
  EXPECT_TRUE(c->WaitDisconnected(kWaitMs));
  // Stop disconnects the accepted stream; the peer sees reason 2, as for our Disconnect.
  EXPECT_FALSE(peer_->Expect("DISCONNECTED ", {{"reason", "2"}}).empty());
  EXPECT_FALSE(wrapper_->IsOpen());
  // Not listening any more, so a second Stop answers false.
  EXPECT_FALSE(wrapper_->Stop());

  // A stack opened without listening stays open.
  unsigned short port = 0;
  // Open returns 0 on success and binds a stack without listening; Stop ends only listening, so it
  // answers false and the stack stays open.
  ASSERT_EQ(wrapper_->Open(port, "127.0.0.1"), 0);
  EXPECT_FALSE(wrapper_->Stop());
  EXPECT_TRUE(wrapper_->IsOpen());
  // Listening again works.
  wrapper_->Close();
  EXPECT_TRUE(wrapper_->StartListen("127.0.0.1:0", nullptr, false));
  EXPECT_TRUE(wrapper_->StartListen("127.0.0.1:0", nullptr, false));
}

}  // namespace
