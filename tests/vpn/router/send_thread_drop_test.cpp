// A group's router connection that drops while its own send thread writes:
// the write that finds the connection gone is made to fail on the send
// thread itself (a probed socket stream under the TLS layer), in both orders
// of the last references: another thread drops its last one while the send
// thread is still inside its loop, or the send thread's own hold during the
// write is the last. Also the address request answered at once on the send
// thread, whose forward is the failing write. Each time the handler and its
// chain must be freed once, after the send thread has ended, and the group
// must be handed back for the usual refresh. Then the same drop found by the
// P2P stack's thread ends the group on the reactor thread, and StopGroups
// waits for a send thread whose posted end a stopped reactor will not run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "core/base/task_bind.h"
#include "core/buffer/mem_alloctor.h"
#include "core/tls/tls_trust.h"
#include "router_peer.h"
#include "support/child_process.h"
#include "support/net_namespace.h"
#include "support/tap_interfaces.h"
#include "support/temp_dir.h"
#include "support/timer_turn.h"
#include "support/wait_until.h"
#include "vpn/client/base_vpn_client.h"
#include "vpn/router/client_router_handler.h"

namespace {

using namespace quorv::test;

bool ThreadAlive(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid);
  return ::access(path.c_str(), F_OK) == 0;
}

// What the test sees of one router connection's socket stream.
struct StreamProbe {
  std::atomic<bool> freeze_reads{false};  // nothing more is read, and no read waits on the reactor
  std::atomic<int> frozen_reads{0};
  std::atomic<bool> fail_write{false};  // the next write fails, on the thread that makes it
  std::atomic<pid_t> failed_on{0};
  std::atomic<pid_t> send_thread{0};  // must have ended before the stream is freed
  std::atomic<int> freed{0};
  std::atomic<int> freed_while_send_thread_ran{0};
};

class ProbedSockStream : public CRouterSockStream {
 public:
  explicit ProbedSockStream(StreamProbe* probe) : probe_(probe) {}
  ~ProbedSockStream() override {
    const pid_t tid = probe_->send_thread.load();
    if (tid != 0 && ThreadAlive(tid)) ++probe_->freed_while_send_thread_ran;
    ++probe_->freed;
  }

  bool readbyflag(char* buffer, long size, long& received, long ms, int flags) override {
    if (probe_->freeze_reads.load()) {
      received = 0;
      ++probe_->frozen_reads;
      return true;
    }
    return CRouterSockStream::readbyflag(buffer, size, received, ms, flags);
  }

 protected:
  bool write(const char* src, long size, long& sent, long ms) override {
    if (probe_->fail_write.exchange(false)) {
      probe_->failed_on = ::gettid();
      sent = 0;
      errno = ECONNRESET;
      return false;
    }
    return CRouterSockStream::write(src, size, sent, ms);
  }

 private:
  StreamProbe* const probe_;
};

class RecordingClient : public CBaseVpnClient {
 public:
  RecordingClient() : CBaseVpnClient("") {}
  ~RecordingClient() override { StopGroups(); }
  void OnJoinGroup(CClientRouterHandler*) override { ++joins; }
  void OnDisconnectGroup(CClientRouterHandler*) override {
    drop_thread = ::gettid();
    ++drops;
  }
  void OnGroupMemberInfoUpdate(CClientRouterHandler*) override { ++member_updates; }
  std::atomic<int> joins{0}, drops{0}, member_updates{0};
  std::atomic<pid_t> drop_thread{0};
};

// Answers the host's own address once the rendezvous server gave it.
class AddressWaiter : public IGetLocalAddressHandler, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  void OnAcceptorLogResult(bool ok, int, int, P2PAddress) override { (ok ? known : failed) = true; }
  std::atomic<bool> known{false}, failed{false};
};

// A unicast frame from the host (member 7) to member 9.
CRefObj<IBuffer> FrameToMember9() {
  const unsigned char head[14] = {2, 0, 9, 0, 0, 0, 2, 0, 7, 0, 0, 0, 0x08, 0x00};
  std::string frame(reinterpret_cast<const char*>(head), sizeof head);
  frame.append(46, '\x55');
  return cpy2buf(frame.data(), frame.size());
}

// The rendezvous stand-in; its address, or empty when it did not start.
std::string StartRendezvous(std::unique_ptr<ChildProcess>& server) {
  server = std::make_unique<ChildProcess>(python_peer("p2p_server.py", {}));
  const std::string ready = server->wait_for("READY ");
  return ready.empty() ? "" : "127.0.0.1:" + ready.substr(0, ready.find(' '));
}

enum class Case {
  kOtherThreadDropsLastWhileSendThreadInside,
  kSendThreadsOwnHoldIsLast,
  kAddressAnsweredAtOnceOnSendThread,
};

void RunCase(Case which) {
  TempDir dir;
  TestCerts certs;
  ASSERT_TRUE(make_test_certs(dir.path(), &certs));
  SetExtraCaFile(certs.ca_cert);
  RouterPeer router(dir.path(), certs, "127.0.0.1:0", {7, 9}, {55});
  ASSERT_GT(router.port(), 0);
  std::unique_ptr<ChildProcess> rendezvous;

  StreamProbe probe;
  std::atomic<bool> in_hook{false}, released{false};
  RecordingClient client;
  client.router_stream_factory = [&] { return CRefObj<CRouterSockStream>(new ProbedSockStream(&probe)); };
  client.send_pass_hook = [&](CClientRouterHandler*) {
    probe.send_thread = ::gettid();
    if (probe.failed_on.load() != ::gettid() || in_hook.exchange(true)) return;
    // The pass whose write met the drop is over; the test thread lets go of
    // its reference while this thread is still inside its loop.
    if (which == Case::kOtherThreadDropsLastWhileSendThreadInside) wait_until([&] { return released.load(); });
  };
  ASSERT_TRUE(client.SetSession(router.Session(7, "127.0.0.1")));
  if (which == Case::kAddressAnsweredAtOnceOnSendThread) {
    const std::string address = StartRendezvous(rendezvous);
    ASSERT_FALSE(address.empty());
    client.P2PAcceptor().SetP2PServer(address, "SHA1:test;credential");
    CRefObj<AddressWaiter> waiter(new AddressWaiter);
    ASSERT_TRUE(client.P2PAcceptor().GetLocalAddress(1, 0, waiter.get()));
    ASSERT_TRUE(wait_until([&] { return waiter->known.load() || waiter->failed.load(); }, 20000));
    ASSERT_TRUE(waiter->known.load());
  } else {
    // No rendezvous server: the request for a link fails at once, writing nothing.
    client.P2PAcceptor().SetP2PServer("", "");
  }

  client.JoinGroup(VpnGroupItem(55, 0, "lab", "", "", "", ""));
  ASSERT_TRUE(wait_until([&] { return client.joins == 1 && client.member_updates >= 1; }));
  CRefObj<CClientRouterHandler> handler = client.FindGroup(55);
  ASSERT_TRUE(handler);
  // Member 9 is listed, so that a frame to it goes to the router.
  const int updates = client.member_updates;
  router.Command(
      R"(members 55 <members reset="1"><member id="7"><status>1</status><macaddr>02-00-07-00-00-00</macaddr></member>)"
      R"(<member id="9"><status>1</status><macaddr>02-00-09-00-00-00</macaddr></member></members>)");
  ASSERT_TRUE(wait_until([&] { return client.member_updates == updates + 1; }));
  ASSERT_EQ(handler->Members()->GetMemberCount(), 2);

  // From now on the reactor holds no read of this connection: the last
  // references are the ones the test chooses.
  probe.freeze_reads = true;
  router.Command("raw 7 80009 " + std::string(40, '0'));
  ASSERT_TRUE(wait_until([&] { return probe.frozen_reads.load() > 0; }));
  ASSERT_TRUE(TimerTurn(client.Reactor()));

  if (which != Case::kOtherThreadDropsLastWhileSendThreadInside) handler = nullptr;
  probe.fail_write = true;
  EXPECT_TRUE(client.GetEthDriver()->OnNewFrame(FrameToMember9().get()));
  if (which == Case::kOtherThreadDropsLastWhileSendThreadInside) {
    ASSERT_TRUE(wait_until([&] { return in_hook.load(); }));
    handler = nullptr;
    released = true;
  }

  ASSERT_TRUE(wait_until([&] { return probe.freed.load() == 1; }));
  EXPECT_NE(probe.failed_on.load(), 0);
  EXPECT_EQ(probe.failed_on.load(), probe.send_thread.load()) << "the drop was met on the send thread";
  EXPECT_EQ(probe.freed_while_send_thread_ran.load(), 0);
  EXPECT_EQ(client.drops, 1);
  EXPECT_FALSE(client.FindGroup(55));
  EXPECT_TRUE(wait_until([&] { return client.RefreshesArmed() == 1; }));
  EXPECT_EQ(client.LastRefreshDelay(), 60000);
  EXPECT_EQ(probe.freed.load(), 1);
}

TEST(SendThreadDrop, TheHandlerIsFreedOnceAfterItsSendThreadEnded) {
  if (!can_use_tap_cards()) GTEST_SKIP() << "needs root and tap cards";
  const struct {
    Case which;
    const char* name;
  } cases[] = {
      {Case::kOtherThreadDropsLastWhileSendThreadInside, "another thread drops the last reference"},
      {Case::kSendThreadsOwnHoldIsLast, "the send thread's own hold is the last"},
      {Case::kAddressAnsweredAtOnceOnSendThread, "a link request answered at once on the send thread"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_in_net_namespace([&] { RunCase(c.which); }), 0) << c.name;
}

void P2PStackWriteFindsTheDrop() {
  TempDir dir;
  TestCerts certs;
  ASSERT_TRUE(make_test_certs(dir.path(), &certs));
  SetExtraCaFile(certs.ca_cert);
  RouterPeer router(dir.path(), certs, "127.0.0.1:0", {7, 9}, {55});
  ASSERT_GT(router.port(), 0);
  std::unique_ptr<ChildProcess> rendezvous;
  const std::string address = StartRendezvous(rendezvous);
  ASSERT_FALSE(address.empty());
  StreamProbe probe;
  RecordingClient client;
  client.router_stream_factory = [&] { return CRefObj<CRouterSockStream>(new ProbedSockStream(&probe)); };
  ASSERT_TRUE(client.SetSession(router.Session(7, "127.0.0.1")));
  client.P2PAcceptor().SetP2PServer(address, "SHA1:test;credential");
  std::atomic<pid_t> reactor_thread{0};
  client.Reactor().SetTimer(ITaskBind([&] { reactor_thread = ::gettid(); }), 0, true);
  client.JoinGroup(VpnGroupItem(55, 0, "lab", "", "", "", ""));
  ASSERT_TRUE(wait_until([&] { return client.joins == 1 && reactor_thread.load() != 0; }));
  CRefObj<CClientRouterHandler> handler = client.FindGroup(55);
  ASSERT_TRUE(handler);

  probe.fail_write = true;
  EXPECT_TRUE(handler->SendP2PRequest(9));
  handler = nullptr;
  ASSERT_TRUE(wait_until([&] { return probe.freed.load() == 1; }, 30000));
  EXPECT_NE(probe.failed_on.load(), 0);
  EXPECT_NE(probe.failed_on.load(), reactor_thread.load());
  EXPECT_NE(probe.failed_on.load(), ::gettid());
  EXPECT_EQ(client.drops, 1);
  EXPECT_EQ(client.drop_thread.load(), reactor_thread.load());
  EXPECT_TRUE(wait_until([&] { return client.RefreshesArmed() == 1; }));
}

// The host's own address arrives on the P2P stack's thread, whose forward to
// the member is the write that finds the connection gone: the disconnect is
// finished on the reactor thread, as every other notification.
TEST(SendThreadDrop, ADropFoundByTheP2PStacksWriteEndsTheGroupOnTheReactor) {
  if (!can_use_tap_cards()) GTEST_SKIP() << "needs root and tap cards";
  EXPECT_EQ(run_in_net_namespace(P2PStackWriteFindsTheDrop), 0);
}


// The client ends while a send thread that met the drop is still inside its
// loop, its reactor stopped first so that the posted end of the group never
// runs: StopGroups must not return before that thread has ended, nor free the
// handler under it. The send thread waits (bounded) for StopGroups to return.
void StopGroupsWaitsForTheSendThread() {
  TempDir dir;
  TestCerts certs;
  ASSERT_TRUE(make_test_certs(dir.path(), &certs));
  SetExtraCaFile(certs.ca_cert);
  RouterPeer router(dir.path(), certs, "127.0.0.1:0", {7, 9}, {55});
  ASSERT_GT(router.port(), 0);
  StreamProbe probe;
  std::atomic<bool> in_hook{false}, stop_returned{false}, returned_while_inside{false}, hook_left{false};
  {
    RecordingClient client;
    client.router_stream_factory = [&] { return CRefObj<CRouterSockStream>(new ProbedSockStream(&probe)); };
    client.send_pass_hook = [&](CClientRouterHandler*) {
      probe.send_thread = ::gettid();
      if (probe.failed_on.load() != ::gettid() || in_hook.exchange(true)) return;
      wait_until([&] { return stop_returned.load(); }, 2000);
      returned_while_inside = stop_returned.load();
      hook_left = true;
    };
    ASSERT_TRUE(client.SetSession(router.Session(7, "127.0.0.1")));
    client.P2PAcceptor().SetP2PServer("", "");
    client.JoinGroup(VpnGroupItem(55, 0, "lab", "", "", "", ""));
    ASSERT_TRUE(wait_until([&] { return client.joins == 1 && client.member_updates >= 1; }));
    CRefObj<CClientRouterHandler> handler = client.FindGroup(55);
    ASSERT_TRUE(handler);
    const int updates = client.member_updates;
    router.Command(
        R"(members 55 <members reset="1"><member id="7"><status>1</status><macaddr>02-00-07-00-00-00</macaddr></member>)"
        R"(<member id="9"><status>1</status><macaddr>02-00-09-00-00-00</macaddr></member></members>)");
    ASSERT_TRUE(wait_until([&] { return client.member_updates == updates + 1; }));
    handler = nullptr;
    ASSERT_TRUE(client.Reactor().Stop());

    probe.fail_write = true;
    EXPECT_TRUE(client.GetEthDriver()->OnNewFrame(FrameToMember9().get()));
    ASSERT_TRUE(wait_until([&] { return in_hook.load(); }));
    std::thread stopper([&] {
      client.StopGroups();
      stop_returned = true;
    });
    stopper.join();
    ASSERT_TRUE(wait_until([&] { return hook_left.load(); }));
    EXPECT_FALSE(returned_while_inside.load());
    EXPECT_EQ(probe.failed_on.load(), probe.send_thread.load());
  }
  EXPECT_EQ(probe.freed.load(), 1);
  EXPECT_EQ(probe.freed_while_send_thread_ran.load(), 0);
}

TEST(SendThreadDrop, StopGroupsWaitsForASendThreadWhoseEndTheReactorWillNotRun) {
  if (!can_use_tap_cards()) GTEST_SKIP() << "needs root and tap cards";
  EXPECT_EQ(run_in_net_namespace(StopGroupsWaitsForTheSendThread), 0);
}

}  // namespace
