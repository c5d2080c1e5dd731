// The remote-control endpoint driven as its owner drives it: a connection
// manager logged on to the stand-in logon server (tests/peers/logon_server.py),
// Logon/Logout/Stop of the endpoint, its listeners, and the forward tunnels
// its registration channel opens to forward-server stand-ins
// (tests/peers/forward_relay.py, TLS) whose virtual streams reach the
// classification as relayed controllers.
#include "remote/endpoint/remt_ctrl_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/task_bind.h"
#include "core/tls/tls_trust.h"
#include "logged_on_host.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/multichannel/multi_channel_stream.h"
#include "session/config/builtin_hosts.h"
#include "session/config/config_manager_raw.h"
#include "support/child_process.h"
#include "support/connect_owner.h"
#include "support/controlled_peer.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/loopback_endpoint.h"
#include "support/logon_server_peer.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/test_plugin_manager.h"
#include "support/wait_until.h"
#include "support/web_api_peer.h"
#include "support/wire_bytes.h"
#include "tunnel_field.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::LogonServerPeer;
using quorv::test::TcpClient;
using quorv::test::TempDir;
using quorv::test::TestConnectOwner;
using quorv::test::TestPluginManager;
using quorv::test::TunnelField;
using quorv::test::WebApiPeer;

// Runs `work` on `reactor`'s thread and waits for it.
void OnReactor(CReactor& reactor, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  reactor.SetTimer(ITaskBind([work, done] {
                     work();
                     done->set_value();
                   }),
                   0, true);
  finished.wait_for(std::chrono::seconds(10));
}

// How a reactor's work thread fared over a stretch of time: a timer of
// kPeriodMs on it notes how much later than its period each run came, and the
// thread's scheduler counts split its time into running and waiting runnable
// for a CPU (the machine's load). Ends its timer when it goes.
class ReactorProbe {
 public:
  static constexpr int kPeriodMs = 100;

  explicit ReactorProbe(CReactor& reactor) : reactor_(reactor), state_(std::make_shared<State>()) {
    OnReactor(reactor_, [this] { thread_ = static_cast<int>(::gettid()); });
    ReadSchedStat(&start_cpu_ns_, &start_wait_ns_);
    std::shared_ptr<State> state = state_;
    task_ = ITaskBind([state] {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> hold(state->lock);
      if (state->runs++ > 0) {
        const long late = std::chrono::duration_cast<std::chrono::milliseconds>(now - state->last).count() - kPeriodMs;
        state->late_max_ms = std::max(state->late_max_ms, late);
      }
      state->last = now;
    });
    reactor_.SetTimer(task_.get(), kPeriodMs, false);
  }
  ~ReactorProbe() { reactor_.KillTimer(task_.get()); }
  ReactorProbe(const ReactorProbe&) = delete;
  ReactorProbe& operator=(const ReactorProbe&) = delete;

  // The latest run of the timer past its period, in ms.
  long LateMaxMs() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->late_max_ms;
  }
  // Milliseconds the thread ran, and waited runnable, since the probe began.
  long CpuMs() const {
    uint64_t cpu = 0, wait = 0;
    ReadSchedStat(&cpu, &wait);
    return static_cast<long>((cpu - start_cpu_ns_) / 1000000);
  }
  long RunQueueWaitMs() const {
    uint64_t cpu = 0, wait = 0;
    ReadSchedStat(&cpu, &wait);
    return static_cast<long>((wait - start_wait_ns_) / 1000000);
  }

 private:
  struct State {
    std::mutex lock;  // guards the fields below
    int runs = 0;
    std::chrono::steady_clock::time_point last;
    long late_max_ms = 0;
  };
  void ReadSchedStat(uint64_t* cpu_ns, uint64_t* wait_ns) const {
    std::istringstream in(quorv::test::read_file("/proc/self/task/" + std::to_string(thread_) + "/schedstat"));
    in >> *cpu_ns >> *wait_ns;
  }

  CReactor& reactor_;
  std::shared_ptr<State> state_;
  CRefObj<ITask> task_;
  int thread_ = 0;
  uint64_t start_cpu_ns_ = 0, start_wait_ns_ = 0;
};

// The times (ms on the logon stand-in's clock) of its events named `prefix`.
std::vector<long> EventTimes(LogonServerPeer& logon, const std::string& prefix) {
  std::vector<long> times;
  for (const std::string& event : logon.Events(prefix)) {
    const size_t space = event.rfind(' ');
    if (space != std::string::npos) times.push_back(std::stol(event.substr(space + 1)));
  }
  return times;
}

// How late the host's keep-alive answers came: the host answers the first
// keep-alive of the server that reaches it `quiet_ms` or more after its last
// answer, so an answer is late by the time from the server's first keep-alive
// sent after that to the answer's arrival (0 when in time).
long KeepAliveAnswerLateMaxMs(const std::vector<long>& sent, const std::vector<long>& answered, long quiet_ms) {
  long late_max = 0;
  for (size_t i = 1; i < answered.size(); ++i) {
    auto due = std::lower_bound(sent.begin(), sent.end(), answered[i - 1] + quiet_ms);
    if (due == sent.end() || *due > answered[i]) continue;
    late_max = std::max(late_max, answered[i] - *due);
  }
  return late_max;
}

// True once the child printed a line starting with `prefix` (bounded).
bool WaitLine(ChildProcess& child, const std::string& prefix) {
  for (std::string line = child.read_line(); !line.empty(); line = child.read_line()) {
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

class RemoteEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
    ASSERT_TRUE(quorv::test::make_test_certs(host_.dir.path(), &certs_));
    ASSERT_TRUE(host_.Start());
    logon_ = host_.logon.get();
    store_ = host_.store;
    owner_ = host_.owner.get();

    manager_ = new TestPluginManager;
    endpoint_ = std::make_unique<CRemtCtrlClient>(owner_);
    endpoint_->SetConfig(store_.get());
    endpoint_->SetPluginManager(CRefObj<IPluginManagerRaw>(manager_.get()));
    endpoint_->SetParams(quorv::test::LoopbackEndpointParams());
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& m : log_.Messages()) std::fprintf(stderr, "LOG %s\n", m.c_str());
    }
    if (manager_) manager_->Stop();
    if (owner_) owner_->Stop();
    endpoint_.reset();
    SetExtraCaFile("");
  }

  // A forward-server stand-in speaking TLS; its host and controller ports.
  struct Relay {
    std::unique_ptr<ChildProcess> process;
    std::string host_port;
    unsigned short controller_port = 0;
  };
  bool StartRelay(Relay* relay) {
    relay->process = std::make_unique<ChildProcess>(
        quorv::test::python_peer("forward_relay.py", {"--tls", certs_.server_cert, certs_.server_key}));
    const std::string ready = relay->process->wait_for("READY ");
    if (ready.empty()) return false;
    relay->host_port = ready.substr(0, ready.find(' '));
    relay->controller_port = static_cast<unsigned short>(std::stoi(ready.substr(ready.find(' ') + 1)));
    return true;
  }

  quorv::test::LogCapture log_;
  quorv::test::TestCerts certs_;
  quorv::test::LoggedOnHost host_;
  LogonServerPeer* logon_ = nullptr;
  CRefObj<ConfigManagerRaw2> store_;
  TestConnectOwner* owner_ = nullptr;
  CRefObj<TestPluginManager> manager_;
  std::unique_ptr<CRemtCtrlClient> endpoint_;
};

TEST_F(RemoteEndpointTest, LogonRegistersOncePerStartAndLogoutRefusesConnections) {
  ASSERT_TRUE(endpoint_->Logon());
  ASSERT_FALSE(logon_->WaitEvent("REG ").empty());
  const unsigned short tcp_port = endpoint_->GetTcpPort();
  ASSERT_NE(tcp_port, 0);
  EXPECT_TRUE(log_.AnyHolds("[RC] start listen OK,tcp:127.0.0.1:" + std::to_string(tcp_port) +
                            ",udp:" + std::to_string(endpoint_->UdpAcceptor().GetUdpPort())));

  // Started: a second Logon and a further attempt open nothing more.
  EXPECT_TRUE(endpoint_->Logon());
  EXPECT_TRUE(endpoint_->LogonProc());
  EXPECT_TRUE(log_.WaitFor("[RC] already logged"));

  // A direct connection is classified: a raw HTTP request reaches the
  // plugin manager.
  {
    TcpClient http(tcp_port);
    ASSERT_TRUE(http.Send("GET /x.cgi HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(manager_->WaitRegistrations(1));
    EXPECT_EQ(PLUGIN_NETWORK_RAW_HTTP, manager_->Registrations().back().type);
  }

  // Logout closes the registration channel; the listener stays and closes
  // every connection at once.
  const int closes = logon_->CountEvents("MUX-CLOSE");
  EXPECT_TRUE(endpoint_->Logout());
  EXPECT_FALSE(logon_->WaitEvent("MUX-CLOSE", closes + 1).empty());
  EXPECT_FALSE(endpoint_->Logout());
  EXPECT_FALSE(endpoint_->LogonProc());
  {
    TcpClient refused(tcp_port);
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.WaitClosed());
  }

  // The next on-line period registers again on the same listener.
  ASSERT_TRUE(endpoint_->Logon());
  EXPECT_FALSE(logon_->WaitEvent("REG ", 2).empty());
  EXPECT_EQ(endpoint_->GetTcpPort(), tcp_port);

  // Stop closes the listeners; a Logon opens them again.
  EXPECT_TRUE(endpoint_->Stop());
  EXPECT_EQ(endpoint_->GetTcpPort(), 0);
  EXPECT_FALSE(endpoint_->UdpAcceptor().IsListening());
  ASSERT_TRUE(endpoint_->Logon());
  EXPECT_NE(endpoint_->GetTcpPort(), 0);
  EXPECT_FALSE(logon_->WaitEvent("REG ", 3).empty());
  EXPECT_EQ(logon_->CountEvents("REG "), 3);
}

TEST_F(RemoteEndpointTest, AttemptsOvertakenByLogoutRegisterNothing) {
  // Hold the second reactor so that the posted attempts wait.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  owner_->SecondReactor().SetTimer(ITaskBind([released] { released.wait_for(std::chrono::seconds(20)); }), 0, true);

  ASSERT_TRUE(endpoint_->Logon());
  EXPECT_TRUE(endpoint_->Logout());
  ASSERT_TRUE(endpoint_->Logon());  // a newer on-line period: its attempt registers
  EXPECT_TRUE(endpoint_->Logon());  // started: schedules nothing
  release.set_value();
  ASSERT_FALSE(logon_->WaitEvent("REG ").empty());
  // Both earlier attempts have run once a later task on that reactor has.
  OnReactor(owner_->SecondReactor(), [] {});
  EXPECT_EQ(logon_->CountEvents("REG "), 1);

  // Logon and Logout before the attempt runs: nothing is registered.
  EXPECT_TRUE(endpoint_->Logout());
  std::promise<void> release2;
  std::shared_future<void> released2 = release2.get_future().share();
  owner_->SecondReactor().SetTimer(ITaskBind([released2] { released2.wait_for(std::chrono::seconds(20)); }), 0, true);
  ASSERT_TRUE(endpoint_->Logon());
  EXPECT_TRUE(endpoint_->Logout());
  release2.set_value();
  OnReactor(owner_->SecondReactor(), [] {});
  EXPECT_EQ(logon_->CountEvents("REG "), 1);
}

TEST_F(RemoteEndpointTest, NothingStoredToRegisterWith) {
  for (const char* key : {"user", "pass", "fastcode", "fastcodepwd"}) {
    ASSERT_TRUE(store_->set_value("", key, ""));
  }
  ASSERT_TRUE(endpoint_->Logon());
  EXPECT_TRUE(log_.WaitFor("[RC] the host was not registered"));
  OnReactor(owner_->SecondReactor(), [] {});
  EXPECT_EQ(logon_->CountEvents("MUX-OPEN"), 1);  // the on-line channel only
  EXPECT_EQ(logon_->CountEvents("REG "), 0);
}

TEST_F(RemoteEndpointTest, ForwardTunnelsOverTlsCarryRelayedControllersAndCloseAtLogout) {
  std::vector<Relay> relays(3);
  for (Relay& relay : relays) ASSERT_TRUE(StartRelay(&relay));
  ASSERT_TRUE(endpoint_->Logon());
  ASSERT_FALSE(logon_->WaitEvent("REG ").empty());

  // 150 bytes: no controller field; 192 bytes with a controller.
  ASSERT_EQ("OK", logon_->Command("tunnel " + quorv::test::ToHex(TunnelField("127.0.0.1:" + relays[0].host_port) +
                                                                 TunnelField("id=7&k=x") + std::string(22, '\0'))));
  for (size_t i = 1; i < relays.size(); ++i) {
    ASSERT_EQ("OK", logon_->Command("tunnel " + quorv::test::ToHex(TunnelField("127.0.0.1:" + relays[i].host_port) +
                                                                   TunnelField("id=" + std::to_string(i)) +
                                                                   TunnelField("198.51.100.7:5000"))));
  }
  EXPECT_EQ("forward?id=7&k=x ZKREMT/1.0", relays[0].process->wait_for("PREAMBLE POST "));
  EXPECT_EQ("Host: 127.0.0.1:" + relays[0].host_port, relays[0].process->wait_for("PREAMBLE-HOST "));
  for (size_t i = 1; i < relays.size(); ++i) {
    EXPECT_EQ("forward?id=" + std::to_string(i) + " ZKREMT/1.0", relays[i].process->wait_for("PREAMBLE POST "));
  }
  EXPECT_TRUE(log_.AnyHolds("[RemoteControl] attempted to connect 127.0.0.1:" + relays[0].host_port + ",no proxy"));

  // A controller through the second tunnel: its stream carries the name the
  // server announced. The echo plugin reads nothing meanwhile (it would send
  // the request head back before the test's bytes).
  manager_->HoldReads(true);
  {
    TcpClient http(relays[1].controller_port);
    ASSERT_TRUE(http.Send("GET /x.cgi HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(manager_->WaitRegistrations(1));
    auto r = manager_->Registrations().back();
    EXPECT_EQ(PLUGIN_NETWORK_RAW_HTTP, r.type);
    unsigned long wrote = 0;
    EXPECT_EQ(0u, r.stream->Write("hello", 5, &wrote, 0));
    EXPECT_EQ("hello", http.Receive(5));
  }
  manager_->HoldReads(false);
  CRefObj<CRemtCtrlHandler> handler = endpoint_->RegistrationHandler();
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->StreamCount(), 3u);

  // Logout: every forward server sees its tunnel end.
  EXPECT_TRUE(endpoint_->Logout());
  for (Relay& relay : relays) EXPECT_TRUE(WaitLine(*relay.process, "HOST-CLOSED"));
}

// The endpoint's TCP listener, reporting what the accepted socket was set to.
class ProbeAcceptor : public CRemtCtrlClient::TCPAcceptor {
 public:
  using TCPAcceptor::TCPAcceptor;
  bool OnAccept(CRefObj<CSockStream> stream) override {
    const bool answer = TCPAcceptor::OnAccept(stream);
    int value = -1;
    socklen_t length = sizeof(value);
    getsockopt(stream->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
    nodelay.store(value);
    return answer;
  }
  std::atomic<int> nodelay{-2};
};

TEST_F(RemoteEndpointTest, AcceptedTcpStreamsSendWithoutDelay) {
  ASSERT_TRUE(endpoint_->Logon());
  ProbeAcceptor probe(endpoint_.get());
  ASSERT_TRUE(probe.StartListen("127.0.0.1", 0, &owner_->FirstReactor()));
  const std::string address = probe.GetAddress();
  TcpClient client(static_cast<unsigned short>(std::stoi(address.substr(address.find(':') + 1))));
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(quorv::test::wait_until([&] { return probe.nodelay.load() != -2; }));
  EXPECT_NE(probe.nodelay.load(), 0);
  probe.Stop();
  owner_->Stop();  // its reactors run the probe's accept task: stop them first
}

// The hello that makes a reliable-UDP stream a channel of session `id`.
std::string MultiChannelHello(const std::string& id) {
  std::string hello(48, '\0');
  hello[4] = static_cast<char>(244);
  hello.replace(16, id.size(), id);
  return hello;
}

TEST_F(RemoteEndpointTest, UdpControllersJoinSessionsUpToTheAdmittedCapAndAreRefusedAfterLogout) {
  endpoint_->SetAcceptDeadline(&owner_->FirstReactor(), 120000);
  ASSERT_TRUE(endpoint_->Logon());
  const std::string target = "127.0.0.1 " + std::to_string(endpoint_->UdpAcceptor().GetUdpPort());
  quorv::test::ControlledPeer peer("rudp_peer.py");
  ASSERT_TRUE(peer.ok());

  // A connection that says which session it belongs to; answers its id.
  auto join = [&](const std::string& session) {
    const std::string answer = peer.Control("connect " + target + " 0");
    if (answer.compare(0, 3, "OK ") != 0) return std::string();
    const std::string id = answer.substr(3);
    if (peer.Expect("CONNECTED " + id + " ").empty()) return std::string();
    peer.Control("sendhex " + id + " 1 " + quorv::test::ToHex(MultiChannelHello(session)));
    return id;
  };
  const size_t cap = quorv::kMaxMultiChannelStreams;
  for (size_t i = 0; i < cap; ++i) ASSERT_FALSE(join("session-" + std::to_string(i)).empty()) << i;
  EXPECT_TRUE(quorv::test::wait_until([&] { return endpoint_->MultiChannelCount() == cap; }));
  EXPECT_TRUE(log_.AnyHolds("[RC][UdpAcceptor] new connection 127.0.0.1:"));

  // Streams still waiting for their logon hold no place: one more joins.
  ASSERT_FALSE(join("one-more").empty());
  EXPECT_TRUE(quorv::test::wait_until([&] { return endpoint_->MultiChannelCount() == cap + 1; }));

  // Once as many are admitted, a new session is refused and its channel
  // closed.
  for (size_t i = 0; i < cap; ++i) endpoint_->MultiChannelAdmitted(("session-" + std::to_string(i)).c_str());
  const std::string over = join("one-too-many");
  ASSERT_FALSE(over.empty());
  EXPECT_FALSE(peer.Expect("DISCONNECTED " + over + " ").empty());
  EXPECT_EQ(endpoint_->MultiChannelCount(), cap + 1);

  // After Logout the listener stays but closes every new connection.
  EXPECT_TRUE(endpoint_->Logout());
  const std::string answer = peer.Control("connect " + target + " 0");
  ASSERT_EQ(answer.compare(0, 3, "OK "), 0);
  EXPECT_FALSE(peer.Expect("DISCONNECTED " + answer.substr(3) + " ").empty());
}

// The remote client's part: the endpoint follows the server session's state.
class FollowingOwner : public TestConnectOwner {
 public:
  std::atomic<CRemtCtrlClient*> endpoint{nullptr};
  void OnStateChanged(_RC_STATUS old_state, _RC_STATUS new_state, _RC_ERROR_CODE code) override {
    TestConnectOwner::OnStateChanged(old_state, new_state, code);
    CRemtCtrlClient* e = endpoint.load();
    if (!e) return;
    if (new_state == RC_STATUS_LOGED) {
      e->Logout();
      e->Logon();
    } else if (new_state == RC_STATUS_BEGIN || new_state == RC_STATUS_RECONNECT_IDLE) {
      e->Logout();
    }
  }
};

TEST(EndpointFollowingTheSession, ALostServerConnectionWithdrawsAndTheNextLogonRegistersAgain) {
  if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
  quorv::test::LoggedOnHost host;
  auto* owner = new FollowingOwner;
  host.owner.reset(owner);
  host.timings.retry_ms = 200;
  CRefObj<TestPluginManager> plugins(new TestPluginManager);
  CRemtCtrlClient endpoint(owner);
  endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(plugins.get()));
  endpoint.SetParams(quorv::test::LoopbackEndpointParams());
  owner->endpoint = &endpoint;
  // Whatever happens below, the owner lets go of the endpoint before it goes.
  struct Release {
    FollowingOwner* owner;
    TestPluginManager* plugins;
    ~Release() {
      plugins->Stop();
      owner->Stop();
      owner->endpoint = nullptr;
    }
  } release{owner, plugins.get()};
  ASSERT_TRUE(host.Start());

  // Each registration is answered with a tunnel to a forward server of its
  // own (one takes a single host connection).
  struct Relay {
    std::unique_ptr<ChildProcess> process;
    std::string host_port;
    unsigned short controller_port = 0;
  } relays[2];
  for (Relay& relay : relays) {
    relay.process = std::make_unique<ChildProcess>(quorv::test::python_peer(
        "forward_relay.py", {"--tls", host.dir.file("server.crt"), host.dir.file("server.key")}));
    const std::string ready = relay.process->wait_for("READY ");
    ASSERT_FALSE(ready.empty());
    relay.host_port = ready.substr(0, ready.find(' '));
    relay.controller_port = static_cast<unsigned short>(std::stoi(ready.substr(ready.find(' ') + 1)));
  }
  auto tunnel_to = [&](const Relay& relay) {
    return quorv::test::ToHex(TunnelField("127.0.0.1:" + relay.host_port) + TunnelField("id=1") +
                              TunnelField("198.51.100.7:5000"));
  };
  auto controller_logs_on = [&](const Relay& relay) {
    TcpClient controller(relay.controller_port);
    controller.Send("POST /forward ZKREMT_HTTPS/1.0\r\n\r\n" +
                    quorv::test::PluginLogonMessage("remt", "Host:ZKSRC://abc/desktop\nSession:s\n"));
    return quorv::test::PluginLogonResultCode(controller.Receive(48));
  };

  ASSERT_TRUE(host.logon->Set("reg_tunnel", tunnel_to(relays[0])));
  // The store came after the first on-line entry, whose attempt found none:
  // register as the next entry would.
  endpoint.SetConfig(host.store.get());
  endpoint.Logout();
  ASSERT_TRUE(endpoint.Logon());
  ASSERT_FALSE(host.logon->WaitEvent("REG ").empty());
  ASSERT_FALSE(relays[0].process->wait_for("HOST-CONNECTED ").empty());
  EXPECT_EQ(1, controller_logs_on(relays[0]));

  // The server connection ends: re-login (state 3) withdraws the
  // registration and its tunnel; back on line, the host registers again and
  // is reachable through the new tunnel.
  ASSERT_TRUE(host.logon->Set("reg_tunnel", tunnel_to(relays[1])));
  ASSERT_EQ("OK", host.logon->Command("close"));
  EXPECT_TRUE(owner->WaitForState(RC_STATUS_RECONNECT_IDLE));
  EXPECT_TRUE(WaitLine(*relays[0].process, "HOST-CLOSED"));
  ASSERT_TRUE(owner->WaitForState(RC_STATUS_LOGED, 2));
  ASSERT_FALSE(host.logon->WaitEvent("REG ", 2).empty());
  ASSERT_FALSE(relays[1].process->wait_for("HOST-CONNECTED ").empty());
  EXPECT_EQ(1, controller_logs_on(relays[1]));
  EXPECT_EQ(host.logon->CountEvents("REG "), 2);
}

// A flood of plugin logons with made-up sessions (and a made-up CID cookie),
// each from a new loopback address, reaches the session check on the reactor
// that also serves the logon connection. With the keep-alive shortened, the
// host goes on answering the stand-in's keep-alives across several of its
// time-outs: the logon connection stays up (no second logon), and the
// failure tables stay within their bound although the flood's addresses are
// many times more (past the addresses' bound, the flood's /24s are refused
// after a few failures each, the rest of their logons without a check). The
// flood keeps the reactor's thread busy: the figures recorded say how late the
// host's answers and the reactor's timers came meanwhile, and how much of that
// was the machine's load (the thread waiting for a CPU) rather than the
// flood's work.
TEST(EndpointUnderAFlood, TheLogonKeepsItsKeepAlivesWhileUnknownSessionsFailFromManyAddresses) {
  if (!quorv::test::have_program("openssl")) GTEST_SKIP() << "needs openssl";
  quorv::test::LogCapture log;
  quorv::test::LoggedOnHost host;
  host.timings.online_timeout_ms = 5000;  // the host answers at most every 1.25 s
  host.logon_args = {"--keepalive_ms", "400"};
  ASSERT_TRUE(host.Start());
  LogonServerPeer& logon = *host.logon;
  CRefObj<TestPluginManager> manager(new TestPluginManager);
  CRemtCtrlClient endpoint(host.owner.get());
  endpoint.SetConfig(host.store.get());
  endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(manager.get()));
  endpoint.SetParams(quorv::test::LoopbackEndpointParams());
  CControllerSessions::Settings settings;
  settings.failure_sources = 512;
  auto sessions = std::make_shared<CControllerSessions>(settings);
  endpoint.SetSessions(sessions);
  // The shipped accept deadline: a refused connection held until it ends
  // is closed for room when the port is full, so the flood stays answered.
  endpoint.SetAcceptDeadline(&host.owner->FirstReactor(), quorv::kAcceptDeadlineMs);
  ASSERT_TRUE(endpoint.Logon());
  ASSERT_FALSE(logon.WaitEvent("REG ").empty());
  const unsigned short port = endpoint.GetTcpPort();
  ASSERT_NE(port, 0);
  ASSERT_FALSE(logon.WaitEvent("KEEPALIVE ").empty());

  // The flood: on until at least kLeast requests were refused and the host
  // answered kKeepAlives keep-alives meanwhile, however fast the requests
  // come: a cap on the requests alone ends a fast flood before six answers'
  // time. Bounded by the stand-in's keep-alives instead (the host answers
  // about one in four: kServerKeepAlivesMost is four times six answers'
  // worth), and by kMost requests, whose sources all stay in 127/8.
  constexpr int kLeast = 2000, kMost = 1 << 20, kKeepAlives = 6, kServerKeepAlivesMost = 100;
  const int keep_alives_before = logon.CountEvents("KEEPALIVE ");
  const int server_keep_alives_before = logon.CountEvents("SERVER-KEEPALIVE ");
  std::atomic<int> next{0}, refused{0}, other{0}, unconnected{0};
  std::atomic<bool> stop{false};
  auto flood = [&](int seed) {
    std::mt19937_64 random(seed);
    for (int i = next++; i < kMost && !stop; i = next++) {
      const std::string source =
          "127." + std::to_string(10 + (i >> 16)) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
      const std::string made_up = quorv::test::ToHex(std::to_string(random()) + std::to_string(random())).substr(0, 32);
      TcpClient client(port, source.c_str());
      if (!client.connected()) {
        ++unconnected;
        continue;
      }
      const bool sent =
          client.Send("POST /p ZKREMT_HTTPS/1.0\r\nHost: h\r\nCookie: CID=" + made_up + "\r\n\r\n" +
                      quorv::test::PluginLogonMessage("remt", "Host:ZKSRC://abc/desktop\nSession:" + made_up + "\n"));
      const std::string answer = sent ? client.Receive(48) : "";
      if (sent && quorv::test::PluginLogonResultCode(answer) == 2) {
        ++refused;
      } else {
        ++other;
      }
    }
  };
  const std::vector<long> sent_before = EventTimes(logon, "SERVER-KEEPALIVE ");
  const long flood_began = sent_before.empty() ? 0 : sent_before.back();
  ReactorProbe probe(host.owner->FirstReactor());
  const auto flood_start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) clients.emplace_back(flood, t + 1);
  int keep_alives = 0;
  while (next < kMost && logon.CountEvents("SERVER-KEEPALIVE ") - server_keep_alives_before < kServerKeepAlivesMost) {
    keep_alives = logon.CountEvents("KEEPALIVE ") - keep_alives_before;
    // Refused, not begun: a request begun may still be closed unanswered.
    if (keep_alives >= kKeepAlives && refused >= kLeast) break;
    if (logon.CountEvents("CLOSED ") != 0) break;  // the logon connection ended: the keep-alive failed
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (std::thread& c : clients) c.join();
  keep_alives = logon.CountEvents("KEEPALIVE ") - keep_alives_before;
  const auto table = sessions->FailureTable();
  {
    // Where the time went: how late the answers and the reactor's timer
    // came, and how long the reactor's thread ran and waited for a CPU.
    std::vector<long> sent = EventTimes(logon, "SERVER-KEEPALIVE "), answered = EventTimes(logon, "KEEPALIVE ");
    sent.erase(sent.begin(), std::lower_bound(sent.begin(), sent.end(), flood_began));
    answered.erase(answered.begin(), std::lower_bound(answered.begin(), answered.end(), flood_began));
    long sent_gap_max = 0;
    for (size_t i = 1; i < sent.size(); ++i) sent_gap_max = std::max(sent_gap_max, sent[i] - sent[i - 1]);
    RecordProperty("flood_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - flood_start)
                                                    .count()));
    RecordProperty("keep_alive_answer_late_max_ms",
                   static_cast<int>(KeepAliveAnswerLateMaxMs(sent, answered,
                                                             static_cast<long>(host.timings.online_timeout_ms / 4))));
    RecordProperty("server_keep_alive_gap_max_ms", static_cast<int>(sent_gap_max));
    RecordProperty("reactor_timer_late_max_ms", static_cast<int>(probe.LateMaxMs()));
    RecordProperty("reactor_cpu_ms", static_cast<int>(probe.CpuMs()));
    RecordProperty("reactor_run_queue_wait_ms", static_cast<int>(probe.RunQueueWaitMs()));
  }
  RecordProperty("requests", refused + other);
  RecordProperty("keep_alives_answered", keep_alives);
  // Closed unanswered: made room for others when the port was full.
  RecordProperty("unanswered", other);
  RecordProperty("table_entries", static_cast<int>(table.entries));
  RecordProperty("table_failures", static_cast<int>(table.failures));
  RecordProperty("table_networks", static_cast<int>(table.networks));

  EXPECT_GE(keep_alives, kKeepAlives) << "after " << refused + other << " requests";
  EXPECT_EQ(1, logon.CountEvents("CONNECTION "));
  EXPECT_EQ(0, logon.CountEvents("CLOSED "));
  EXPECT_FALSE(log.AnyHolds("disconnect by keepalive timeout"));
  EXPECT_GE(refused.load(), kLeast);
  EXPECT_EQ(0, unconnected.load());
  EXPECT_GE(table.failures, static_cast<uint64_t>(settings.failure_sources)) << "the checks reached the table";
  EXPECT_LE(table.entries, settings.failure_sources);
  EXPECT_LE(table.networks, settings.failure_sources);
  if (HasFailure()) {
    for (const auto& m : log.Messages()) {
      if (m.find("keepalive") != std::string::npos || m.find("state into") != std::string::npos ||
          m.find("closed") != std::string::npos || m.find("closing") != std::string::npos) {
        std::fprintf(stderr, "LOG %s\n", m.c_str());
      }
    }
  }
  manager->Stop();
  host.owner->Stop();
}

TEST(EndpointRegistry, AClosedSessionNameIsRefusedUntilSixteenNewerOnesClosed) {
  CRemtCtrlClient endpoint(nullptr);
  ASSERT_TRUE(endpoint.GetMultiChannelStream("first"));
  endpoint.DelMultiChannelStream("first");
  for (int i = 0; i < 15; ++i) endpoint.DelMultiChannelStream(("later-" + std::to_string(i)).c_str());
  EXPECT_FALSE(endpoint.GetMultiChannelStream("first")) << "15 newer closes";
  endpoint.DelMultiChannelStream("the-sixteenth");
  EXPECT_TRUE(endpoint.GetMultiChannelStream("first"));
  EXPECT_FALSE(endpoint.GetMultiChannelStream("later-0"));
}

TEST(EndpointListeners, AFailedListenKeepsTheEndpointStartedUntilLogout) {
  quorv::test::LogCapture log;
  CRemtCtrlClient endpoint(nullptr);
  quorv::EndpointParams params;
  params.udp_listen = "192.0.2.77:0";  // not an address of this machine
  params.tcp_listen_ip = "127.0.0.1";
  endpoint.SetParams(params);
  EXPECT_FALSE(endpoint.Logon());
  EXPECT_TRUE(log.AnyHolds("[RC] start udp listen failed"));
  EXPECT_TRUE(endpoint.IsStarted());
  EXPECT_TRUE(endpoint.Logon()) << "started: nothing is tried again";
  EXPECT_FALSE(endpoint.UdpAcceptor().IsListening());

  params.udp_listen = "127.0.0.1:0";
  endpoint.SetParams(params);
  EXPECT_TRUE(endpoint.Logout());
  endpoint.Logon();  // no connection manager to register through
  EXPECT_TRUE(endpoint.UdpAcceptor().IsListening());
  EXPECT_NE(endpoint.GetTcpPort(), 0);
}

}  // namespace
