// CIpcServer against real clients: the Python tray stand-in (every command
// round-trips byte for byte, wrong lengths, bad magic, the payload bound, the
// caller's credentials) and socat (garbage bytes, a silent connection).
#include "protocol/ipc/ipc_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/ipc/service_ipc_client.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using namespace quorv;
using quorv::test::ChildProcess;
using quorv::test::TempDir;

namespace {

struct Request {
  std::string command;
  std::string payload;
  platform::PeerCredentials peer;
};

// What the connections of one server saw; shared by its parsers.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Request> requests;
  int accepted = 0;
  int live = 0;      // parsers not yet destroyed, i.e. connection threads running
  int max_live = 0;  // the most that were live at once

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(test::kPeerWaitMs), [&] { return pred(*this); });
  }
};

// Echoes every request of the length the service expects (direction 1, same
// name, same payload) and ignores other lengths and names.
class EchoParser : public IPacketParser {
 public:
  explicit EchoParser(Journal& journal) : m_journal(journal) {
    std::lock_guard<std::mutex> lock(m_journal.mutex);
    ++m_journal.accepted;
    ++m_journal.live;
    m_journal.max_live = std::max(m_journal.max_live, m_journal.live);
    m_journal.changed.notify_all();
  }
  ~EchoParser() override {
    std::lock_guard<std::mutex> lock(m_journal.mutex);
    --m_journal.live;
    m_journal.changed.notify_all();
  }

  bool process_data(CZKSocket& socket, session_ipc_header& header, char* payload) override {
    uint32_t size;
    if (!ipc_tray_request_size(ipc_command(header), &size) || size != header.length) return false;
    {
      std::lock_guard<std::mutex> lock(m_journal.mutex);
      m_journal.requests.push_back({ipc_command(header), payload ? std::string(payload, header.length) : "", peer()});
      m_journal.changed.notify_all();
    }
    header.direction = kIpcDirectionReply;
    return send_packet(socket, header, payload);
  }

 private:
  Journal& m_journal;
};

class EchoServer : public CIpcServer {
 public:
  explicit EchoServer(Journal& journal) : m_journal(journal) {}

  // Ends loop() from another thread.
  void interrupt() { ::shutdown(m_socket.GetHandle(), SHUT_RDWR); }

 protected:
  std::unique_ptr<IPacketParser> on_connected() override { return std::make_unique<EchoParser>(m_journal); }

 private:
  Journal& m_journal;
};

// Whether a Unix-domain socket bound to `path` listens (the kernel's table
// marks a listening socket with the flag __SO_ACCEPTCON, 0x10000).
bool Listening(const std::string& path) {
  std::istringstream table(test::read_file("/proc/net/unix"));
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound && bound == path) {
      return (std::stoul(flags, nullptr, 16) & 0x10000) != 0;
    }
  }
  return false;
}

class IpcServerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kLimit = 8192;

  void SetUp() override {
    path = tmp.file("service.sock");
    ASSERT_TRUE(server.create(path.c_str(), kLimit));
    loop = std::thread([this] { loop_result = server.loop(); });
    // create() binds, loop() listens: a client that connects in between is
    // refused, and not every client here tries again.
    ASSERT_TRUE(test::wait_until([&] { return Listening(path); }));
  }

  void TearDown() override {
    server.interrupt();
    loop.join();
    EXPECT_FALSE(loop_result);
    // Every connection's thread has ended before the journal goes away.
    EXPECT_TRUE(journal.wait([](Journal& j) { return j.live == 0; }));
  }

  TempDir tmp;
  std::string path;
  Journal journal;
  EchoServer server{journal};
  std::thread loop;
  std::atomic<bool> loop_result{true};
};

TEST_F(IpcServerTest, PythonTrayClientRoundTripsEveryCommand) {
  ChildProcess peer(test::python_peer("tray_ipc_peer.py", {"client", path, std::to_string(kLimit)}));
  ASSERT_TRUE(peer.running());
  std::string pid = peer.wait_for("PID ");
  ASSERT_FALSE(pid.empty());
  std::vector<std::string> passed;
  for (std::string line = peer.read_line(); line != "DONE"; line = peer.read_line()) {
    ASSERT_FALSE(line.empty()) << "peer stopped early";
    EXPECT_EQ(line.rfind("PASS ", 0), 0u) << line;
    passed.push_back(line);
  }
  EXPECT_EQ(passed.size(), 12u);

  std::lock_guard<std::mutex> lock(journal.mutex);
  // Eight commands, the SET_SETTING behind the ignored request, the LOGOUT of
  // the zero-length case; nothing of the bad-magic and oversize cases.
  ASSERT_EQ(journal.requests.size(), 10u);
  const Request& login = journal.requests[0];
  ASSERT_EQ(login.command, "LOGIN");
  IPC_LOGIN_RECORD record;
  ASSERT_EQ(login.payload.size(), sizeof record);
  std::memcpy(&record, login.payload.data(), sizeof record);
  EXPECT_EQ(record.type, 1);
  EXPECT_EQ(ipc_field_text(record.account), "alice");
  EXPECT_EQ(ipc_field_text(record.password), "s3cret");
  EXPECT_EQ(ipc_field_text(record.text), "K-123");

  IPC_SETTING_RECORD setting;
  ASSERT_EQ(journal.requests[4].command, "SET_SETTING");
  std::memcpy(&setting, journal.requests[4].payload.data(), sizeof setting);
  EXPECT_EQ(ipc_field_text(setting.section), "base");
  EXPECT_EQ(ipc_field_text(setting.key), "startrun");
  EXPECT_EQ(ipc_field_text(setting.value), "true");

  VPN_GROUP_MEMBERS members;
  ASSERT_EQ(journal.requests[6].command, "GET_VPN_MEMBERS");
  std::memcpy(&members, journal.requests[6].payload.data(), sizeof members);
  EXPECT_EQ(members.group_id, 7u);

  // The parser knows who called.
  for (const Request& r : journal.requests) {
    EXPECT_TRUE(r.peer.valid);
    EXPECT_EQ(r.peer.pid, peer.pid());
    EXPECT_EQ(r.peer.uid, ::getuid());
    EXPECT_EQ(r.peer.gid, ::getgid());
  }
}

TEST_F(IpcServerTest, GarbageClosesAndASilentClientBlocksNobody) {
  if (!test::have_program("socat")) GTEST_SKIP() << "socat not installed";
  ChildProcess silent({"socat", "UNIX-CONNECT:" + path, "SYSTEM:sleep 60"});
  ASSERT_TRUE(journal.wait([](Journal& j) { return j.accepted == 1; }));

  // Text where a header belongs: the server closes at once, while socat would
  // have stayed connected for a minute.
  ChildProcess garbage({"socat", "UNIX-CONNECT:" + path, "SYSTEM:printf 'GET / HTTP/1.0\\r\\n\\r\\n'; sleep 60"});
  ASSERT_TRUE(journal.wait([](Journal& j) { return j.accepted == 2; }));
  EXPECT_TRUE(journal.wait([](Journal& j) { return j.live == 1; }));

  CServiceIpcClient client(tmp.path().c_str());
  ASSERT_TRUE(client.connect(path.c_str()));
  EXPECT_TRUE(client.Logout());
  client.close();

  silent.stop();
  EXPECT_TRUE(journal.wait([](Journal& j) { return j.live == 0; }));
  std::lock_guard<std::mutex> lock(journal.mutex);
  ASSERT_EQ(journal.requests.size(), 1u);
  EXPECT_EQ(journal.requests[0].command, "LOGOUT");
}

// A connected Unix-domain socket of the test; closed when it goes.
class RawClient {
 public:
  // Connects, waiting (bounded) for the server to listen.
  explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fd_ >= 0 && !connected_ && std::chrono::steady_clock::now() < deadline) {
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (!connected_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the server closed the connection within `ms` (a reset when it
  // left bytes of ours unread).
  bool closed_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Sends a GET_STATUS request and true when its echo came back within `ms`.
  bool echoes(int ms) {
    session_ipc_header header;
    ipc_fill_header(header, kIpcDirectionRequest, kIpcGetStatus, 0);
    if (!send(std::string(reinterpret_cast<const char*>(&header), sizeof header))) return false;
    session_ipc_header reply{};
    size_t got = 0;
    while (got < sizeof reply) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) != 1) return false;
      ssize_t n = ::recv(fd_, reinterpret_cast<char*>(&reply) + got, sizeof reply - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return reply.direction == kIpcDirectionReply && ipc_command(reply) == kIpcGetStatus;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Any local user may connect: of 200 idle connections the server holds the
// cap and closes the rest at once; a packet that has begun and stalls is
// closed when it times out, while an idle connection stays; and a tray client
// is served.
TEST_F(IpcServerTest, ConnectionsAreCappedAndStalledPacketsTimeOut) {
  constexpr int kCap = 64;
  server.set_max_connections(kCap);
  server.set_packet_timeout_ms(kIpcNoPacketTimeout);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawClient>(path));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // The connections past the cap are closed; look until all of them were.
  std::vector<bool> closed(idle.size(), false);
  int closed_count = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (closed_count < 200 - kCap && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < idle.size(); ++i) {
      if (!closed[i] && idle[i]->closed_within(0)) {
        closed[i] = true;
        ++closed_count;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(closed_count, 200 - kCap);
  {
    std::lock_guard<std::mutex> lock(journal.mutex);
    EXPECT_EQ(journal.max_live, kCap);
    EXPECT_EQ(journal.accepted, kCap);
  }
  EXPECT_EQ(server.live_connections(), kCap);
  idle.clear();
  EXPECT_TRUE(journal.wait([](Journal& j) { return j.live == 0; }));

  // Between packets a connection may idle: only a begun packet has a limit.
  server.set_packet_timeout_ms(300);
  RawClient quiet(path);
  ASSERT_TRUE(quiet.connected());
  RawClient slow(path);
  ASSERT_TRUE(slow.send(std::string(100, static_cast<char>(kIpcMagic))));
  EXPECT_TRUE(slow.closed_within(10000));
  EXPECT_FALSE(quiet.closed_within(0));
  EXPECT_TRUE(quiet.echoes(10000));

  CServiceIpcClient client(tmp.path().c_str());
  ASSERT_TRUE(client.connect(path.c_str()));
  EXPECT_TRUE(client.Logout());
}

// Handlers that are still busy when the server stops: one reads its own
// socket until the stop shuts it down, the other never looks at it; both then
// wait for the test's word. Counts what they did, under one lock.
struct BusyHandlers {
  std::mutex mutex;
  std::condition_variable changed;
  int busy = 0;           // handlers inside process_data
  int saw_shutdown = 0;   // of those, the ones whose socket read its end
  bool released = false;  // the test's word
  int finished = 0;       // parsers destroyed: their handlers have returned

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(test::kPeerWaitMs), [&] { return pred(*this); });
  }
  void count(int BusyHandlers::*field) {
    std::lock_guard<std::mutex> lock(mutex);
    ++(this->*field);
    changed.notify_all();
  }
};

// GET_STATUS: reads its socket until the socket ends, then waits; any other
// command: only waits. Either ends its connection.
class BusyParser : public IPacketParser {
 public:
  explicit BusyParser(BusyHandlers& handlers) : m_handlers(handlers) {}
  ~BusyParser() override { m_handlers.count(&BusyHandlers::finished); }

  bool process_data(CZKSocket& socket, session_ipc_header& header, char*) override {
    m_handlers.count(&BusyHandlers::busy);
    if (ipc_command(header) == kIpcGetStatus) {
      pollfd p{socket.GetHandle(), POLLIN, 0};
      char byte;
      while (::poll(&p, 1, test::kPeerWaitMs) == 1 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0) {
      }
      m_handlers.count(&BusyHandlers::saw_shutdown);
    }
    m_handlers.wait([](BusyHandlers& h) { return h.released; });
    return false;
  }

 private:
  BusyHandlers& m_handlers;
};

class BusyServer : public CIpcServer {
 public:
  explicit BusyServer(BusyHandlers& handlers) : m_handlers(handlers) {}
  ~BusyServer() override { Stop(); }

 protected:
  std::unique_ptr<IPacketParser> on_connected() override { return std::make_unique<BusyParser>(m_handlers); }

 private:
  BusyHandlers& m_handlers;
};

// Stop() returns only once the connections' handlers have returned, whether
// the shutdown of their sockets ended their wait or something else did: a
// handler that outlived the stop would use a server (and what the server
// uses) that its owner frees next.
TEST(IpcServerStopTest, ReturnsOnlyAfterTheHandlersStillBusyHaveReturned) {
  TempDir tmp;
  const std::string path = tmp.file("service.sock");
  BusyHandlers handlers;
  BusyServer server(handlers);
  ASSERT_TRUE(server.create(path.c_str(), 8192));
  std::thread loop([&server] { server.loop(); });
  RawClient reading(path), waiting(path);
  ASSERT_TRUE(reading.connected());
  ASSERT_TRUE(waiting.connected());
  for (auto [client, command] : {std::pair{&reading, kIpcGetStatus}, std::pair{&waiting, kIpcLogout}}) {
    session_ipc_header header;
    ipc_fill_header(header, kIpcDirectionRequest, command, 0);
    EXPECT_TRUE(client->send(std::string(reinterpret_cast<const char*>(&header), sizeof header)));
  }
  EXPECT_TRUE(handlers.wait([](BusyHandlers& h) { return h.busy == 2; }));

  std::atomic<bool> stopped{false};
  int finished_when_stopped = -1;
  std::thread stopper([&] {
    server.Stop();
    std::lock_guard<std::mutex> lock(handlers.mutex);
    finished_when_stopped = handlers.finished;
    stopped = true;
  });
  // The stop has shut both connections down: one handler read the end of
  // its socket, the other's client sees its connection end.
  EXPECT_TRUE(handlers.wait([](BusyHandlers& h) { return h.saw_shutdown == 1; }));
  EXPECT_TRUE(waiting.closed_within(test::kPeerWaitMs));
  // Room for a stop that does not wait to return before the handlers may
  // go on (a stop that waits does not return here).
  test::wait_until([&] { return stopped.load(); }, 300);
  {
    std::lock_guard<std::mutex> lock(handlers.mutex);
    handlers.released = true;
    handlers.changed.notify_all();
  }
  stopper.join();
  loop.join();
  EXPECT_EQ(finished_when_stopped, 2);
  EXPECT_EQ(server.live_connections(), 0);
  // Whatever the stop did, nothing of the handlers runs past the test.
  EXPECT_TRUE(handlers.wait([](BusyHandlers& h) { return h.finished == 2; }));
}

// Peer text in a command name reaches the log on its one line.
TEST_F(IpcServerTest, CommandNameWithALineBreakIsLoggedOnOneLine) {
  test::LogCapture log;
  RawClient forger(path);
  ASSERT_TRUE(forger.connected());
  session_ipc_header header;
  ipc_fill_header(header, kIpcDirectionRequest, "X\n* Error *\tforged", kLimit + 1);
  ASSERT_TRUE(forger.send(std::string(reinterpret_cast<const char*>(&header), sizeof header)));
  EXPECT_TRUE(forger.closed_within(10000));
  EXPECT_TRUE(log.AnyHolds("X\\n* Error *\tforged payload of 8193 bytes exceeds the limit of 8192, closing"));
  for (const test::LogLine& line : log.Lines()) EXPECT_NE(line.message.rfind("forged", 0), 0u) << line.message;
}

// The server side of the test below, run in a process of its own (this
// program started again with QUORV_IPC_EMFILE_SERVER naming the socket path).
// One whole connection is served first: UBSan checks each dynamic type once
// and needs descriptors for that, which the starved server will not have.
// Then the descriptor limit leaves room for four connections.
TEST(IpcServerLoopTest, DescriptorStarvedServer) {
  const char* path = std::getenv("QUORV_IPC_EMFILE_SERVER");
  if (path == nullptr) GTEST_SKIP() << "runs as the server of RunningOutOfDescriptorsPausesTheLoop";
  Journal journal;
  EchoServer server(journal);
  ASSERT_TRUE(server.create(path, 8192));
  std::thread loop([&server] {
    server.loop();
    std::printf("LOOP ENDED\n");
    std::fflush(stdout);
    ::_exit(1);
  });
  {
    RawClient warm_up(path);
    ASSERT_TRUE(warm_up.echoes(10000));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.live_connections() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.live_connections(), 0);
  int open_fds = -3;  // not ".", ".." and the listing's own descriptor
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++open_fds;
    ::closedir(d);
  }
  rlimit limit{static_cast<rlim_t>(open_fds + 4), static_cast<rlim_t>(open_fds + 4)};
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit));
  std::printf("READY\n");
  std::fflush(stdout);
  loop.join();  // never: the parent kills this process
}

// Out of descriptors, accept fails with EMFILE: the loop pauses and goes on
// once descriptors are free again, where it used to end (and with it the
// service).
TEST(IpcServerLoopTest, RunningOutOfDescriptorsPausesTheLoop) {
  TempDir tmp;
  const std::string path = tmp.file("service.sock");
  ChildProcess server({"env", "QUORV_IPC_EMFILE_SERVER=" + path, "/proc/" + std::to_string(::getpid()) + "/exe",
                       "--gtest_filter=IpcServerLoopTest.DescriptorStarvedServer"});
  std::string line;
  do {
    line = server.read_line();
  } while (!line.empty() && line != "READY");
  ASSERT_EQ(line, "READY");

  // More connections than descriptors: the last ones wait in the backlog
  // while accept fails.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(path));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  EXPECT_TRUE(held[0]->echoes(10000));
  // Freeing descriptors lets the waiting connections in (a loop that had
  // ended would have taken the server, and the connection, with it).
  held.erase(held.begin(), held.begin() + 4);
  EXPECT_TRUE(held.back()->echoes(10000));
}

TEST(IpcServerLoopTest, AnswersFalseWhenItCannotListen) {
  Journal journal;
  EchoServer server(journal);
  EXPECT_FALSE(server.loop());  // never created
}

}  // namespace
