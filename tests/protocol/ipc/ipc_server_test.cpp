// CIpcServer against real clients: the Python tray stand-in (every command
// round-trips byte for byte, wrong lengths, bad magic, the payload bound, the
// caller's credentials) and socat (garbage bytes, a silent connection).
#include "protocol/ipc/ipc_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ipc/service_ipc_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

using namespace quorv;
using quorv::test::ChildProcess;
using quorv::test::TempDir;

namespace {

struct Request {
  std::string command;
  std::string payload;
  peer_credentials peer;
};

// What the connections of one server saw; shared by its parsers.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Request> requests;
  int accepted = 0;
  int live = 0;  // parsers not yet destroyed, i.e. connection threads running

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return pred(*this); });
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

class IpcServerTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kLimit = 8192;

  void SetUp() override {
    path = tmp.file("service.sock");
    ASSERT_TRUE(server.create(path.c_str(), kLimit));
    loop = std::thread([this] { loop_result = server.loop(); });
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

TEST(IpcServerLoopTest, AnswersFalseWhenItCannotListen) {
  Journal journal;
  EchoServer server(journal);
  EXPECT_FALSE(server.loop());  // never created
}

}  // namespace
