// The group's router connection against the stand-in router: preamble and
// group logon, logon results, forwards at the edges of their layout, the
// echo time-out, leave and drop, and the P2P request window.
#include "vpn/router/client_router_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/tls/tls_trust.h"
#include "router_peer.h"
#include "support/fake_clock.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/net_namespace.h"
#include "support/tap_interfaces.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "vpn/client/base_vpn_client.h"
#include "vpn/router/router_messages.h"

namespace {

using namespace quorv::test;

// Counts the client's group callbacks. The counters are atomic so that wait_until can poll them
// while the client's callbacks change them.
class RecordingClient : public CBaseVpnClient {
 public:
  RecordingClient() : CBaseVpnClient("") {}
  // StopGroups runs here, while the object is still a RecordingClient, so that any callback fired
  // during the stop reaches these overrides; in the base destructor it would reach the base
  // versions instead.
  ~RecordingClient() override { StopGroups(); }
  void OnJoinGroup(CClientRouterHandler*) override { ++joins; }
  void OnLeaveGroup(CClientRouterHandler*) override { ++leaves; }
  void OnDisconnectGroup(CClientRouterHandler*) override { ++drops; }
  void OnGroupMemberInfoUpdate(CClientRouterHandler*) override { ++member_updates; }
  std::atomic<int> joins{0}, leaves{0}, drops{0}, member_updates{0};
};

// A forward body as the router relays it: source, target, L, the inner
// message (head of `inner_total` claimed bytes and `inner_body`), `trailer`
// bytes. `length_word` overrides L when not -1.
std::string Forward(uint32_t source, uint32_t target, uint32_t type, const std::string& inner_body, size_t trailer,
                    int64_t length_word = -1, int64_t inner_total = -1) {
  // The inner head's total word, at offset 8, defaults to 20 plus the body size. A 4-byte stamp
  // gives 24. Passing inner_total lets a test claim a size the bytes do not have.
  const uint32_t total = inner_total < 0 ? uint32_t(20 + inner_body.size()) : uint32_t(inner_total);
  std::string inner(20, '\0');
  std::memcpy(&inner[8], &total, 4);
  std::memcpy(&inner[12], &type, 4);
  inner += inner_body;
  // L defaults to the real inner size, so with a 4-byte stamp the forward is 12 + 24 bytes plus
  // `trailer`. A length_word of 16 makes L disagree with the 20-byte inner head that is actually
  // there.
  const uint32_t l = length_word < 0 ? uint32_t(inner.size()) : uint32_t(length_word);
  std::string body(12, '\0');
  std::memcpy(&body[0], &source, 4);
  std::memcpy(&body[4], &target, 4);
  std::memcpy(&body[8], &l, 4);
  // Layout: source at 0, target at 4, L at 8, then the inner message and the zero trailer.
  return body + inner + std::string(trailer, '\0');
}

std::string Hex(const std::string& bytes) { return to_hex(bytes); }

struct Lab {
  TempDir dir;
  TestCerts certs;
  std::unique_ptr<RouterPeer> router;
  bool Start() {
    if (!make_test_certs(dir.path(), &certs)) return false;
    SetExtraCaFile(certs.ca_cert);
    // Port 0 lets the system choose the port, so port() > 0 is the only sign that the router is
    // listening.
    router = std::make_unique<RouterPeer>(dir.path(), certs, "127.0.0.1:0", std::vector<uint32_t>{7, 9},
                                          std::vector<int>{55});
    return router->port() > 0;
  }
};

// Every test here needs tap cards; without them it is skipped rather than failed.
bool Skip() { return !can_use_tap_cards(); }

TEST(ClientRouterHandler, JoinsWithTheIdentityServerAsHostAndReadsForwardsToTheLetter) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  // The body runs in a fresh network namespace, and a zero result means it finished with no failed
  // assertion.
  EXPECT_EQ(run_in_net_namespace([] {
              FakeClock clock;
              Lab lab;
              ASSERT_TRUE(lab.Start());
              LogCapture log;
              RecordingClient client;
              VpnClientSession session = lab.router->Session(7, "127.0.0.1");
              ASSERT_TRUE(client.SetSession(session));
              client.JoinGroup(VpnGroupItem(55, 0, "lab", "", "", "", ""));
              // An empty group server: the identity's server goes in the preamble.
              EXPECT_EQ(lab.router->out().wait_for("PREAMBLE host="), session.server);
              // A join alone is not enough: the member list must also have arrived, or the member
              // count below could read 0.
              ASSERT_TRUE(wait_until([&] { return client.joins == 1 && client.member_updates >= 1; }));
              CRefObj<CClientRouterHandler> handler = client.FindGroup(55);
              ASSERT_TRUE(handler);
              EXPECT_EQ(handler->GetMemberID(), 7u);
              // Only this member is in the group, so the list holds one entry.
              EXPECT_EQ(handler->Members()->GetMemberCount(), 1);
              EXPECT_TRUE(log.WaitFor("[VPN] joined group OK. client id: 7"));

              // Every byte handed to the connection is written in the end.
              EXPECT_TRUE(wait_until([&] { return handler->PendingWriteBytes() == 0; }));

              // No echo ever: the keep-alive never closes the connection.
              lab.router->Command("mute 7 1");
              // While no echo has ever been seen, the keep-alive has no last echo to time from, so
              // even 1000 s of silence keep the connection open.
              EXPECT_TRUE(handler->KeepAlive());
              clock.Advance(1000 * 1000);
              EXPECT_TRUE(handler->KeepAlive());
              EXPECT_FALSE(handler->EchoSeen());

              const std::string stamp(4, '\x01');
              // 12 + L + 4 bytes, and an inner head claiming fewer than 20 bytes: refused.
              lab.router->Command("raw 7 80009 " + Hex(Forward(7, 7, vpn_router::kInnerEcho, stamp, 4)));
              // The inner head claims 16 bytes, fewer than its own 20-byte head.
              lab.router->Command("raw 7 80009 " + Hex(Forward(7, 7, vpn_router::kInnerEcho, stamp, 0, -1, 16)));
              // L of 16 is shorter than the 20-byte inner head, which itself claims 16. This is
              // the third refusal the log count waits for.
              lab.router->Command("raw 7 80009 " + Hex(Forward(7, 7, vpn_router::kInnerEcho, "", 0, 16, 16)));
              ASSERT_TRUE(wait_until([&] { return log.Count("[VPN] Invalid Forward Package.") == 3; }));
              EXPECT_FALSE(handler->EchoSeen());
              // Exactly 12 + L bytes (no trailer): taken.
              lab.router->Command("raw 7 80009 " + Hex(Forward(7, 7, vpn_router::kInnerEcho, stamp, 0)));
              ASSERT_TRUE(wait_until([&] { return handler->EchoSeen(); }));

              // After an echo, 120 s without one close the connection.
              clock.Advance(119 * 1000);
              EXPECT_TRUE(handler->KeepAlive());
              clock.Advance(2 * 1000);
              EXPECT_FALSE(handler->KeepAlive());
              EXPECT_TRUE(log.WaitFor("[VPN] client keepalive timed out"));
              ASSERT_TRUE(wait_until([&] { return client.drops == 1; }));
              EXPECT_FALSE(client.FindGroup(55));
              // A dropped group arms a single refresh, 60 000 ms ahead.
              EXPECT_TRUE(wait_until([&] { return client.RefreshesArmed() == 1; }));
              EXPECT_EQ(client.LastRefreshDelay(), 60000);
            }),
            0);
}

TEST(ClientRouterHandler, LogonResultsLeaveAndDrop) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  EXPECT_EQ(run_in_net_namespace([] {
              Lab lab;
              ASSERT_TRUE(lab.Start());
              LogCapture log;
              RecordingClient client;
              ASSERT_TRUE(client.SetSession(lab.router->Session(7, "127.0.0.1")));

              // 15 bytes: ignored, the host stays outside the group.
              lab.router->Command("login_reply 1007 000000000700000000000000000000");
              client.JoinGroup(VpnGroupItem(55, 0, "lab", "", "router.example:1", "", ""));
              EXPECT_EQ(lab.router->out().wait_for("PREAMBLE host="), "router.example:1");
              ASSERT_TRUE(log.WaitFor("Invalid Package."));
              CRefObj<CClientRouterHandler> handler = client.FindGroup(55);
              ASSERT_TRUE(handler);
              // The connection stays up but without a member id, and OnJoinGroup never fires.
              EXPECT_EQ(handler->GetMemberID(), 0u);
              EXPECT_EQ(client.joins, 0);

              // The router drops the connection: OnDisconnectGroup, the group
              // goes, a refresh in 60 s.
              lab.router->Command("drop 7");
              ASSERT_TRUE(wait_until([&] { return client.drops == 1; }));
              EXPECT_TRUE(wait_until([&] { return client.RefreshesArmed() == 1; }));
              EXPECT_EQ(client.LastRefreshDelay(), 60000);
              // Releases the test's own reference to the dropped handler before checking that the
              // client no longer lists the group.
              handler = nullptr;
              EXPECT_FALSE(client.FindGroup(55));

              client.JoinGroup(VpnGroupItem(55, 0, "lab", "", "", "", ""));
              ASSERT_TRUE(wait_until([&] { return client.joins == 1; }));
              handler = client.FindGroup(55);
              ASSERT_TRUE(handler);
              EXPECT_EQ(handler->GetMemberID(), 7u);
              // Told to leave: OnLeaveGroup instead.
              lab.router->Command("leave 7");
              ASSERT_TRUE(wait_until([&] { return client.leaves == 1; }));
              // A leave counts only as a leave; the drop count is still the one from the earlier
              // drop.
              EXPECT_EQ(client.drops, 1);
              EXPECT_TRUE(log.WaitFor("[VPN] Received leave group message"));
              EXPECT_FALSE(client.FindGroup(55));
              // A leave also arms a refresh of 60 s, the second one in this test.
              EXPECT_TRUE(wait_until([&] { return client.RefreshesArmed() == 2; }));
              EXPECT_EQ(client.LastRefreshDelay(), 60000);
            }),
            0);
}

TEST(ClientRouterHandler, FramesBeyondTheWriteCapAreDroppedAndCounted) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  EXPECT_EQ(run_in_net_namespace([] {
              Lab lab;
              ASSERT_TRUE(lab.Start());
              RecordingClient client;
              VpnSettings settings;
              // A 256 KiB cap on bytes waiting to be written to the router, small enough for a
              // stalled router to reach quickly.
              settings.router_write_cap = 256 * 1024;
              client.SetSettings(settings);
              ASSERT_TRUE(client.SetSession(lab.router->Session(7, "127.0.0.1")));
              client.JoinGroup(VpnGroupItem(55, 0, "lab", "", "", "", ""));
              ASSERT_TRUE(wait_until([&] { return client.joins == 1; }));
              CRefObj<CClientRouterHandler> handler = client.FindGroup(55);
              ASSERT_TRUE(handler);
              ASSERT_TRUE(wait_until([&] { return handler->PendingWriteBytes() == 0; }));
              // The router stops reading: the bytes waiting to be written grow
              // until frames are refused, and never far beyond the cap.
              lab.router->Command("stall 7 1");
              const std::string frame(1200, '\x11');
              int sent = 0;
              // The loop sends until the first frame is refused, bounded at 100 000 frames, about
              // 120 MB. `sent` counts every send that did not return -1.
              for (int i = 0; i < 100000 && handler->DroppedFrames() == 0; ++i) {
                sent += handler->SendFrame(frame.data(), frame.size()) != -1;
              }
              EXPECT_GT(handler->DroppedFrames(), 0u);
              // The queue may pass the cap by less than 64 KiB, the slack allowed for frames taken
              // just before the cap was reached.
              EXPECT_LT(handler->PendingWriteBytes(), settings.router_write_cap + 64 * 1024);
              for (int i = 0; i < 100; ++i) handler->SendFrame(frame.data(), frame.size());
              // With the router still stalled, each of the 100 further sends is refused and
              // counted on top of the earlier drops.
              EXPECT_GE(handler->DroppedFrames(), 100u);
              // Read again, everything is written.
              lab.router->Command("stall 7 0");
              EXPECT_TRUE(wait_until([&] { return handler->PendingWriteBytes() == 0; }, 30000));
              // Once the queue has emptied, a new frame is taken again.
              EXPECT_GT(handler->SendFrame(frame.data(), frame.size()), -1);
              EXPECT_GT(sent, 0);
            }),
            0);
}

TEST(ClientRouterHandler, AsksAMemberOncePerWindowAndDoublesItAfterAFailedLookup) {
  if (Skip()) GTEST_SKIP() << "needs root and tap cards";
  EXPECT_EQ(run_in_net_namespace([] {
              FakeClock clock;
              Lab lab;
              ASSERT_TRUE(lab.Start());
              RecordingClient client;
              ASSERT_TRUE(client.SetSession(lab.router->Session(7, "127.0.0.1")));
              // No rendezvous server: every lookup fails at once.
              client.P2PAcceptor().SetP2PServer("", "");
              client.JoinGroup(VpnGroupItem(55, 0, "lab", "", "", "", ""));
              ASSERT_TRUE(wait_until([&] { return client.joins == 1; }));
              CRefObj<CClientRouterHandler> handler = client.FindGroup(55);
              ASSERT_TRUE(handler);

              // The first request for member 9 opens a 300 s window. Within it, even at 299 s, a
              // repeat is refused, and at 301 s it is allowed again.
              EXPECT_TRUE(handler->SendP2PRequest(9));
              EXPECT_FALSE(handler->SendP2PRequest(9));
              clock.Advance(299 * 1000);
              EXPECT_FALSE(handler->SendP2PRequest(9));
              clock.Advance(2 * 1000);
              EXPECT_TRUE(handler->SendP2PRequest(9));

              // A failed lookup doubles the window from 300 s to 600 s, counted from the last
              // request: 301 s later is too early, 601 s later is enough.
              handler->OnAcceptorLogResult(false, 9, 0, P2PAddress{});
              EXPECT_EQ(handler->RequestWindowSeconds(), 600u);
              clock.Advance(301 * 1000);
              EXPECT_FALSE(handler->SendP2PRequest(9));
              clock.Advance(300 * 1000);
              EXPECT_TRUE(handler->SendP2PRequest(9));
              // Another member has its own time.
              EXPECT_TRUE(handler->SendP2PRequest(11));

              // The window stops doubling at one day.
              for (int i = 0; i < 20; ++i) handler->OnAcceptorLogResult(false, 9, 0, P2PAddress{});
              EXPECT_EQ(handler->RequestWindowSeconds(), 86400u);
            }),
            0);
}

}  // namespace
