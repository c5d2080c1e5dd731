// The road of a controlling peer that logs in over HTTP first: the browser's
// steps on the host's login pages (tests/peers/controller_peer.py, Python's
// http.client) hand out a CID, and a "file" plugin logon with that session is
// accepted and runs the file parser under the host event listener. Ids the
// host never registered are refused, and so are challenge ids. Guesses at
// the access password from many addresses take turns on the sessions' clock
// (the test's), and the owner still gets a session.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/reactor/reactor.h"
#include "remote/endpoint/controller_sessions.h"
#include "remote/endpoint/remt_ctrl_client.h"
#include "service/file/file_msg_parser.h"
#include "service/listener/mac_client_event_listener.h"
#include "session/logon/connect_manager.h"
#include "support/controlled_peer.h"
#include "support/decider_acceptor.h"
#include "support/fake_clock.h"
#include "support/listener_plugin_manager.h"
#include "support/logon_server_peer.h"
#include "support/loopback_endpoint.h"
#include "support/net_namespace.h"
#include "support/scripted_stream.h"
#include "support/socket_table.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"
#include "support/timer_turn.h"
#include "support/wait_until.h"

namespace {

using quorv::test::ControlledPeer;

const char kPassword[] = "pw-8830";
const char kPluginHead[] = "POST /p ZKREMT_HTTPS/1.0\r\nHost: h\r\n\r\n";

// The host's side of the login pages: the listener with its access
// password, the endpoint, and a TCP listener on 127.0.0.1 that classifies
// what it accepts. With `control` the listener is the endpoint's own kind,
// its census shared by source and capped as under `control_limit`
// descriptors (set while it is built, then restored: the test's own clients
// need descriptors too).
struct PagesHost {
  // With `shipped_deadline` the endpoint keeps the deadline it ships with
  // (on the connection manager's first reactor) rather than a test's.
  void Start(bool control = false, rlim_t control_limit = 256, bool shipped_deadline = false) {
    ASSERT_TRUE(quorv::test::write_file(dir.file("quorvad.conf"), std::string("[base]\npassword=") + kPassword + "\n"));
    listener = new CMacClientEventListener("", dir.file("quorvad.conf").c_str());
    listener->SetSessions(endpoint.Sessions());
    listener->SetReactor(&reactor);
    endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(new quorv::test::ListenerPluginManager(listener.get())));
    if (!shipped_deadline) endpoint.SetAcceptDeadline(&reactor, 20000);
    ASSERT_TRUE(reactor.Run(1));
    if (control) {
      // Started, so that its listener serves; nothing is stored to register.
      ASSERT_NO_FATAL_FAILURE(quorv::test::StartOnLoopback(endpoint, connect_manager));
      rlimit saved{};
      ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
      rlimit lowered = saved;
      lowered.rlim_cur = control_limit;
      ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
      control_port = std::make_unique<CRemtCtrlClient::TCPAcceptor>(&endpoint);
      ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
      ASSERT_TRUE(control_port->StartListen("127.0.0.1", 0, &reactor));
      address = control_port->GetAddress();
      return;
    }
    ASSERT_TRUE(acceptor.StartListen("127.0.0.1", 0, &reactor));
    address = acceptor.GetAddress();
  }
  void Stop() {
    listener->DisconnectAllPlugin();
    quorv::test::wait_until([&] { return listener->PluginList().empty(); }, 10000);
    if (control_port) {
      control_port->Stop();
      connect_manager.Stop();
    }
    acceptor.Stop();
    reactor.Stop();
  }
  unsigned short Port() const { return static_cast<unsigned short>(std::stoi(address.substr(address.find(':') + 1))); }
  void UseSessions(const std::shared_ptr<CControllerSessions>& sessions) {
    endpoint.SetSessions(sessions);
    listener->SetSessions(sessions);
  }

  quorv::test::TempDir dir;
  CRefObj<CMacClientEventListener> listener;
  CConnectManager connect_manager;
  CReactor reactor;
  CRemtCtrlClient endpoint{&connect_manager};
  quorv::test::DeciderAcceptor acceptor{&endpoint};
  std::unique_ptr<CRemtCtrlClient::TCPAcceptor> control_port;
  std::string address;
};

// Logins on the host's form, each on a connection of its own from a given
// loopback address, and their answers (the page closes the connection after
// its answer). Once the host has read a login, it is either answered or
// waiting for its turn in the sessions: Settled() waits for that, so the
// next step starts only after the last one took effect, whatever the load.
class Logins {
 public:
  Logins(unsigned short port, CControllerSessions& sessions) : port_(port), sessions_(sessions) {}

  // Sends a login from `source`; answers its index.
  size_t Send(const std::string& source, const std::string& password) {
    const std::string body = "act=login&password=" + password;
    Login login{source, std::make_unique<quorv::test::TcpClient>(port_, source.c_str()), ""};
    EXPECT_TRUE(login.client->Send("POST /cgi-bin/login.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body))
        << source;
    logins_.push_back(std::move(login));
    return logins_.size() - 1;
  }
  bool Answered(size_t i) {
    Poll();
    return !logins_[i].client;
  }
  bool LoggedIn(size_t i) {
    return Answered(i) && logins_[i].answer.find("Logon ok") != std::string::npos &&
           logins_[i].answer.find("CID=") != std::string::npos;
  }
  const std::string& Source(size_t i) const { return logins_[i].source; }
  // Every login sent is answered or waits for its turn.
  bool SettledNow() {
    Poll();
    return answered_ + sessions_.WaitingChecks() == logins_.size();
  }
  bool Settled() {
    return WaitFor([&] { return SettledNow(); });
  }
  // Waits until `done` holds; gives up only after 10 s in which no login was
  // answered and none joined or left the waiting checks.
  template <class F>
  bool WaitFor(F done) {
    auto progress = [&] { return std::make_pair(answered_, sessions_.WaitingChecks()); };
    auto seen = progress();
    auto last_move = std::chrono::steady_clock::now();
    while (!done()) {
      if (progress() != seen) {
        seen = progress();
        last_move = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_move > std::chrono::seconds(10)) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Called once for each login as its answer is complete.
  std::function<void(size_t)> on_answer;

 private:
  struct Login {
    std::string source;
    std::unique_ptr<quorv::test::TcpClient> client;  // null once answered
    std::string answer;
  };
  void Poll() {
    for (size_t i = 0; i < logins_.size(); ++i) {
      Login& login = logins_[i];
      if (!login.client || !login.client->ReceiveNow(login.answer)) continue;
      login.client.reset();
      ++answered_;
      if (on_answer) on_answer(i);
    }
  }

  const unsigned short port_;
  CControllerSessions& sessions_;
  std::vector<Login> logins_;
  size_t answered_ = 0;
};

class SessionGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(host.Start());
    address = host.address;
    peer = std::make_unique<ControlledPeer>("controller_peer.py", std::vector<std::string>{"--control"});
    ASSERT_TRUE(peer->ok());
  }
  void TearDown() override {
    if (peer) peer->Control("quit");
    host.Stop();
  }
  // A browser's step on the login pages ("fast", "form" or "haras");
  // answers the peer's line.
  std::string Http(const std::string& step) {
    const std::string password = std::string(kPassword);
    const std::string request =
        step == "fast" ? "GET /cgi-bin/rpc?action=fast-login&fastcode=1&use_custom_password=1&verify_string=" + password
        : step == "form" ? "POST /cgi-bin/login.cgi act=login&password=" + password
                         : "GET /cgi-bin/rpc?action=verify-haras";
    const size_t space = request.find(' ');
    const std::string line =
        peer->Control("http " + address + " " + request.substr(0, space) + " " + request.substr(space + 1));
    EXPECT_EQ(0u, line.find("OK status=200 ")) << line;
    return line;
  }
  // A "file" plugin logon on a new connection NAME; answers the result code.
  std::string FileLogon(const std::string& name, const std::string& session) {
    EXPECT_EQ(0u, peer->Control("connect " + name + " " + address).find("OK"));
    EXPECT_EQ("OK", peer->Control("raw " + name + " " + quorv::test::ToHex(kPluginHead)));
    EXPECT_EQ("OK", peer->Control("logon " + name + " tag=file host=ZKSRC://abc/file session=" + session));
    return ControlledPeer::Field(peer->Expect("RESULT", {{"conn", name}}), "code");
  }

  PagesHost host;
  CRefObj<CMacClientEventListener>& listener = host.listener;
  std::string address;
  std::unique_ptr<ControlledPeer> peer;
};

TEST_F(SessionGate, AnHttpLoginOpensTheFilePluginAndNothingElseDoes) {
  const std::string fast = Http("fast");
  const std::string cid = ControlledPeer::Field(fast, "cookie");
  ASSERT_EQ(32u, cid.size());
  EXPECT_EQ(cid, ControlledPeer::Field(fast, "id"));
  ASSERT_EQ("1", FileLogon("fast", cid));
  ASSERT_TRUE(quorv::test::wait_until([&] { return listener->PluginList().size() == 1; }, 10000));
  EXPECT_EQ("file", listener->PluginList()[0].first);
  EXPECT_EQ(1u, listener->getControlList().size());

  const std::string challenge = ControlledPeer::Field(Http("haras"), "id");
  ASSERT_EQ(32u, challenge.size());
  const struct {
    const char* name;
    std::string session;
  } refused[] = {
      {"none", ""},
      {"invented", "0123456789abcdef0123456789abcdef"},
      {"challenge", challenge},
      {"fixed", "BOGUS_SESSIONVALX"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ("2", FileLogon(row.name, row.session));
    EXPECT_FALSE(peer->Expect("CLOSED", {{"conn", row.name}}).empty());
  }
  EXPECT_EQ("file", listener->PluginList().at(0).first) << "the refused logons touched no plugin";

  // The form login's id works as well; its file plugin ends the first one.
  const std::string form_line = Http("form");
  const std::string form = ControlledPeer::Field(form_line, "cookie");
  ASSERT_EQ(32u, form.size());
  EXPECT_NE(cid, form);
  EXPECT_EQ("-", ControlledPeer::Field(form_line, "id"));
  EXPECT_EQ("1", FileLogon("form", form));
  const bool first_closed =
      !peer->First("CLOSED", {{"conn", "fast"}}).empty() || !peer->Expect("CLOSED", {{"conn", "fast"}}).empty();
  EXPECT_TRUE(first_closed);
  ASSERT_TRUE(quorv::test::wait_until([&] { return listener->PluginList().size() == 1; }, 10000));
}

// Guesses at the access password spread over many addresses: the host's
// login form compares a few failed ones a second over all of them (the
// sessions' clock is the test's, so turns come only as it moves); the others
// wait or are refused, and the owner's login from an address without
// failures takes the place of one that failed and gets its session within
// the queue's turns.
TEST_F(SessionGate, GuessesFromManyAddressesTakeTurnsAndTheOwnerGetsIn) {
  // The clock lives as long as the sessions, which the reactor thread may ask after the test body.
  auto now = std::make_shared<std::atomic<uint64_t>>(1000000);
  auto sessions = std::make_shared<CControllerSessions>(CControllerSessions::Settings(), [now] { return now->load(); });
  host.UseSessions(sessions);
  Logins logins(host.acceptor.Port(), *sessions);
  std::vector<std::string> sources;
  for (int i = 1; i <= 20; ++i) sources.push_back("127.0.1." + std::to_string(i));

  // Each address guesses once, a turn apart: answered at once.
  for (const std::string& source : sources) {
    const size_t guess = logins.Send(source, "guess");
    ASSERT_TRUE(logins.Settled());
    EXPECT_TRUE(logins.Answered(guess)) << source;
    EXPECT_FALSE(logins.LoggedIn(guess)) << source;
    *now += 200;
  }
  *now += 1000;

  // All at once: five are compared, ten wait for their turn, five are refused.
  for (const std::string& source : sources) logins.Send(source, "guess");
  ASSERT_TRUE(logins.Settled());
  EXPECT_EQ(10u, sessions->WaitingChecks());

  // The owner takes a waiting place (the one it took is answered) and is
  // let in within ten turns.
  const size_t owner = logins.Send("127.0.0.1", kPassword);
  ASSERT_TRUE(logins.Settled());
  EXPECT_EQ(10u, sessions->WaitingChecks());
  size_t turns = 0;
  while (!logins.Answered(owner) && turns < 12) {
    ++turns;
    const size_t waiting = sessions->WaitingChecks();
    *now += 200;
    ASSERT_TRUE(logins.WaitFor([&] { return logins.SettledNow() && sessions->WaitingChecks() < waiting; })) << turns;
  }
  EXPECT_LE(turns, 10u);
  EXPECT_TRUE(logins.LoggedIn(owner));
}

// The flood: 400 addresses guess once each, two a turn (one takes the place
// the last turn freed, one finds the queue full), so the queue is full
// whenever a check comes and each turn one waiting check is replaced. The
// owner tries twenty times, alternately from the address it logged in from
// before the flood and from one it never used. Run in a network namespace
// of its own: its loopback addresses are the test's alone.
void RunFlood() {
  constexpr unsigned kAddresses = 400;
  constexpr uint64_t kTurnMs = 200;  // a turn at the default rate
  constexpr uint64_t kSeed = 20240611;
  constexpr int kTries = 20;
  PagesHost host;
  ASSERT_NO_FATAL_FAILURE(host.Start());
  auto now = std::make_shared<std::atomic<uint64_t>>(1000000);
  // Drawn only under the sessions' lock.
  auto random = std::make_shared<std::mt19937_64>(kSeed);
  CControllerSessions::Settings settings;
  // One failure locks an address out, so Throttled tells which guesses were
  // compared; each attacker's address guesses once, so nothing else changes.
  settings.max_failures = 1;
  settings.refuse_ms = 3600 * 1000;
  auto sessions = std::make_shared<CControllerSessions>(
      settings, [now] { return now->load(); }, [random] { return (*random)(); });
  host.UseSessions(sessions);
  Logins logins(host.acceptor.Port(), *sessions);

  std::set<size_t> attackers;
  std::map<uint64_t, unsigned> failed_at;  // test clock -> guesses compared and failed then
  unsigned failed = 0;
  logins.on_answer = [&](size_t i) {
    if (attackers.count(i) == 0 || !sessions->Throttled(logins.Source(i).c_str())) return;
    ++failed_at[now->load()];
    ++failed;
  };
  unsigned next_attacker = 0;
  auto attack = [&] {
    if (next_attacker == kAddresses) return;
    const std::string source =
        "127.1." + std::to_string(next_attacker / 200) + "." + std::to_string(next_attacker % 200 + 1);
    ++next_attacker;
    attackers.insert(logins.Send(source, "guess-" + std::to_string(next_attacker)));
    ASSERT_TRUE(logins.Settled()) << source;
  };
  int turns = 0;
  auto turn = [&] {
    const unsigned before = failed;
    *now += kTurnMs;
    ++turns;
    // A turn ends with one failed guess (the owner's match gives its turn
    // back), or with nothing left waiting.
    ASSERT_TRUE(logins.WaitFor([&] {
      return logins.SettledNow() && (failed > before || sessions->WaitingChecks() == 0);
    })) << "turn "
        << turns;
  };

  const std::string known = "127.0.2.1";
  const size_t first = logins.Send(known, kPassword);
  ASSERT_TRUE(logins.Settled());
  ASSERT_TRUE(logins.LoggedIn(first));
  *now += 1000;

  // The first sixteen: five compared at once, ten wait, one takes a place.
  for (int i = 0; i < 16; ++i) ASSERT_NO_FATAL_FAILURE(attack());
  ASSERT_EQ(10u, sessions->WaitingChecks());
  const uint64_t flood_start = now->load();

  struct Try {
    bool active = false;  // a login of the owner's is under way
    bool known = false;
    size_t login = 0;
    int first_turn = 0;
  };
  Try trying;
  int tries = 0, next_try = 0;
  std::vector<int> known_turns;  // turns each of the known address's logins took
  int new_in = 0;
  while (next_attacker < kAddresses) {
    ASSERT_NO_FATAL_FAILURE(attack());
    ASSERT_NO_FATAL_FAILURE(attack());
    if (!trying.active && tries < kTries && turns >= next_try) {
      const bool from_known = tries % 2 == 0;
      const std::string source = from_known ? known : "127.0.3." + std::to_string(tries / 2 + 1);
      trying = Try{true, from_known, logins.Send(source, kPassword), turns};
      ++tries;
      ASSERT_TRUE(logins.Settled());
    }
    ASSERT_NO_FATAL_FAILURE(turn());
    if (trying.active && logins.Answered(trying.login)) {
      const bool in = logins.LoggedIn(trying.login);
      if (trying.known) {
        EXPECT_TRUE(in) << "try " << tries;
        known_turns.push_back(in ? turns - trying.first_turn : -1);
      } else if (in) {
        ++new_in;
      }
      trying.active = false;
      next_try = turns + 1;
    }
  }
  while (sessions->WaitingChecks() > 0) ASSERT_NO_FATAL_FAILURE(turn());

  ASSERT_EQ(kTries, tries) << "the flood ended first";
  ASSERT_EQ(static_cast<size_t>(kTries / 2), known_turns.size());
  for (int t : known_turns) {
    EXPECT_GE(t, 1);
    EXPECT_LE(t, 2) << "the known address's login waits for the next turn at most";
  }
  EXPECT_GE(new_in, 1) << "a new address must get in now and then";
  std::printf(
      "owner from the known address: %zu of %d in; from new addresses: %d of %d in; %u guesses failed "
      "over %d turns\n",
      known_turns.size() - std::count(known_turns.begin(), known_turns.end(), -1), kTries / 2, new_in, kTries / 2,
      failed, turns);

  // The bound: failed guesses at most failed_checks_per_s in each second of
  // the clock after the five the quiet second before allowed at once.
  const unsigned per_s = settings.failed_checks_per_s;
  EXPECT_EQ(per_s, failed_at.count(flood_start) ? failed_at[flood_start] : 0u);
  for (uint64_t from = flood_start + kTurnMs; from <= now->load(); from += kTurnMs) {
    unsigned in_second = 0;
    for (auto it = failed_at.lower_bound(from); it != failed_at.end() && it->first < from + 1000; ++it) {
      in_second += it->second;
    }
    EXPECT_LE(in_second, per_s) << "the second from " << from - flood_start << " ms";
  }
  EXPECT_LE(failed, per_s + per_s * (now->load() - flood_start) / 1000);
  host.Stop();
}

TEST(SessionGateFlood, GuessesFromOneUseAddressesLeaveTheOwnerAWay) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] { RunFlood(); }));
}

// The attackers' connections to the controllers' listener: opened from
// addresses the test chooses, each sending `request` once (nothing when
// empty) and then staying open; those the host closes are counted and
// reaped. Settle() waits until every connection opened is seated or closed
// (counted, not timed: it gives up only after 10 s without a change).
class Hold {
 public:
  Hold(CRemtCtrlClient::TCPAcceptor& port, unsigned short port_number, std::string request)
      : port_(port), port_number_(port_number), request_(std::move(request)), before_(port.census().live()) {}

  // Opens one from `source`; false when it could not connect.
  bool Open(const std::string& source) {
    clients_.push_back(std::make_unique<quorv::test::TcpClient>(port_number_, source.c_str()));
    ++opened_;
    if (!clients_.back()->connected()) return false;
    return request_.empty() || clients_.back()->Send(request_);
  }
  // Closes the oldest connection the attacker still holds itself.
  void CloseOldest() {
    if (clients_.empty()) return;
    clients_.erase(clients_.begin());
    ++dropped_;
  }
  void Reap() {
    for (auto& client : clients_) {
      std::string bytes;
      if (client && client->ReceiveNow(bytes)) {
        client.reset();
        ++closed_;
      }
    }
    clients_.erase(std::remove(clients_.begin(), clients_.end(), nullptr), clients_.end());
  }
  // `extra()` more connections than the attacker's are open to the host
  // (the owner's, say).
  // A connection closed for room counts once its peer saw the close and its
  // seat is no longer counted as live.
  bool Settle(const std::function<int()>& extra = [] { return 0; }) {
    quorv::ConnectionCensus& census = port_.census();
    auto state = [&] { return std::make_pair(closed_, census.live()); };
    auto seen = state();
    auto moved = std::chrono::steady_clock::now();
    auto seated = [&] { return census.live() - census.closing(); };
    for (Reap(); closed_ + dropped_ + seated() - before_ - extra() != opened_ || census.closing() > 0; Reap()) {
      if (state() != seen) {
        seen = state();
        moved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - moved > std::chrono::seconds(10)) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  size_t held() const { return clients_.size(); }
  int opened() const { return opened_; }
  int closed() const { return closed_; }
  void Clear() { clients_.clear(); }

 private:
  CRemtCtrlClient::TCPAcceptor& port_;
  const unsigned short port_number_;
  const std::string request_;
  const int before_;  // the host's live connections before the hold
  std::vector<std::unique_ptr<quorv::test::TcpClient>> clients_;
  int opened_ = 0, closed_ = 0, dropped_ = 0;
};

// A page request answered at once (HTTP/1.1: the page keeps the connection).
const char kStatusRequest[] = "GET //query_status HTTP/1.1\r\nHost: h\r\n\r\n";

// What RunSeatsHeld holds the controllers' listener with.
struct SeatsHold {
  std::function<std::string(int)> source;  // the i-th connection's address
  int held = 0;                            // connections kept open
  std::string request;                     // sent on each once; empty: silent
  int rounds = 4;
  int at_least = 4;  // logons of each kind of the owner's that must succeed
};

// The attackers' addresses: `count` loopback addresses of 127.3.x.y.
std::function<std::string(int)> Spread(int count) {
  return [count](int i) {
    const int n = i % count;
    return "127.3." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1);
  };
}

const char kKnown[] = "127.0.2.1";

// Connections hold the controllers' listener (a cap of 64 under 256
// descriptors): `hold.held` of them, every one the host closes opened again
// at once, for several rounds. In each round the owner logs in from the
// address it logged in from before the hold and from one it never used; the
// excess connections are closed; the controller's file session started
// before the hold runs on. Run in a network namespace of its own.
void RunSeatsHeld(const SeatsHold& hold) {
  PagesHost host;
  ASSERT_NO_FATAL_FAILURE(host.Start(true));
  CRemtCtrlClient::TCPAcceptor& port = *host.control_port;
  const int cap = port.census().max_connections();
  ASSERT_EQ(64, cap);
  Logins logins(host.Port(), *host.endpoint.Sessions());

  // The owner logs in from its known address, and a controller's file session runs.
  const size_t first = logins.Send(kKnown, kPassword);
  ASSERT_TRUE(logins.Settled());
  ASSERT_TRUE(logins.LoggedIn(first));
  ControlledPeer peer("controller_peer.py", {"--control"});
  ASSERT_TRUE(peer.ok());
  const std::string login =
      peer.Control("http " + host.address + " POST /cgi-bin/login.cgi act=login&password=" + std::string(kPassword));
  const std::string cid = ControlledPeer::Field(login, "cookie");
  ASSERT_EQ(32u, cid.size()) << login;
  ASSERT_EQ(0u, peer.Control("connect session " + host.address + " " + kKnown).find("OK"));
  ASSERT_EQ("OK", peer.Control("raw session " + quorv::test::ToHex(kPluginHead)));
  ASSERT_EQ("OK", peer.Control("logon session tag=file host=ZKSRC://abc/file session=" + cid));
  ASSERT_EQ("1", ControlledPeer::Field(peer.Expect("RESULT", {{"conn", "session"}}), "code"));
  ASSERT_TRUE(quorv::test::wait_until([&] { return host.listener->PluginList().size() == 1; }));

  Hold attackers(port, host.Port(), hold.request);
  int next_source = 0;
  // Opens again as many as the host closed since (the first time: all).
  auto fill = [&] {
    for (int more = hold.held - static_cast<int>(attackers.held()); more > 0; --more) {
      ASSERT_TRUE(attackers.Open(hold.source(next_source++)));
      if (attackers.opened() % 16 == 0) {
        ASSERT_TRUE(attackers.Settle());
      }
    }
    ASSERT_TRUE(attackers.Settle());
  };

  int known_in = 0, new_in = 0, tries = 0;
  for (int round = 0; round < hold.rounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(fill());
    // A connection closed for room holds its seat until its stream goes.
    EXPECT_TRUE(quorv::test::wait_until([&] { return port.census().live() <= cap; }, 10000)) << "round " << round;
    ++tries;
    const size_t from_known = logins.Send(kKnown, kPassword);
    ASSERT_TRUE(logins.Settled());
    known_in += logins.LoggedIn(from_known);
    ASSERT_NO_FATAL_FAILURE(fill());
    const size_t from_new = logins.Send("127.0.3." + std::to_string(round + 1), kPassword);
    ASSERT_TRUE(logins.Settled());
    new_in += logins.LoggedIn(from_new);
  }
  ASSERT_NO_FATAL_FAILURE(fill());
  std::printf("%d connections held (%s): %d opened, %d closed by the host; the owner got in %d of %d times from "
              "the known address, %d of %d from new ones\n",
              hold.held, hold.request.empty() ? "silent" : "a page answered", attackers.opened(), attackers.closed(),
              known_in, tries, new_in, tries);
  ::testing::Test::RecordProperty("known_in", known_in);
  ::testing::Test::RecordProperty("new_in", new_in);
  EXPECT_GE(known_in, hold.at_least);
  EXPECT_GE(new_in, hold.at_least);
  EXPECT_GE(attackers.closed(), attackers.opened() - cap) << "the excess connections are closed";
  EXPECT_TRUE(quorv::test::wait_until([&] { return port.census().live() <= cap; }, 10000));
  // The session runs on: its connection is still open, its plugin still there.
  EXPECT_TRUE(peer.First("CLOSED", {{"conn", "session"}}).empty());
  EXPECT_EQ(1u, host.listener->PluginList().size());
  attackers.Clear();
  peer.Control("quit");
  host.Stop();
}

TEST(SessionGateFlood, SilentConnectionsFromOneSourceLeaveTheOwnerASeat) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] { RunSeatsHeld({Spread(1), 120, "", 4, 4}); }));
}

TEST(SessionGateFlood, SilentConnectionsFromAHundredSourcesLeaveTheOwnerASeat) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] { RunSeatsHeld({Spread(100), 120, "", 4, 4}); }));
}

// Six addresses fill the unknown sources' part with page requests the host
// answered, each connection kept open: they are closed for room.
TEST(SessionGateFlood, AnsweredPageRequestsFromSixSourcesLeaveTheOwnerASeat) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] { RunSeatsHeld({Spread(6), 48, kStatusRequest, 10, 9}); }));
}

// Behind one shared address: eight answered page requests from the owner's
// own known address, and the owner's login there makes room among them.
TEST(SessionGateFlood, AnsweredPageRequestsFromTheOwnersAddressLeaveItASeat) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunSeatsHeld({[](int) { return std::string(kKnown); }, 8, kStatusRequest, 10, 9});
  }));
}

// One machine opens connections without pause from the 254 addresses of one
// /24 (closing its own oldest beyond 120, as a churn does). The owner, at a
// new address of another network, connects and sends its login only after
// the churn opened 96 more connections (twice the unknown part of the cap),
// ten times.
void RunChurn() {
  constexpr int kTries = 10;
  constexpr int kChurnBeforeLogin = 96;
  constexpr size_t kChurnHeld = 120;
  PagesHost host;
  ASSERT_NO_FATAL_FAILURE(host.Start(true));
  CRemtCtrlClient::TCPAcceptor& port = *host.control_port;
  ASSERT_EQ(64, port.census().max_connections());
  Hold churn(port, host.Port(), "");
  int next = 0;
  auto none = [] { return 0; };
  auto open = [&](int count, const std::function<int()>& extra) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(churn.Open("127.4.0." + std::to_string(next++ % 254 + 1)));
      if (churn.held() > kChurnHeld) churn.CloseOldest();
      if (i % 16 == 15) {
        ASSERT_TRUE(churn.Settle(extra));
      }
    }
    ASSERT_TRUE(churn.Settle(extra));
  };
  ASSERT_NO_FATAL_FAILURE(open(64, none));
  int in = 0;
  for (int t = 0; t < kTries; ++t) {
    quorv::test::TcpClient owner(host.Port(), ("127.0.3." + std::to_string(t + 1)).c_str());
    ASSERT_TRUE(owner.connected());
    // The census counts the owner's connection beside the churn's until the
    // host closes it.
    bool owner_open = true;
    std::string early;
    auto owner_count = [&] {
      if (owner_open && owner.ReceiveNow(early)) owner_open = false;
      return owner_open ? 1 : 0;
    };
    ASSERT_TRUE(churn.Settle(owner_count));
    ASSERT_NO_FATAL_FAILURE(open(kChurnBeforeLogin, owner_count));
    const std::string body = std::string("act=login&password=") + kPassword;
    const bool sent = owner.Send("POST /cgi-bin/login.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    // The login page closes the connection after its answer.
    const std::string answer = sent && owner_open ? owner.Receive(1 << 16, 20000) : "";
    in += answer.find("Logon ok") != std::string::npos && answer.find("CID=") != std::string::npos;
  }
  std::printf("a churn of %d connections from one /24: the owner got in %d of %d times\n", churn.opened(), in,
              kTries);
  ::testing::Test::RecordProperty("owner_in", in);
  EXPECT_GE(in, kTries - 1);
  churn.Clear();
  host.Stop();
}

TEST(SessionGateFlood, AChurnFromOneNetworkLeavesTheOwnersConnectionAlone) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] { RunChurn(); }));
}

// The controllers' listener as it ships (its bounds and deadline), with the
// reactors' timers on the test's clock: nothing is closed for time unless
// the test moves the clock. Runs `body` in a network namespace of its own.
void RunShipped(const std::function<void(PagesHost&, quorv::test::FakeClock&)>& body) {
  quorv::test::FakeClock clock;
  PagesHost host;
  ASSERT_NO_FATAL_FAILURE(host.Start(true, 256, true));
  ASSERT_EQ(64, host.control_port->census().max_connections());
  body(host, clock);
  host.Stop();
}

// True once the host closed `client` (a bounded wait); false when it is
// still open now (no wait).
bool ClosedByHost(quorv::test::TcpClient& client) { return client.WaitClosed(10000); }
bool OpenNow(quorv::test::TcpClient& client) {
  std::string bytes;
  return !client.ReceiveNow(bytes);
}

// The listener's thread has finished what it was doing: it writes a page's
// answer and then arms the page's idle limit in one go, so once a client has
// the answer, this tells that the limit runs (from the test clock's time then).
bool ServedByHost(PagesHost& host) { return quorv::test::TimerTurn(host.reactor); }
// The deadlines' timers due on the test clock as it reads now have run.
bool DueTimersRan(PagesHost& host) { return quorv::test::TimerTurn(*host.endpoint.AcceptTimer()); }
// Sends `request` on `page`; true once a 200 answer arrived and the page's
// idle limit runs.
bool Answered(PagesHost& host, quorv::test::TcpClient& page, const std::string& request = kStatusRequest) {
  return page.Send(request) && page.ReceiveUntil("\r\n\r\n").find("200 OK") != std::string::npos &&
         ServedByHost(host);
}
// The host has read every byte `client` sent it and dealt with it: its end
// acknowledged them all and holds none unread, then the listener's thread
// finished (a bounded wait).
bool ReadByHost(PagesHost& host, quorv::test::TcpClient& client) {
  const std::string mine = client.LocalName();
  const bool read = quorv::test::wait_until([&] {
    bool acknowledged = false, taken = false;
    for (const quorv::test::TcpTableRow& row : quorv::test::tcp_table()) {
      if (row.local == mine && row.peer == host.address) acknowledged = row.unacknowledged == 0;
      if (row.local == host.address && row.peer == mine) taken = row.unread == 0;
    }
    return acknowledged && taken;
  });
  return read && ServedByHost(host);
}

TEST(SessionGateFlood, ANinthConnectionFromOneAddressClosesItsOldest) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock&) {
      quorv::ConnectionCensus& census = host.control_port->census();
      const std::string source = "127.3.0.1";
      std::vector<std::unique_ptr<quorv::test::TcpClient>> clients;
      for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<quorv::test::TcpClient>(host.Port(), source.c_str()));
        ASSERT_TRUE(clients.back()->connected());
      }
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.unpassed(source) == 8; }, 10000));
      clients.push_back(std::make_unique<quorv::test::TcpClient>(host.Port(), source.c_str()));
      ASSERT_TRUE(clients.back()->connected());
      EXPECT_TRUE(ClosedByHost(*clients[0])) << "the address's oldest connection makes room";
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.unpassed(source) == 8 && census.live() == 8; }, 10000))
          << census.unpassed(source);
      for (size_t i = 1; i < clients.size(); ++i) EXPECT_TRUE(OpenNow(*clients[i])) << i;
    });
  }));
}

TEST(SessionGateFlood, ASilentConnectionIsClosedAtTheShippedDeadline) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock& clock) {
      quorv::ConnectionCensus& census = host.control_port->census();
      // Accepted a second apart on the test's clock (a seat is closable once
      // its connection's deadline runs).
      quorv::test::TcpClient first(host.Port(), "127.3.0.1");
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.closable() == 1; }, 10000));
      clock.Advance(1000);
      quorv::test::TcpClient second(host.Port(), "127.3.0.2");
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.closable() == 2; }, 10000));
      // Ten seconds after the first was accepted it is closed; the second,
      // nine seconds after its accept, is not.
      clock.Advance(9000);
      EXPECT_TRUE(ClosedByHost(first));
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.live() == 1; }, 10000));
      EXPECT_TRUE(OpenNow(second));
      clock.Advance(1000);
      EXPECT_TRUE(ClosedByHost(second));
    });
  }));
}

// A flood of silent connections from a hundred unknown addresses holds at
// most the cap less the quarter kept for known addresses (64 - 16); the
// owner's known address then opens as many as its own bound allows.
TEST(SessionGateFlood, UnknownSourcesShortOfTheGateLeaveTheKnownPart) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock&) {
      quorv::ConnectionCensus& census = host.control_port->census();
      Logins logins(host.Port(), *host.endpoint.Sessions());
      const size_t first = logins.Send(kKnown, kPassword);
      ASSERT_TRUE(logins.Settled());
      ASSERT_TRUE(logins.LoggedIn(first));
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.live() == 0; }, 10000));

      Hold flood(*host.control_port, host.Port(), "");
      const auto source = Spread(100);
      // The flood's connections short of the gate (a connection closed for
      // room no longer counts, though its seat may linger a moment).
      auto flooding = [&] {
        int count = 0;
        for (int i = 0; i < 100; ++i) count += census.unpassed(source(i));
        return count;
      };
      for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(flood.Open(source(i)));
        if (i % 16 == 15) {
          ASSERT_TRUE(flood.Settle());
          EXPECT_LE(flooding(), 48) << i;
        }
      }
      ASSERT_TRUE(flood.Settle());
      EXPECT_EQ(48, flooding());
      // The known address gets its eight seats beside the flood.
      std::vector<std::unique_ptr<quorv::test::TcpClient>> owner;
      for (int i = 0; i < 8; ++i) {
        owner.push_back(std::make_unique<quorv::test::TcpClient>(host.Port(), kKnown));
        ASSERT_TRUE(owner.back()->connected());
      }
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.unpassed(kKnown) == 8; }, 10000));
      ASSERT_TRUE(flood.Settle([] { return 8; }));
      EXPECT_EQ(48, flooding());
      for (auto& client : owner) EXPECT_TRUE(OpenNow(*client));
      flood.Clear();
    });
  }));
}

// Nine plugin sessions, each of its own plugin, from one address (an office
// behind one shared address): each passes the gate once admitted, so none
// counts against the address's bound of eight.
TEST(SessionGateFlood, NinePluginSessionsFromOneAddressAllPassTheGate) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock&) {
      quorv::ConnectionCensus& census = host.control_port->census();
      ControlledPeer peer("controller_peer.py", {"--control"});
      ASSERT_TRUE(peer.ok());
      const std::string login = peer.Control("http " + host.address +
                                             " POST /cgi-bin/login.cgi act=login&password=" + std::string(kPassword));
      const std::string cid = ControlledPeer::Field(login, "cookie");
      ASSERT_EQ(32u, cid.size()) << login;
      for (int i = 1; i <= 9; ++i) {
        const std::string plugin = "p" + std::to_string(i);
        host.listener->SetParserLoop(plugin, [](IPluginStreamRaw* stream) { quorv::FileMsgParser(stream).MsgLoop(); });
        ASSERT_EQ(0u, peer.Control("connect " + plugin + " " + host.address + " " + kKnown).find("OK"));
        ASSERT_EQ("OK", peer.Control("raw " + plugin + " " + quorv::test::ToHex(kPluginHead)));
        ASSERT_EQ("OK", peer.Control("logon " + plugin + " tag=" + plugin + " host=ZKSRC://abc/" + plugin +
                                     " session=" + cid));
        EXPECT_EQ("1", ControlledPeer::Field(peer.Expect("RESULT", {{"conn", plugin}}), "code")) << plugin;
      }
      ASSERT_TRUE(quorv::test::wait_until([&] { return host.listener->PluginList().size() == 9; }, 10000))
          << host.listener->PluginList().size();
      EXPECT_EQ(0, census.unpassed(kKnown));
      EXPECT_TRUE(quorv::test::wait_until([&] { return census.live() == 9; }, 10000)) << census.live();
      peer.Control("quit");
    });
  }));
}

// A page request answered on a connection the peer keeps open stays short
// of the gate: it counts against its address until the page's idle time
// passes without a write, and a second request on it is not served. A
// request with a live session's cookie passes the gate and is not timed.
TEST(SessionGateFlood, AnAnsweredPageIsClosedWhenIdleUnlessItsCookieIsLive) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock& clock) {
      constexpr unsigned long kIdleMs = 3000;
      host.endpoint.SetPageIdle(kIdleMs);
      quorv::ConnectionCensus& census = host.control_port->census();
      quorv::test::TcpClient login(host.Port(), kKnown);
      const std::string body = std::string("act=login&password=") + kPassword;
      ASSERT_TRUE(login.Send("POST /cgi-bin/login.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
      const std::string answer = login.Receive(1 << 16, 10000);
      const size_t at = answer.find("CID=");
      ASSERT_NE(std::string::npos, at) << answer;
      const std::string cid = answer.substr(at + 4, 32);
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.live() == 0; }, 10000));

      const std::string with_cookie =
          "GET //query_status HTTP/1.1\r\nHost: h\r\nCookie: CID=" + cid + "; VER=1\r\n\r\n";
      quorv::test::TcpClient page(host.Port(), "127.3.0.1");
      quorv::test::TcpClient session(host.Port(), "127.3.0.2");
      ASSERT_TRUE(page.Send(kStatusRequest));
      ASSERT_TRUE(session.Send(with_cookie));
      std::string page_bytes = page.ReceiveUntil("\r\n\r\n");
      ASSERT_NE(std::string::npos, page_bytes.find("200 OK")) << page_bytes;
      ASSERT_NE(std::string::npos, session.ReceiveUntil("\r\n\r\n").find("200 OK"));
      // The answer is out before the page's idle limit is armed: the clock
      // moves only once it runs.
      ASSERT_TRUE(ServedByHost(host));
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.closable() == 1; }, 10000));
      EXPECT_EQ(1, census.unpassed("127.3.0.1"));
      EXPECT_EQ(0, census.unpassed("127.3.0.2"));
      // A second request on the page's connection: nothing more is answered,
      // and the idle time closes it; the session's connection stays.
      ASSERT_TRUE(page.Send(kStatusRequest));
      clock.Advance(kIdleMs);
      page_bytes += page.Receive(1 << 16, 10000);
      EXPECT_TRUE(OpenNow(session));
      EXPECT_EQ(1, [&] {
        int answers = 0;
        for (size_t i = page_bytes.find("HTTP/1.1 200"); i != std::string::npos; i = page_bytes.find("HTTP/1.1 200", i + 1)) {
          ++answers;
        }
        return answers;
      }()) << page_bytes;
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.live() == 1; }, 10000));
      clock.Advance(quorv::kAcceptDeadlineMs);
      EXPECT_TRUE(OpenNow(session));
      EXPECT_EQ(1, census.live());
    });
  }));
}

// A cookie naming no session the host issued does not pass the gate: the
// page it came with counts against its address, which closes it to make room
// for its own ninth connection, and the page's idle time closes it.
TEST(SessionGateFlood, AMadeUpCookiesPageStaysShortOfTheGate) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock& clock) {
      constexpr unsigned long kIdleMs = 3000;
      host.endpoint.SetPageIdle(kIdleMs);
      quorv::ConnectionCensus& census = host.control_port->census();
      const std::string made_up =
          "GET //query_status HTTP/1.1\r\nHost: h\r\nCookie: CID=0123456789abcdef0123456789abcdef; VER=1\r\n\r\n";
      const std::string source = "127.3.0.1";
      quorv::test::TcpClient held(host.Port(), source.c_str());
      ASSERT_TRUE(Answered(host, held, made_up));
      EXPECT_EQ(1, census.unpassed(source));
      EXPECT_EQ(1, census.closable());
      std::vector<std::unique_ptr<quorv::test::TcpClient>> silent;
      for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<quorv::test::TcpClient>(host.Port(), source.c_str()));
        ASSERT_TRUE(silent.back()->connected());
      }
      EXPECT_TRUE(ClosedByHost(held)) << "the address's oldest connection makes room";
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.unpassed(source) == 8 && census.live() == 8; }, 10000))
          << census.unpassed(source);

      quorv::test::TcpClient timed(host.Port(), "127.3.0.2");
      ASSERT_TRUE(Answered(host, timed, made_up));
      clock.Advance(kIdleMs);
      EXPECT_TRUE(ClosedByHost(timed));
      EXPECT_TRUE(quorv::test::wait_until([&] { return census.live() == 8; }, 10000)) << census.live();
    });
  }));
}

// The page idle time the listener ships with, on the test clock: an answered
// page is open 4,999 ms after its answer and closed 1 ms later.
TEST(SessionGateFlood, AnAnsweredPageIsClosedAtTheShippedIdleTime) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock& clock) {
      quorv::ConnectionCensus& census = host.control_port->census();
      quorv::test::TcpClient page(host.Port(), "127.3.0.1");
      ASSERT_TRUE(Answered(host, page));
      clock.Advance(4999);
      ASSERT_TRUE(DueTimersRan(host));
      EXPECT_EQ(1, census.closable());
      EXPECT_TRUE(OpenNow(page));
      clock.Advance(1);
      EXPECT_TRUE(ClosedByHost(page));
      EXPECT_TRUE(quorv::test::wait_until([&] { return census.live() == 0; }, 10000)) << census.live();
    });
  }));
}

// Sends a login with `password` on a connection of its own from `source`.
std::unique_ptr<quorv::test::TcpClient> SendLogin(unsigned short port, const std::string& source,
                                                  const std::string& password) {
  auto client = std::make_unique<quorv::test::TcpClient>(port, source.c_str());
  const std::string body = "act=login&password=" + password;
  EXPECT_TRUE(client->Send("POST /cgi-bin/login.cgi HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body))
      << source;
  return client;
}

// A login whose password check waits for its turn is not idle: the page's
// idle limit passes on the test's clock and the login is still answered
// once its turn comes. A login
// whose connection closes while its check waits leaves the queue. The
// sessions run on a clock of their own, so turns come only when the test
// moves it.
TEST(SessionGateFlood, ALoginWaitingForItsCheckOutlivesThePageIdleLimitAndLeavesTheQueueOnClose) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock& clock) {
      std::atomic<uint64_t> turns_clock{1000000};
      auto sessions = std::make_shared<CControllerSessions>(CControllerSessions::Settings(),
                                                            [&turns_clock] { return turns_clock.load(); });
      host.UseSessions(sessions);
      quorv::ConnectionCensus& census = host.control_port->census();
      // Five wrong passwords use the turns up; they are answered at once.
      Logins burn(host.Port(), *sessions);
      for (int i = 1; i <= 5; ++i) burn.Send("127.5.0." + std::to_string(i), "wrong");
      ASSERT_TRUE(burn.Settled());
      ASSERT_EQ(0u, sessions->WaitingChecks());
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.live() == 0; }, 10000));

      auto owner = SendLogin(host.Port(), "127.0.3.1", kPassword);
      auto leaver = SendLogin(host.Port(), "127.0.4.1", kPassword);
      ASSERT_TRUE(quorv::test::wait_until([&] { return sessions->WaitingChecks() == 2; }, 10000));
      // A silent connection accepted a moment later is closed at its head's
      // deadline, after the logins' idle limit: the same batch of timers runs
      // theirs first.
      ASSERT_LT(quorv::kPageIdleMs, quorv::kAcceptDeadlineMs);
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.closable() == 2; }, 10000));
      clock.Advance(1);
      quorv::test::TcpClient silent(host.Port(), "127.3.0.1");
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.closable() == 3; }, 10000));
      clock.Advance(quorv::kAcceptDeadlineMs);
      EXPECT_TRUE(ClosedByHost(silent));
      ASSERT_TRUE(quorv::test::wait_until([&] { return census.live() <= 2; }, 10000));
      EXPECT_TRUE(OpenNow(*owner));
      EXPECT_TRUE(OpenNow(*leaver));
      EXPECT_EQ(2, census.live());
      EXPECT_EQ(2u, sessions->WaitingChecks());

      leaver.reset();
      EXPECT_TRUE(quorv::test::wait_until([&] { return sessions->WaitingChecks() == 1; }, 10000))
          << "the closed login's check left the queue";
      turns_clock += 200;
      sessions->ClockMoved();
      const std::string answer = owner->Receive(1 << 16, 10000);
      EXPECT_NE(std::string::npos, answer.find("Logon ok")) << answer;
      EXPECT_NE(std::string::npos, answer.find("CID=")) << answer;
    });
  }));
}

// A page that answers in three writes, each within the idle time of the one
// before and the last after the idle time from the request: each completed
// write starts the idle time again, so the answer arrives whole, and the
// idle time after the last write closes the connection.
TEST(SessionGateFlood, APageAnsweringInPiecesIsTimedFromItsLastWrite) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock& clock) {
      constexpr unsigned long kIdleMs = 3000;
      constexpr unsigned long kBetweenMs = 2000;
      host.endpoint.SetPageIdle(kIdleMs);
      quorv::ConnectionCensus& census = host.control_port->census();
      // The page: the test writes its answer on the stream it hooked.
      CRefObj<quorv::test::TestPluginManager> pages(new quorv::test::TestPluginManager);
      std::mutex lock;
      CRefObj<IBaseStream> stream;  // guarded by lock
      pages->hook = [&](const CRequestHandler&, IBaseStream& hooked, IBuffer*) {
        std::lock_guard<std::mutex> hold(lock);
        stream = &hooked;
        return true;
      };
      host.endpoint.SetPluginManager(CRefObj<IPluginManagerRaw>(pages.get()));

      quorv::test::TcpClient page(host.Port(), "127.3.0.1");
      ASSERT_TRUE(page.Send("GET /pieces HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_TRUE(quorv::test::wait_until([&] { return pages->Hooked() == 1; }, 10000));
      ASSERT_TRUE(ServedByHost(host));
      const std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "01234", "56789"};
      std::string whole;
      for (const std::string& piece : pieces) {
        clock.Advance(kBetweenMs);
        ASSERT_TRUE(DueTimersRan(host));
        std::lock_guard<std::mutex> hold(lock);
        stream->Write(quorv::test::TextBuffer(piece).get(), static_cast<unsigned long>(piece.size()), kInfiniteMs);
        whole += piece;
      }
      EXPECT_EQ(whole, page.Receive(whole.size()));
      clock.Advance(kIdleMs - 1);
      ASSERT_TRUE(DueTimersRan(host));
      EXPECT_EQ(1, census.closable());
      clock.Advance(1);
      EXPECT_TRUE(ClosedByHost(page));
      {
        std::lock_guard<std::mutex> hold(lock);
        stream = nullptr;  // the seat goes with the stream, which the page manager holds too
      }
      pages->Stop();
      EXPECT_TRUE(quorv::test::wait_until([&] { return census.live() == 0; }, 10000)) << census.live();
    });
  }));
}

// A peer that dribbles bytes on an answered page's connection, one now and
// then, each read by the host: only writes start the idle time again, so the
// page is closed at the idle time from its answer and its seat goes.
TEST(SessionGateFlood, BytesDribbledOnAnAnsweredPageDoNotKeepItsSeat) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock& clock) {
      constexpr unsigned long kIdleMs = 3000;
      host.endpoint.SetPageIdle(kIdleMs);
      quorv::ConnectionCensus& census = host.control_port->census();
      const std::string source = "127.3.0.1";
      quorv::test::TcpClient page(host.Port(), source.c_str());
      ASSERT_TRUE(Answered(host, page));
      for (unsigned long step : {1000ul, 1000ul, kIdleMs - 2001}) {
        clock.Advance(step);
        ASSERT_TRUE(page.Send("G"));
        ASSERT_TRUE(ReadByHost(host, page));
      }
      EXPECT_EQ(1, census.unpassed(source));
      clock.Advance(1);
      EXPECT_TRUE(ClosedByHost(page));
      EXPECT_TRUE(quorv::test::wait_until([&] { return census.live() == 0; }, 10000)) << census.live();
    });
  }));
}

// A browser showing a cookie the host no longer knows, on ten page loads
// from the owner's address: a page only looks at the cookie, so the misses
// count as no failure and the owner's password is still accepted there.
TEST(SessionGateFlood, TenPageLoadsWithAStaleCookieLeaveTheOwnersPasswordAccepted) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root to make a network namespace";
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([] {
    RunShipped([](PagesHost& host, quorv::test::FakeClock&) {
      const std::string source = "127.0.6.1";
      const std::string stale = "GET //query_status HTTP/1.1\r\nHost: h\r\nCookie: CID=" +
                                CControllerSessions::NewSessionId() + "; VER=1\r\n\r\n";
      for (int i = 0; i < 10; ++i) {
        quorv::test::TcpClient page(host.Port(), source.c_str());
        ASSERT_TRUE(page.Send(stale));
        ASSERT_NE(std::string::npos, page.ReceiveUntil("\r\n\r\n").find("200 OK")) << i;
      }
      EXPECT_FALSE(host.endpoint.Sessions()->Throttled(source.c_str()));
      auto login = SendLogin(host.Port(), source, kPassword);
      const std::string answer = login->Receive(1 << 16, 10000);
      EXPECT_NE(std::string::npos, answer.find("Logon ok")) << answer;
      EXPECT_NE(std::string::npos, answer.find("CID=")) << answer;
    });
  }));
}

}  // namespace
