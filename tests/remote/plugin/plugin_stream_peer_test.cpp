// Plugin streams against the stand-in controlling peer
// (tests/peers/controller_peer.py --control): the host listens on 127.0.0.1
// and makes every accepted TCP connection a CTCPPluginStream (as the
// classification does for a direct connection), with the test plugin
// manager behind it; the peer connects from 127.0.0.x addresses, logs on,
// moves data, answers or withholds rate control and sends keep-alives.
// The start and stop events go to the stand-in logon server through a
// logged-on connection manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/codec/url_code.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "remote/multichannel/multi_channel_stream.h"
#include "remote/plugin/connection_plugin_streams.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "support/connect_owner.h"
#include "support/controlled_peer.h"
#include "support/log_capture.h"
#include "support/logon_server_peer.h"
#include "support/sha256_digest.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"
#include "support/wait_until.h"
#include "support/web_api_peer.h"

namespace {

using quorv::test::ControlledPeer;
using quorv::test::Sha256Hex;
using quorv::test::TestPluginManager;

constexpr uint64_t kWindow = 1536000;
constexpr unsigned long kPluginWrite = 65536;

// Every accepted connection becomes a direct TCP plugin stream (as the
// classification makes one).
class PluginAcceptor : public CSockAcceptor {
 public:
  // What the next accepted connections become; changed by the test thread
  // through Configure (under the lock the accepting thread reads it with).
  struct Config {
    IPluginManagerRaw* manager = nullptr;
    std::shared_ptr<CControllerSessions> sessions;
    CConnectManager* connect_manager = nullptr;
    // With an endpoint, a connection becomes the forward channel of the
    // endpoint's multi-channel stream of `session_id`, marked as relayed
    // when `relayed`.
    CRemtCtrlClient* endpoint = nullptr;
    std::string session_id;
    bool relayed = false;
    bool p2p = false;  // without an endpoint: a CP2PPluginStream instead
  };

  void Configure(const std::function<void(Config&)>& change) {
    std::lock_guard<std::mutex> hold(m_lock);
    change(m_config);
  }

  bool OnAccept(CRefObj<CSockStream> stream) override {
    Config config;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_streams.push_back(stream);
      config = m_config;
    }
    if (config.endpoint) {
      CRefObj<CMultiChannelStream> multi = config.endpoint->GetMultiChannelStream(config.session_id.c_str());
      if (!multi) {
        stream->Disconnect(0);
        return true;
      }
      multi->BindForwardStream(stream.get(), nullptr, nullptr);
      if (config.relayed) multi->MarkForwardRelayed();
      return CSockAcceptor::OnAccept(stream);  // client_connect to the forward channel
    }
    IBaseStream* inner = stream.get();
    CPluginStream* plugin = config.p2p
                                ? static_cast<CPluginStream*>(StreamDecorator<CP2PPluginStream>(inner, config.manager))
                                : StreamDecorator<CTCPPluginStream>(inner, config.manager);
    plugin->SetConnectManager(config.connect_manager);
    plugin->SetControllerSessions(config.sessions);
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_plugins.push_back(plugin);
    }
    return CSockAcceptor::OnAccept(stream);  // client_connect to the plugin stream
  }
  CPluginStream* Last() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_plugins.empty() ? nullptr : m_plugins.back();
  }
  void CloseAll() {
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& s : m_streams) s->Disconnect(0);
  }

 private:
  std::mutex m_lock;  // guards m_config and the two lists
  Config m_config;
  std::vector<CRefObj<CSockStream>> m_streams;
  std::vector<CPluginStream*> m_plugins;  // held by their streams
};

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

class PluginStreamPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = new TestPluginManager();
    sessions_ = std::make_shared<CControllerSessions>(CControllerSessions::Settings(), [this] { return now_.load(); });
    acceptor_.Configure([this](PluginAcceptor::Config& c) {
      c.manager = manager_.get();
      c.sessions = sessions_;
    });
    ASSERT_TRUE(reactor_.Run(1));
    ASSERT_TRUE(acceptor_.StartListen("127.0.0.1", 0, &reactor_));
    peer_ = std::make_unique<ControlledPeer>("controller_peer.py", std::vector<std::string>{"--control"});
    ASSERT_TRUE(peer_->ok());
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& m : log_.Messages()) std::fprintf(stderr, "LOG %s\n", m.c_str());
    }
    if (peer_) peer_->Control("quit");
    manager_->Stop();
    acceptor_.Stop();
    acceptor_.CloseAll();
    reactor_.Stop();
  }

  // Connects NAME from `source` and logs on with `session` for "desktop".
  void Logon(const std::string& name, const std::string& source, const std::string& session) {
    ASSERT_EQ(0u, peer_->Control("connect " + name + " " + acceptor_.GetAddress() + " " + source).find("OK"));
    ASSERT_EQ("OK", peer_->Control("logon " + name + " host=ZKOBS://box.desktop session=" + session));
  }
  // A plugin writing `data` in 64 KiB writes once released; `status` gets
  // the last write's answer, `ended` is set when it returns.
  void WritingPlugin(const std::string& data, std::atomic<unsigned long>& status, std::atomic<bool>& ended) {
    manager_->SetPlugin([&](TestPluginManager& manager, IPluginStreamRaw* stream) {
      if (manager.WaitWhileHeld()) {
        for (size_t at = 0; at < data.size(); at += kPluginWrite) {
          unsigned long done = 0;
          status = stream->Write(data.data() + at, kPluginWrite, &done, 0);
          if (status != 0) break;
        }
      }
      ended = true;
    });
  }
  // Logs "a" on, reports once (a throttle nobody reported to lets everything
  // through), then withholds reports; the answer to a request shows the
  // report was taken. Then the plugin may write.
  void LogonReportingOnce() {
    manager_->HoldReads(true);
    Logon("a", "127.0.0.2", sessions_->Issue("127.0.0.2"));
    ASSERT_EQ("1", ResultOf("a"));
    ASSERT_EQ("OK", peer_->Control("ack a hold"));
    ASSERT_EQ("OK", peer_->Control("ack a once"));
    ASSERT_EQ("OK", peer_->Control("ratereq a"));
    ASSERT_FALSE(peer_->Expect("RATE", {{"conn", "a"}}).empty());
    manager_->HoldReads(false);
  }
  std::string ResultOf(const std::string& name) {
    return ControlledPeer::Field(peer_->Expect("RESULT", {{"conn", name}}), "code");
  }

  quorv::test::LogCapture log_;
  std::atomic<uint64_t> now_{1000000};
  CRefObj<TestPluginManager> manager_;
  std::shared_ptr<CControllerSessions> sessions_;
  PluginAcceptor acceptor_;
  CReactor reactor_;
  std::unique_ptr<ControlledPeer> peer_;
};

TEST_F(PluginStreamPeer, DirectConnectionsNeedALiveSessionAndMoveDataWhole) {
  const std::string issued = sessions_->Issue("127.0.0.2");
  const std::string expiring = sessions_->Issue("127.0.0.5");
  // Rows: a connection each; refused ones hear result 2 and are closed.
  struct Row {
    const char* name;
    const char* source;
    std::string session;
    const char* result;
  } rows[] = {
      {"none", "127.0.0.3", "", "2"},
      {"unknown", "127.0.0.3", "0123456789abcdef0123456789abcdef", "2"},
      {"issued", "127.0.0.2", issued, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Logon(row.name, row.source, row.session);
    EXPECT_EQ(row.result, ResultOf(row.name));
    if (std::string(row.result) != "1") {
      EXPECT_FALSE(peer_->Expect("CLOSED", {{"conn", row.name}}).empty());
    }
  }
  // An issued session left unused past its life is refused too.
  now_ += 31 * 60 * 1000;
  Logon("expired", "127.0.0.5", expiring);
  EXPECT_EQ("2", ResultOf("expired"));
  EXPECT_FALSE(peer_->Expect("CLOSED", {{"conn", "expired"}}).empty());

  ASSERT_EQ(1u, manager_->Registrations().size());
  const auto r = manager_->Registrations()[0];
  EXPECT_EQ(PLUGIN_NETWORK_PLUGIN, r.type);
  EXPECT_EQ(issued, r.session);
  EXPECT_EQ("desktop", r.plugin);

  // 8 MiB each way through the echo plugin, with the peer reporting what it
  // consumed every 256 KiB.
  const size_t total = 8u << 20;
  ASSERT_EQ("OK", peer_->Control("ack issued auto 262144"));
  ASSERT_EQ("OK", peer_->Control("expect issued " + std::to_string(total)));
  ASSERT_EQ("OK", peer_->Control("send issued " + std::to_string(total) + " 7"));
  const std::string sent = peer_->Await("SENT", {{"conn", "issued"}}, 120000);
  const std::string received = peer_->Await("RECEIVED", {{"conn", "issued"}}, 120000);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(ControlledPeer::Field(sent, "sha256"), ControlledPeer::Field(received, "sha256"));
  EXPECT_EQ(std::to_string(total), ControlledPeer::Field(received, "bytes"));
}

// Read by a plugin that copies the bytes out (Read), and by one that takes
// them where they arrived (ReadInPlace, as the plugins' read loop does).
TEST_F(PluginStreamPeer, UnreadDataPauseThePeerOnceAndTheDrainReportsEverything) {
  const struct {
    const char* conn;
    TestPluginManager::Plugin plugin;
  } readers[] = {{"a", &TestPluginManager::Echo}, {"b", &TestPluginManager::EchoInPlace}};
  int reports = 0;
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.conn);
    const std::string conn = reader.conn;
    manager_->SetPlugin(reader.plugin);
    const std::string id = sessions_->Issue("127.0.0.2");
    manager_->HoldReads(true);
    Logon(conn, "127.0.0.2", id);
    ASSERT_EQ("1", ResultOf(conn));
    CPluginStream* plugin = acceptor_.Last();
    ASSERT_NE(nullptr, plugin);

    const size_t total = 1u << 20;
    ASSERT_EQ("OK", peer_->Control("send " + conn + " " + std::to_string(total) + " 3"));
    // Past 768000 unread bytes the host reports once: nothing consumed yet.
    // (The report can come before or after the peer's end of sending.)
    EXPECT_EQ("0", ControlledPeer::Field(peer_->Expect("RATE", {{"conn", conn}}), "consumed"));
    ASSERT_TRUE(quorv::test::wait_until([&] { return plugin->ReceivedTotal() == total; }, 30000));
    EXPECT_TRUE(plugin->Paused());
    EXPECT_EQ(++reports, peer_->Count("RATE"));

    // Read all: a second report, of every byte.
    manager_->HoldReads(false);
    EXPECT_EQ(std::to_string(total), ControlledPeer::Field(peer_->Expect("RATE", {{"conn", conn}}), "consumed"));
    EXPECT_FALSE(plugin->Paused());
    ASSERT_EQ("OK", peer_->Control("expect " + conn + " " + std::to_string(total)));
    EXPECT_FALSE(peer_->Expect("RECEIVED", {{"conn", conn}}, 60000).empty());
    EXPECT_EQ(++reports, peer_->Count("RATE"));
  }
}

TEST_F(PluginStreamPeer, AWriterStaysWithinTheWindowWhileThePeerWithholdsReports) {
  const size_t total = 8u << 20;
  const std::string data = Bytes(total, 11);
  std::atomic<unsigned long> status{0};
  std::atomic<bool> wrote_all{false};
  WritingPlugin(data, status, wrote_all);
  ASSERT_NO_FATAL_FAILURE(LogonReportingOnce());
  // The host asks for reports while it is held back.
  ASSERT_FALSE(peer_->Expect("RATE-REQ", {{"conn", "a"}}, 30000).empty());
  EXPECT_FALSE(wrote_all.load());
  const std::string held = peer_->Control("stats a");
  // Fewer than a window's bytes were counted and unreported when the last
  // write went on; that write and the next one, handed over before its wait,
  // add two writes at most.
  const uint64_t unacked = std::stoull(ControlledPeer::Field(held, "max_unacked"));
  EXPECT_LE(unacked, kWindow + 2 * kPluginWrite) << held;
  EXPECT_GE(unacked, kWindow) << held;

  // Reports again: everything arrives, whole.
  ASSERT_EQ("OK", peer_->Control("ack a auto 262144"));
  ASSERT_EQ("OK", peer_->Control("expect a " + std::to_string(total)));
  const std::string received = peer_->Expect("RECEIVED", {{"conn", "a"}}, 120000);
  EXPECT_EQ(Sha256Hex(data), ControlledPeer::Field(received, "sha256"));
  const uint64_t max_unacked = std::stoull(ControlledPeer::Field(received, "max_unacked"));
  EXPECT_LE(max_unacked, kWindow + 2 * kPluginWrite) << received;
  EXPECT_TRUE(quorv::test::wait_until([&] { return wrote_all.load(); }, 30000));
  EXPECT_EQ(0u, status.load());
}

TEST_F(PluginStreamPeer, AWriterHeldByTheWindowStopsWhenTheControllerGoes) {
  const std::string data = Bytes(8u << 20, 12);
  std::atomic<unsigned long> last_status{0};
  std::atomic<bool> ended{false};
  WritingPlugin(data, last_status, ended);
  ASSERT_NO_FATAL_FAILURE(LogonReportingOnce());
  ASSERT_FALSE(peer_->Expect("RATE-REQ", {{"conn", "a"}}, 30000).empty());
  EXPECT_FALSE(ended.load());
  // The stream ends: the writer leaves its wait and its next write fails.
  ASSERT_EQ("OK", peer_->Control("close a"));
  EXPECT_TRUE(quorv::test::wait_until([&] { return ended.load(); }, 10000));
  EXPECT_EQ(quorv::kPluginStreamWriteFailed, last_status.load());
}

TEST_F(PluginStreamPeer, KeepAlivesAreEchoedAtMostOnceASecond) {
  const std::string id = sessions_->Issue("127.0.0.2");
  Logon("a", "127.0.0.2", id);
  ASSERT_EQ("1", ResultOf("a"));
  ASSERT_EQ("OK", peer_->Control("keepalive a 11111 0102030405"));
  ASSERT_EQ("OK", peer_->Control("keepalive a 11111 0607"));
  const std::string echo = peer_->Expect("KEEPALIVE", {{"conn", "a"}});
  // The first, unchanged: head (0x1040, 25 bytes, type 0x11111) and body.
  EXPECT_EQ(
      "0000000040100000190000001111010000000000"
      "0102030405",
      ControlledPeer::Field(echo, "hex"));
  // A rate request is answered at once, so its answer proves the second
  // keep-alive was taken and dropped.
  ASSERT_EQ("OK", peer_->Control("ratereq a"));
  ASSERT_FALSE(peer_->Expect("RATE", {{"conn", "a"}}).empty());
  EXPECT_EQ(1, peer_->Count("KEEPALIVE"));

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ("OK", peer_->Control("keepalive a 111112 08"));
  EXPECT_EQ(
      "1211110000000000"  // type 0x111112 at 12, then word 16
      "08",
      ControlledPeer::Field(peer_->Expect("KEEPALIVE", {{"conn", "a"}}), "hex").substr(24));
}

TEST_F(PluginStreamPeer, StartAndStopEventsReachTheLogonServerWithNamesEscaped) {
  if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
  quorv::test::TempDir dir;
  quorv::test::WebApiPeer web(dir.path());
  ASSERT_TRUE(web.running());
  ASSERT_TRUE(web.Script(R"({"/remote/get-fastcode": {"code": "0"}})"));
  quorv::test::LogonServerPeer logon(dir.file("server.crt"), dir.file("server.key"));
  ASSERT_TRUE(logon.ok());
  SetBuiltinHost(BuiltinHost::kWebSite, "127.0.0.1");
  CRefObj<ConfigManagerRaw2> store = ConfigManagerRaw2::create(dir.file("quorv.conf"));
  ASSERT_TRUE(store->set_value("", "user", "alice"));
  ASSERT_TRUE(store->set_value("", "dvapi", web.server().c_str()));
  ASSERT_TRUE(store->set_value("", "httpsserver", ("localhost:" + std::to_string(logon.port())).c_str()));
  quorv::test::TestConnectOwner owner;
  ASSERT_TRUE(owner.Start());
  owner.SetConfigStore(WeakRefObj<IConfigManagerRaw>(store.get()));
  ASSERT_TRUE(owner.Logon());
  ASSERT_TRUE(owner.WaitForState(quorv::test::kLoged));
  acceptor_.Configure([&](PluginAcceptor::Config& c) { c.connect_manager = &owner; });

  // A plugin name that would add fields of its own if it went unescaped.
  const std::string id = sessions_->Issue("127.0.0.2");
  const std::string local = peer_->Control("connect a " + std::string(acceptor_.GetAddress()) + " 127.0.0.2").substr(3);
  ASSERT_EQ("OK", peer_->Control("logon a host=ZKOBS://box.desk%26ip%3Dx session=" + id));
  ASSERT_EQ("1", ResultOf("a"));
  ASSERT_EQ("desk&ip=x", manager_->Registrations().at(0).plugin);
  const std::string start = "evt=run&plugin=desk%26ip%3Dx&tunnel=forward&ip=" + local;
  EXPECT_EQ("LOG id=32773; desc=" + url_encode(start), logon.WaitEvent("LOG id=32773"));
  EXPECT_EQ(0, logon.CountEvents("LOG id=32774"));

  // The controller goes: the stop event follows.
  ASSERT_EQ("OK", peer_->Control("close a"));
  EXPECT_EQ("LOG id=32774; desc=" + url_encode("evt=stop" + start.substr(7)), logon.WaitEvent("LOG id=32774"));
  EXPECT_EQ(1, logon.CountEvents("LOG id=32773"));

  // The other kinds name their tunnel: a P2P stream, and a multi-channel
  // stream with its channels (forward only here, relayed: no session).
  acceptor_.Configure([](PluginAcceptor::Config& c) { c.p2p = true; });
  const std::string p2p = peer_->Control("connect b " + std::string(acceptor_.GetAddress()) + " 127.0.0.3").substr(3);
  ASSERT_EQ("OK", peer_->Control("logon b tag=file host=ZKSRC://abc/file session=" + sessions_->Issue("127.0.0.3")));
  ASSERT_EQ("1", ResultOf("b"));
  EXPECT_EQ("LOG id=32773; desc=" + url_encode("evt=run&plugin=file&tunnel=p2p&ip=" + p2p),
            logon.WaitEvent("LOG id=32773", 2));
  CRemtCtrlClient endpoint(&owner);
  endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(manager_.get()));
  acceptor_.Configure([&](PluginAcceptor::Config& c) {
    c.endpoint = &endpoint;
    c.session_id = "mc-events";
    c.relayed = true;
  });
  const std::string forward =
      peer_->Control("connect c " + std::string(acceptor_.GetAddress()) + " 127.0.0.4").substr(3);
  ASSERT_EQ("OK", peer_->Control("logon c host=ZKOBS://box.desktop"));
  ASSERT_EQ("1", ResultOf("c"));
  EXPECT_EQ(
      "LOG id=32773; desc=" +
          url_encode("evt=run&plugin=desktop&tunnel=MultiChannel(forward:1,p2p:0)&ip=(forward:" + forward + ",p2p:)"),
      logon.WaitEvent("LOG id=32773", 3));
  ASSERT_EQ("OK", peer_->Control("close c"));
  ASSERT_EQ("OK", peer_->Control("close b"));
  EXPECT_FALSE(logon.WaitEvent("LOG id=32774", 3).empty());
  ASSERT_TRUE(quorv::test::wait_until([&] { return !endpoint.GetMultiChannelStream("mc-events"); }, 20000));
  manager_->Stop();
  acceptor_.CloseAll();
  owner.Stop();
  SetBuiltinHost(BuiltinHost::kWebSite, "");
}

TEST_F(PluginStreamPeer, AMultiChannelLogonNeedsASessionUnlessItsForwardChannelIsRelayed) {
  CRemtCtrlClient endpoint(nullptr);
  endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(manager_.get()));
  endpoint.SetSessions(sessions_);
  acceptor_.Configure([&](PluginAcceptor::Config& c) { c.endpoint = &endpoint; });
  const std::string issued = sessions_->Issue("127.0.0.2");
  struct Row {
    const char* name;
    bool relayed;
    std::string session;
    const char* result;
  } rows[] = {
      {"unmarked", false, "", "2"},
      {"relayed", true, "", "1"},
      {"issued", false, issued, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string session_id = std::string("mc-") + row.name;
    acceptor_.Configure([&](PluginAcceptor::Config& c) {
      c.session_id = session_id;
      c.relayed = row.relayed;
    });
    Logon(row.name, "127.0.0.2", row.session);
    EXPECT_EQ(row.result, ResultOf(row.name));
    if (std::string(row.result) == "1") {
      // Data moves over the forward channel, whole.
      ASSERT_EQ("OK", peer_->Control(std::string("expect ") + row.name + " 1048576"));
      ASSERT_EQ("OK", peer_->Control(std::string("send ") + row.name + " 1048576 5"));
      const std::string sent = peer_->Await("SENT", {{"conn", row.name}});
      const std::string back = peer_->Await("RECEIVED", {{"conn", row.name}}, 60000);
      EXPECT_EQ(ControlledPeer::Field(sent, "sha256"), ControlledPeer::Field(back, "sha256"));
      ASSERT_EQ("OK", peer_->Control(std::string("close ") + row.name));
    }
    EXPECT_FALSE(peer_->Expect("CLOSED", {{"conn", row.name}}).empty());
    // Once its plugin stream has gone, the session name is refused.
    ASSERT_TRUE(quorv::test::wait_until([&] { return !endpoint.GetMultiChannelStream(session_id.c_str()); }, 20000));
  }
  const auto registered = manager_->Registrations();
  ASSERT_EQ(2u, registered.size());
  EXPECT_EQ(issued, registered[1].session);
  manager_->Stop();
  acceptor_.CloseAll();
}

}  // namespace
