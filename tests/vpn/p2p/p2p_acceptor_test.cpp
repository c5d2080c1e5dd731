// The P2P acceptor and its stack against the stand-in rendezvous server on
// the loopback: registration keys, the host's own address before and after
// the login, a refused login, hole punching, and a group's links replacing
// one another.
#include "vpn/p2p/base_p2p_acceptor.h"

#include "vpn/router/client_router_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

using namespace quorv::test;

// Records every OnAcceptorLogResult call under a mutex and stamps each with the value of `inside`
// at that moment, so a test that sets `inside` around GetLocalAddress can tell an answer given
// within the call from one given later on another thread.
class Recorder : public IGetLocalAddressHandler, public CReference {
 public:
  // AddRef and Release forward to CReference so that CRefObj can own a Recorder through either
  // base.
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  void OnAcceptorLogResult(bool ok, int member, int kind, P2PAddress address) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(Call{ok, member, kind, address, inside.load()});
  }
  struct Call {
    bool ok;
    int member;
    int kind;
    P2PAddress address;
    bool during_request;  // made before GetLocalAddress returned
  };
  // Returns a copy taken under the lock, so a test can read it while callbacks may still be
  // appending.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
  // Atomic because the callback may read it on a thread other than the one that sets it.
  std::atomic<bool> inside{false};

 private:
  std::mutex lock;
  std::vector<Call> calls;
};

// A UDP socket on the loopback that counts what arrives.
class Listener {
 public:
  // Binds with port zero, so the kernel picks a free port, which getsockname then reads back into
  // port_.
  explicit Listener(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // A receive timeout of 200 ms makes recv fail once the socket stays quiet that long, which is
    // what ends Drain.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { ::close(fd_); }
  unsigned port() const { return port_; }
  // Datagrams that arrive until 200 ms pass without one.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    char buf[2048];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Any failure, including that timeout, ends the loop with what has arrived so far.
      if (n < 0) return got;
      got.emplace_back(buf, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// The first four bytes of a key are read in host order as a counter, so the first key gives 1 and
// the second gives 2; the other twelve bytes must differ between the two keys and must not all be
// zero.
TEST(P2PAcceptor, RegistrationKeysCountFromOneAndCarryKernelRandomness) {
  CBaseP2PAcceptor acceptor(nullptr);
  const RegistrationKey first = acceptor.RegClient(nullptr);
  const RegistrationKey second = acceptor.RegClient(nullptr);
  uint32_t n1, n2;
  std::memcpy(&n1, first.b, 4);
  std::memcpy(&n2, second.b, 4);
  EXPECT_EQ(n1, 1u);
  EXPECT_EQ(n2, 2u);
  EXPECT_NE(std::memcmp(first.b + 4, second.b + 4, 12), 0);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(first.b + 4), 12), std::string(12, '\0'));
  // Once deleted, the key must no longer be found.
  acceptor.DelClient(first);
  EXPECT_FALSE(acceptor.FindClient(first));
}

// Runs the rendezvous server script and waits for its READY line, whose text begins with the port
// it bound.
struct RendezvousLab {
  std::unique_ptr<ChildProcess> server;
  std::string address;
  bool Start(const std::vector<std::string>& args = {}) {
    server = std::make_unique<ChildProcess>(python_peer("p2p_server.py", args));
    const std::string ready = server->wait_for("READY ");
    // An empty result means no READY line came, and Start fails.
    if (ready.empty()) return false;
    address = "127.0.0.1:" + ready.substr(0, ready.find(' '));
    return true;
  }
};

TEST(P2PAcceptor, OwnAddressComesFromTheLoginAndLaterRequestsAreAnsweredAtOnce) {
  RendezvousLab lab;
  ASSERT_TRUE(lab.Start());
  CBaseP2PAcceptor acceptor(nullptr);
  acceptor.SetP2PServer(lab.address, "SHA1:test;credential");
  CRefObj<Recorder> early(new Recorder), late(new Recorder);

  // While `inside` is true, any callback is marked as made during the request; the first request
  // has to wait for the login, so its answer must come later.
  early->inside = true;
  EXPECT_TRUE(acceptor.GetLocalAddress(9, 0, early.get()));
  early->inside = false;
  ASSERT_TRUE(wait_until([&] { return early->Calls().size() == 1; }, 20000));
  const Recorder::Call c = early->Calls()[0];
  EXPECT_TRUE(c.ok);
  EXPECT_FALSE(c.during_request);
  EXPECT_EQ(c.member, 9);
  EXPECT_EQ(c.kind, 0);
  // On the loopback there is no NAT, so both the public port and the local port equal the stack's
  // own UDP port.
  EXPECT_EQ(c.address.public_ip, inet_addr("127.0.0.1"));
  EXPECT_EQ(c.address.public_port, acceptor.Stack()->GetLocalPort());
  EXPECT_EQ(c.address.local_port, acceptor.Stack()->GetLocalPort());
  // The server prints the login it received, which must carry the credential given to
  // SetP2PServer.
  const std::string login = lab.server->wait_for("LOGIN ");
  EXPECT_NE(login.find("credential=SHA1:test;credential"), std::string::npos) << login;

  // Once the login is done, the address is known, and the answer is given before GetLocalAddress
  // returns, so no waiting is needed here.
  late->inside = true;
  EXPECT_TRUE(acceptor.GetLocalAddress(11, 2, late.get()));
  late->inside = false;
  ASSERT_EQ(late->Calls().size(), 1u);
  EXPECT_TRUE(late->Calls()[0].during_request);
  EXPECT_EQ(late->Calls()[0].kind, 2);
  acceptor.Stop();
}

// With the server started as "--refuse 3", the login fails and both queued requests are answered
// with ok false; the second also gets a zero public address.
TEST(P2PAcceptor, ARefusedLoginAnswersEveryWaiterWithFailure) {
  RendezvousLab lab;
  ASSERT_TRUE(lab.Start({"--refuse", "3"}));
  CBaseP2PAcceptor acceptor(nullptr);
  acceptor.SetP2PServer(lab.address, "SHA1:test;credential");
  CRefObj<Recorder> a(new Recorder), b(new Recorder);
  EXPECT_TRUE(acceptor.GetLocalAddress(9, 1, a.get()));
  EXPECT_TRUE(acceptor.GetLocalAddress(10, 2, b.get()));
  ASSERT_TRUE(wait_until([&] { return a->Calls().size() == 1 && b->Calls().size() == 1; }, 30000));
  EXPECT_FALSE(a->Calls()[0].ok);
  EXPECT_FALSE(b->Calls()[0].ok);
  EXPECT_EQ(b->Calls()[0].address.public_ip, 0u);
  acceptor.Stop();
}

// With an empty server address, no stack is made and GetLocalAddress refuses at once.
TEST(P2PAcceptor, NoServerNoAddress) {
  CBaseP2PAcceptor acceptor(nullptr);
  acceptor.SetP2PServer("", "");
  CRefObj<Recorder> r(new Recorder);
  EXPECT_FALSE(acceptor.GetLocalAddress(9, 0, r.get()));
  EXPECT_FALSE(acceptor.Stack());
}

// FakeClock stands in for the acceptor's time source, so each Advance(1000) opens exactly one new
// second for DrivePunches.
TEST(P2PAcceptor, APunchNodeOfTwentyIsPunchedTwentyOneTimesAtMostOncePerSecond) {
  FakeClock clock;
  Listener local("127.0.0.1"), other("127.0.0.1"), near("127.0.0.2");
  CBaseP2PAcceptor acceptor(nullptr);
  // A server that never answers: the stack is made and stays unlogged.
  acceptor.SetP2PServer("127.0.0.1:9", "x");
  CRefObj<Recorder> r(new Recorder);
  ASSERT_TRUE(acceptor.GetLocalAddress(1, 0, r.get()));
  ASSERT_TRUE(acceptor.Stack());

  P2P_STUNE_MSG2 hello{};
  std::memcpy(hello.tag, "rtun", 4);
  // Equal texts: one hello per punch.
  acceptor.P2PHolePunch(5, "127.0.0.1", local.port(), "127.0.0.1", local.port(), hello, 20, 0);
  EXPECT_EQ(local.Drain().size(), 1u);
  acceptor.DrivePunches();
  EXPECT_EQ(local.Drain().size(), 1u);
  acceptor.DrivePunches();  // the same second: nothing
  EXPECT_EQ(local.Drain().size(), 0u);
  // Two hellos have already been seen: one sent by P2PHolePunch itself and one from the first
  // DrivePunches.
  int total = 2;
  for (int i = 0; i < 30; ++i) {
    clock.Advance(1000);
    acceptor.DrivePunches();
    total += int(local.Drain().size());
  }
  // 21 is the hello sent at the call plus 20 driven ones, one per second, even though 30 seconds
  // pass.
  EXPECT_EQ(total, 21);
  // After its last punch the node is removed.
  EXPECT_EQ(acceptor.PunchCount(), 0u);

  // Different texts: one hello to each address.
  acceptor.P2PHolePunch(6, "127.0.0.1", other.port(), "127.0.0.2", near.port(), hello, 0, 0);
  EXPECT_EQ(near.Drain().size(), 1u);
  EXPECT_EQ(other.Drain().size(), 1u);
  EXPECT_EQ(acceptor.PunchCount(), 0u);
  acceptor.Stop();
}

// A hello datagram as a member sends it: its local and public address words.
std::string Hello(uint32_t local_ip, unsigned local_port, uint32_t public_ip, unsigned public_port) {
  // Value-initialized, so every field not set below is zero.
  P2P_STUNE_MSG2 hello{};
  std::memcpy(hello.tag, "rtun", 4);
  hello.local_ip = local_ip;
  hello.local_port = local_port;
  hello.public_ip = public_ip;
  hello.public_port = public_port;
  // The datagram is the struct's raw bytes, exactly as sizeof gives them.
  return std::string(reinterpret_cast<const char*>(&hello), sizeof hello);
}

// Binds only the source address, with port zero, so each send comes from a new kernel-chosen port,
// as a NAT mapping would.
void SendFrom(const char* ip, const std::string& data, unsigned port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr(ip);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

TEST(P2PAcceptor, AHelloRedirectsAPendingConnectOnlyFromTheMembersOwnAddresses) {
  LogCapture log;
  // The member sits at 127.0.0.1: nothing answers at the port dialled.
  Listener silent("127.0.0.1");
  CBaseP2PAcceptor acceptor(nullptr);
  acceptor.SetP2PServer("127.0.0.1:9", "x");
  CRefObj<Recorder> r(new Recorder);
  ASSERT_TRUE(acceptor.GetLocalAddress(1, 0, r.get()));
  CRefObj<CVpnP2pStack> stack = acceptor.Stack();
  ASSERT_TRUE(stack);
  CRefObj<CP2PManager> manager(new CP2PManager);
  const uint32_t member_ip = inet_addr("127.0.0.1");
  const IP_PORT_INFO own{inet_addr("127.0.0.1"), stack->GetLocalPort()};
  const IP_PORT_INFO peer{member_ip, static_cast<uint16_t>(silent.port())};
  // The local and public addresses are the same on each side, pointing the member at a port where
  // nothing answers, so the connect stays pending as the one outgoing entry.
  ASSERT_TRUE(acceptor.EstablishP2P(own, own, peer, peer, 0, RegistrationKey{}, 4, 9, manager.get()));
  ASSERT_EQ(stack->OutgoingCount(), 1u);
  // The hello names the member's address at the dialled port for both its local and public words.
  const std::string hello = Hello(member_ip, silent.port(), member_ip, silent.port());

  // Naming the member's addresses, but sent from elsewhere: ignored.
  SendFrom("127.0.0.2", hello, stack->GetLocalPort());
  // This waits long enough for the stack to read the hello; the check only shows that no reconnect
  // was logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(log.AnyHolds("reconnecting our"));
  // From the member's own address (another port, as a NAT maps it): the
  // connect is made again towards where the hello came from.
  SendFrom("127.0.0.1", hello, stack->GetLocalPort());
  EXPECT_TRUE(wait_until([&] { return log.AnyHolds("reconnecting our"); }));
  // The old entry goes, the new connect's entry comes.
  EXPECT_TRUE(wait_until([&] { return stack->OutgoingCount() == 1; }));
  acceptor.Stop();
}

// Member 9 is given a second link with the same address and peer port but a different index.
TEST(P2PManager, ANewerLinkReplacesTheOldOneWhichCannotRemoveIt) {
  CRefObj<CP2PManager> m(new CP2PManager);
  SOCK_INDEX first, second, old;
  first.ip = inet_addr("10.0.0.2");
  first.peer_port = 4000;
  second = first;
  second.index = 1;
  // The first add replaces nothing, so it returns false.
  EXPECT_FALSE(m->AddP2PMember(9, first, old));
  SOCK_INDEX got;
  ASSERT_TRUE(m->GetMemberHandler(9, got));  // now cached
  EXPECT_EQ(got, first);
  // The second add returns true and hands back the link it replaced in `old`.
  EXPECT_TRUE(m->AddP2PMember(9, second, old));
  EXPECT_EQ(old, first);
  ASSERT_TRUE(m->GetMemberHandler(9, got));
  EXPECT_EQ(got, second);
  // A delete that names the replaced link does not match the current one, so it fails and member 9
  // keeps `second`.
  EXPECT_FALSE(m->DelP2PMember(9, first));
  ASSERT_TRUE(m->GetMemberHandler(9, got));
  EXPECT_EQ(got, second);
  // A delete without a link removes the member outright.
  EXPECT_TRUE(m->DelP2PMember(9));
  EXPECT_FALSE(m->GetMemberHandler(9, got));
}

}  // namespace
