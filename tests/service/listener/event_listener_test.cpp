// The host event listener with stand-in plugin streams and a stand-in VPN
// client: logon states, the VPN calls on the listener's own worker, the
// plugin list and the control list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/listener/mac_client_event_listener.h"
#include "session/config/builtin_hosts.h"
#include "support/fake_plugin_stream.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using quorv::test::FakePluginStream;
using quorv::test::LogCapture;
using quorv::test::TempDir;
using quorv::test::write_file;

// A plugin stream that ends its reads once closed, with a peer name.
class ClosingStream : public FakePluginStream {
 public:
  // The constructor's HoldOpen keeps reads waiting for input. Close counts each call in `closes`
  // and then ends the input, so a ReadToEnd loop blocked on this stream returns. The tests compare
  // `closes` with 1 to tell a stream closed once from one closed twice or never.
  explicit ClosingStream(std::string peer) : m_peer(std::move(peer)) { HoldOpen(); }
  unsigned long Close() override {
    ++closes;
    EndInput();
    return 0;
  }
  const char* get_peer_name() override { return m_peer.c_str(); }
  std::atomic<int> closes{0};

 private:
  const std::string m_peer;
};

// Reads until the stream ends.
void ReadToEnd(IPluginStreamRaw* stream) {
  // ReadToEnd serves as the parser loop for the "desktop" and "file" plugins. It stops on a
  // non-zero status or on a read of zero bytes, so a plugin's entry can leave the list once its
  // stream's input ends.
  char buf[64];
  unsigned long got = 0;
  while (stream->Read(buf, sizeof buf, &got, 0) == 0 && got > 0) {
  }
}

// VpnCalls is shared between the test thread and the listener's VPN worker under `lock`. `changed`
// wakes the test when a call is recorded, and wakes a held Login when `released` is set.
struct VpnCalls {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;
  bool hold_login = false;
  bool released = false;
  bool timed_out = false;
};

class StandInVpn : public IVpnLogon {
 public:
  explicit StandInVpn(VpnCalls* calls) : m_calls(calls) {}
  void Login(const std::string& host, int port, const std::string& remoteid, const std::string& user,
             const std::string& pass) override {
    // Login records the call and notifies before it waits, so the test sees the call while the
    // login is still held. With `hold_login`, it blocks up to 10 seconds for `released` and sets
    // `timed_out` if that never comes.
    std::unique_lock<std::mutex> hold(m_calls->lock);
    m_calls->calls.push_back("login " + host + " " + std::to_string(port) + " " + remoteid + " " + user + " " + pass);
    m_calls->changed.notify_all();
    if (m_calls->hold_login &&
        !m_calls->changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_calls->released; })) {
      m_calls->timed_out = true;
    }
  }
  void Logout() override {
    std::lock_guard<std::mutex> hold(m_calls->lock);
    m_calls->calls.push_back("logout");
  }

 private:
  VpnCalls* m_calls;
};

class EventListener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The r-1, u-1 and p-1 written here reappear in every expected "login" line.
    ASSERT_TRUE(write_file(dir.file("quorvad.conf"), "[base]\nremoteid=r-1\nuser=u-1\npass=p-1\n"));
    listener = new CMacClientEventListener("", dir.file("quorvad.conf").c_str());
    listener->SetVpnLogon(std::make_unique<StandInVpn>(&vpn));
    listener->SetPubSubHost("pubsub.test");
    // Only "desktop" and "file" get a parser, so a stream for any other plugin name, such as
    // "newcamera", finds none.
    listener->SetParserLoop("desktop", ReadToEnd);
    listener->SetParserLoop("file", ReadToEnd);
  }
  void TearDown() override {
    // The fixture waits up to 10 seconds for every plugin's parser loop to finish and its entry to
    // leave before the listener is released.
    listener->DisconnectAllPlugin();
    quorv::test::wait_until([&] { return listener->PluginList().empty(); }, 10000);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(vpn.lock);
    return vpn.calls;
  }
  CRefObj<ClosingStream> Accept(const std::string& peer, const char* plugin,
                                _PLUGIN_NETWORK_TYPE type = PLUGIN_NETWORK_PLUGIN) {
    // The returned reference keeps the stream alive after the listener lets go of it, so `closes`
    // can still be read.
    CRefObj<ClosingStream> s(new ClosingStream(peer));
    listener->OnAcceptStream(s.get(), type, "sess", plugin);
    return s;
  }

  TempDir dir;
  VpnCalls vpn;
  CRefObj<CMacClientEventListener> listener;
};

TEST_F(EventListener, OnLineLogsTheVpnClientInOnItsOwnWorker) {
  vpn.hold_login = true;
  listener->OnStateChanged(1, 0);  // returns while the login is still held
  {
    std::unique_lock<std::mutex> hold(vpn.lock);
    // This waits until the worker has recorded the first login. Only then is it released, so the
    // first OnStateChanged is known to have returned while Login was still blocked.
    ASSERT_TRUE(vpn.changed.wait_for(hold, std::chrono::seconds(10), [&] { return !vpn.calls.empty(); }));
    vpn.released = true;
  }
  vpn.changed.notify_all();
  listener->OnStateChanged(1, 7);  // a new error code logs in again
  ASSERT_TRUE(listener->WaitVpnIdle(10000));
  EXPECT_FALSE(vpn.timed_out) << "the state report waited for the VPN login";
  EXPECT_EQ((std::vector<std::string>{"login pubsub.test 3000 r-1 u-1 p-1", "login pubsub.test 3000 r-1 u-1 p-1"}),
            Calls());
  EXPECT_EQ(1, listener->getClientState());
  EXPECT_EQ(7, listener->getClientStateError());
}

TEST_F(EventListener, WithoutAPubSubHostTheVpnClientsBuiltInOneIsNamed) {
  // The built-in host is reset before the assertion so later tests see none.
  SetBuiltinHost(BuiltinHost::kPubSub, "notify.test:3000");
  listener->SetPubSubHost("");
  listener->OnStateChanged(1, 0);
  ASSERT_TRUE(listener->WaitVpnIdle(10000));
  SetBuiltinHost(BuiltinHost::kPubSub, "");
  EXPECT_EQ(std::vector<std::string>{"login notify.test 3000 r-1 u-1 p-1"}, Calls());
}

TEST_F(EventListener, WithoutARemoteIdNoLoginIsTried) {
  // The file is rewritten after SetUp without a remoteid. With no login expected afterwards, the
  // test relies on the listener reading the file when the state changes.
  ASSERT_TRUE(write_file(dir.file("quorvad.conf"), "[base]\nuser=u-1\n"));
  LogCapture log;
  listener->OnStateChanged(1, 0);
  ASSERT_TRUE(listener->WaitVpnIdle(10000));
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(log.AnyHolds("no user login, so can not login vpn client"));
}

TEST_F(EventListener, LeavingOnLineClosesPluginsOnceAndOffLineLogsOut) {
  listener->OnStateChanged(1, 0);
  CRefObj<ClosingStream> desktop = Accept("10.0.0.9:5000", "desktop");
  // State 3 leaves online and closes the desktop stream; state 0 then logs out. A `closes` count
  // of 1 shows the second change closed nothing again.
  listener->OnStateChanged(3, 0);
  listener->OnStateChanged(0, 0);
  ASSERT_TRUE(listener->WaitVpnIdle(10000));
  EXPECT_EQ(1, desktop->closes.load());
  EXPECT_EQ((std::vector<std::string>{"login pubsub.test 3000 r-1 u-1 p-1", "logout"}), Calls());
  EXPECT_TRUE(listener->PluginList().empty());
}

TEST_F(EventListener, PluginListEntriesBelongToTheirStreams) {
  // Two plugins of one controller (one peer name, as relayed streams have).
  CRefObj<ClosingStream> desktop = Accept("relay:1", "desktop");
  CRefObj<ClosingStream> file = Accept("relay:1", "file");
  // The plugin list holds one entry per stream. The control list is keyed by peer name, so two
  // streams sharing "relay:1" give it one entry.
  ASSERT_EQ(2u, listener->PluginList().size());
  EXPECT_EQ(1u, listener->getControlList().count("relay:1"));

  file->EndInput();  // the file plugin's peer went away: only its own entry leaves
  ASSERT_TRUE(quorv::test::wait_until([&] { return listener->PluginList().size() == 1; }, 10000));
  EXPECT_EQ("desktop", listener->PluginList()[0].first);
  listener->DisconnectAllPlugin();
  EXPECT_EQ(1, desktop->closes.load());

  // A second "file" stream ends the first; a plugin without a parser and a
  // raw HTTP stream are closed at once and leave no trace.
  CRefObj<ClosingStream> first = Accept("a:1", "file");
  CRefObj<ClosingStream> second = Accept("b:2", "file");
  // Accepting a second "file" stream closes the first one at once.
  EXPECT_EQ(1, first->closes.load());
  CRefObj<ClosingStream> camera = Accept("c:3", "newcamera");
  CRefObj<ClosingStream> raw = Accept("d:4", "file", PLUGIN_NETWORK_RAW_HTTP);
  EXPECT_EQ(1, camera->closes.load());
  EXPECT_EQ(1, raw->closes.load());
  ASSERT_TRUE(quorv::test::wait_until([&] { return listener->PluginList().size() == 1; }, 10000));
  // Only b:2's entry stays. The first file stream's entry leaves once Close has ended its input,
  // and the closed camera and raw streams were never added.
  EXPECT_EQ("b:2", listener->PluginList()[0].second);
  const auto controls = listener->getControlList();
  EXPECT_EQ(0u, controls.count("c:3"));
  EXPECT_EQ(0u, controls.count("d:4"));
}

}  // namespace
