// The JSON RPC client against a Python server scripted from the message
// catalogue (tests/peers/rpc_server_peer.py): directory, calls and their
// faults, a server that closes without replying or never finishes a reply,
// and the event channel (two events in one segment, a message that is not an
// envelope, an unknown cookie, the server leaving, the connection lost).
#include "protocol/rpc/rpcclient_default.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/rpc/rpc_event_journal.h"
#include "protocol/rpc/rpc_exception.h"
#include "support/child_process.h"
#include "support/wait_until.h"

using quorv::test::ChildProcess;
using quorv::test::EventJournal;
using quorv::test::JournalSink;

namespace {

constexpr int kTimeoutMs = 5000;
const char* const kService = "VPNClientRpcService";

class Peer {
 public:
  explicit Peer(std::vector<std::string> args = {}) : m_process(quorv::test::python_peer("rpc_server_peer.py", args)) {
    std::istringstream in(m_process.wait_for("PORTS ", 60000));
    in >> m_request >> m_event;
  }
  unsigned short request_port() const { return static_cast<unsigned short>(m_request); }
  unsigned short event_port() const { return static_cast<unsigned short>(m_event); }
  // The next request the peer received: "<type> <channel> <body>".
  std::string next_request() { return m_process.wait_for("REQ ", 30000); }

 private:
  ChildProcess m_process;
  int m_request = 0;
  int m_event = 0;
};

// Runs `f` and answers the text of the rpc::exception it threw by value
// ("<none>" when it threw nothing).
template <class F>
std::string failure_of(F f) {
  try {
    f();
  } catch (const rpc::exception& e) {
    return e.what();
  }
  return "<none>";
}

Json::Value params(const char* key, const char* value) {
  Json::Value p(Json::objectValue);
  p[key] = value;
  return p;
}

// First in this file: nothing has used the event channel yet.
TEST(RpcClient, NoThreadStartsBeforeTheEventChannelIsUsed) {
  size_t threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++threads;
  }
  EXPECT_EQ(1u, threads) << "the process-wide event channel was built without starting its reactor";
  EXPECT_FALSE(rpc::rpcclient_default::queue_client_.connected());
}

TEST(RpcClient, ConnectFailures) {
  rpc::rpcclient_default client;
  EXPECT_EQ("[rpcclient]rpcclient_default::connect is error",
            failure_of([&] { client.connect("", 1, kTimeoutMs, "default"); }));
  // Nothing listens there: the connect step itself raises nothing, the
  // directory request fails to write.
  int closed_port = quorv::test::free_tcp_port();
  EXPECT_EQ("[rpcclient] request write failed", failure_of([&] {
              client.connect("127.0.0.1", static_cast<unsigned short>(closed_port), kTimeoutMs, "default");
            }));
}

TEST(RpcClient, CallsAndTheirFaults) {
  Peer peer;
  rpc::rpcclient_default client;
  client.connect("127.0.0.1", peer.request_port(), kTimeoutMs, "default");
  EXPECT_EQ("0 -1 null", peer.next_request());

  rpc::protocol::response response;
  client.call(kService, "Login", params("user", "ann"), response, kTimeoutMs);
  EXPECT_EQ(R"(0 0 {"action": 1, "parameters": {"user": "ann"}})", peer.next_request());
  EXPECT_EQ(0, response["result_code"].asInt());
  EXPECT_EQ("ann", response["echo"]["user"].asString());

  EXPECT_EQ("VPNClientRpcServicehave no methods: Nope\n",
            failure_of([&] { client.call(kService, "Nope", Json::Value(), response, kTimeoutMs); }));
  EXPECT_EQ("get rpc service failed",
            failure_of([&] { client.call("Other", "Login", Json::Value(), response, kTimeoutMs); }));
  unsigned cookie = 0;
  EXPECT_EQ("get rpc service failed", failure_of([&] { client.add_listener("Other", nullptr, cookie); }));
  EXPECT_EQ("remove_listener rpc service is invalid", failure_of([&] { client.remove_listener("Other", cookie); }));
  EXPECT_EQ("invalid argument iservice_proxy*",
            failure_of([&] { client.rpc::client::call(nullptr, "Login", Json::Value(), response, kTimeoutMs); }));

  // None of the failures above sent anything: the next request the peer sees
  // is this call.
  client.call(kService, "Logout", Json::Value(), response, kTimeoutMs);
  EXPECT_EQ(R"(0 0 {"action": 2, "parameters": null})", peer.next_request());
}

TEST(RpcClient, ServerThatDoesNotReply) {
  Peer peer;
  rpc::protocol::response response;
  {
    rpc::rpcclient_default client;
    client.connect("127.0.0.1", peer.request_port(), kTimeoutMs, "default");
    // Closed without a reply.
    EXPECT_EQ("[rpcclient]recv response timeout",
              failure_of([&] { client.call(kService, "Drop", Json::Value(), response, kTimeoutMs); }));
  }
  {
    rpc::rpcclient_default client;
    client.connect("127.0.0.1", peer.request_port(), kTimeoutMs, "default");
    // A reply head and then nothing: the reads after the first bytes are
    // bounded by the time-out too.
    EXPECT_EQ("[rpcclient]recv response timeout",
              failure_of([&] { client.call(kService, "Drip", Json::Value(), response, 300); }));
  }
}

TEST(RpcClient, EventChannel) {
  Peer peer;
  EventJournal journal;
  rpc::rpcclient_default::queue_client_.set_status_callback(&EventJournal::on_status, &journal);
  rpc::rpcclient_default::initialize("127.0.0.1", peer.event_port(), kTimeoutMs);
  EXPECT_EQ("peer-key-1", rpc::rpcclient_default::queue_client_.key());

  rpc::rpcclient_default listener;
  listener.connect("127.0.0.1", peer.request_port(), kTimeoutMs, "default");
  peer.next_request();
  CRefObj<JournalSink> sink(new JournalSink(journal));
  unsigned cookie = 0;
  listener.add_listener(kService, sink.get(), cookie);
  EXPECT_EQ(7u, cookie);
  EXPECT_EQ(R"(2 0 {"action": 0, "key": "peer-key-1"})", peer.next_request());

  auto push = [&](const char* mode) {
    rpc::rpcclient_default caller;  // one fresh client per call
    caller.connect("127.0.0.1", peer.request_port(), kTimeoutMs, "default");
    rpc::protocol::response response;
    caller.call(kService, "Push", params("mode", mode), response, kTimeoutMs);
  };
  auto seqs_reach = [&](size_t n) { return journal.wait([&] { return journal.seqs.size() >= n; }); };

  push("two");  // two events in one segment
  ASSERT_TRUE(seqs_reach(2));
  push("junk");  // a message that is not an envelope, then event 3
  ASSERT_TRUE(seqs_reach(3));
  push("stray");  // event 4 for a cookie nobody listens to, then event 5
  ASSERT_TRUE(seqs_reach(4));
  {
    std::lock_guard<std::mutex> lock(journal.mutex);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 5}), journal.seqs);
  }

  push("exit");  // the server says it is leaving
  ASSERT_TRUE(journal.wait([&] { return !journal.statuses.empty(); }));
  EXPECT_EQ((std::vector<std::string>{"servicestop"}), journal.statuses);
  EXPECT_FALSE(rpc::rpcclient_default::queue_client_.connected());

  // Connecting again gets a new key; the listener map survived, and a lost
  // connection is reported again.
  rpc::rpcclient_default::initialize("127.0.0.1", peer.event_port(), kTimeoutMs);
  EXPECT_EQ("peer-key-2", rpc::rpcclient_default::queue_client_.key());
  push("one");
  ASSERT_TRUE(seqs_reach(5));
  push("close");
  ASSERT_TRUE(journal.wait([&] { return journal.statuses.size() >= 2; }));
  EXPECT_EQ("exceptstop", journal.statuses[1]);

  listener.remove_listener(kService, cookie);
  std::string last;
  for (std::string r = peer.next_request(); !r.empty(); r = peer.next_request()) {
    last = r;
    if (r.rfind("2 ", 0) == 0) break;
  }
  EXPECT_EQ(R"(2 0 {"action": 1, "cookie": 7, "key": "peer-key-2"})", last);
  rpc::rpcclient_default::queue_client_.set_status_callback(nullptr, nullptr);
}

TEST(RpcClient, NoGreeting) {
  Peer peer({"--no-greeting"});
  EXPECT_EQ("message queue server is invalid",
            failure_of([&] { rpc::rpcclient_default::initialize("127.0.0.1", peer.event_port(), 300); }));
}

// An event channel destroyed while another thread waits in connect for a
// greeting that never comes: the destructor wakes the waiter, which throws,
// and returns only once it left; the key event it waited on is not freed
// under it. A plain listener accepts (the kernel's backlog) and never writes.
TEST(RpcClient, DestroyingTheEventChannelWhileAConnectWaitsForItsGreeting) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 4));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  const unsigned short port = ntohs(address.sin_port);

  // Long enough that a connect that runs out its own wait is told apart.
  static constexpr int kGreetingWaitMs = 60000;
  auto channel = std::make_unique<rpc::queue_client>();
  rpc::queue_client* raw = channel.get();
  std::promise<std::pair<std::string, bool>> outcome;
  std::future<std::pair<std::string, bool>> answer = outcome.get_future();
  std::thread waiter([raw, &outcome, port] {
    const auto start = std::chrono::steady_clock::now();
    std::string text = failure_of([&] { raw->connect("127.0.0.1", port, kGreetingWaitMs, "notify"); });
    const bool woken = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kGreetingWaitMs);
    outcome.set_value({text, woken});
  });
  // Connected and no greeting: the connect is waiting (or about to).
  EXPECT_TRUE(quorv::test::wait_until([&] { return raw->connected(); }));
  channel.reset();
  ASSERT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(2 * kGreetingWaitMs / 1000)));
  waiter.join();
  const auto [text, woken] = answer.get();
  EXPECT_EQ("message queue server is invalid", text);
  EXPECT_TRUE(woken) << "the connect ran out its own wait: the destructor did not wake it";
  ::close(listener);
}

}  // namespace
