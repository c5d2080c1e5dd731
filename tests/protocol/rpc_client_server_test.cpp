// Our JSON RPC client against our server, used the way the VPN client uses
// them: one process-wide event channel with a status callback, one long-lived
// client holding the event listener, a fresh client for every call, while
// the service fires events from a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/rpc_exception.h"
#include "protocol/rpc_server.h"
#include "protocol/rpc_test_service.h"
#include "protocol/rpcclient_default.h"
#include "support/child_process.h"

using quorv::test::TestVpnService;

namespace {

constexpr int kTimeoutMs = 5000;
const char* const kService = "VPNClientRpcService";

// Shared by the status callback and every Sink. Each writer appends under the mutex and then
// notifies, so wait() sees every change. wait() gives up after 20 s and then returns false, which
// fails the ASSERTs that use it.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> seqs;
  std::vector<std::string> statuses;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return pred(); });
  }
};

// user_data must be the Journal registered with set_status_callback. The call comes from the event
// channel rather than the test thread, hence the lock.
void on_status(const char* status, void* user_data) {
  Journal* journal = static_cast<Journal*>(user_data);
  std::lock_guard<std::mutex> lock(journal->mutex);
  journal->statuses.push_back(status);
  journal->changed.notify_all();
}

// AddRef and Release forward to CReference, so the CRefObj below owns the Sink's lifetime.
class Sink : public rpc::client::ievent, public CReference {
 public:
  explicit Sink(Journal& journal) : m_journal(journal) {}
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  // Only the "seq" parameter is recorded. event_id is ignored and 0 is always returned.
  int notify(int event_id, const Json::Value& parameters) override {
    std::lock_guard<std::mutex> lock(m_journal.mutex);
    m_journal.seqs.push_back(parameters["seq"].asInt());
    m_journal.changed.notify_all();
    return 0;
  }

 private:
  Journal& m_journal;
};

TEST(RpcClientServer, CallsWhileTheServiceFiresEventsFromItsOwnThread) {
  const int kEvents = 300;
  const int kCalls = 20;
  // Declared before the server, so it is destroyed after it, and the server never dispatches into
  // a dead service.
  TestVpnService service;  // outlives the server
  auto server = std::make_unique<rpc::server_default>();
  ASSERT_EQ(0, server->add_service(&service));
  service.install();
  int request_port = quorv::test::free_tcp_port();
  int event_port;
  // free_tcp_port may hand out the same free port twice, and the server needs two distinct ones.
  do {
    event_port = quorv::test::free_tcp_port();
  } while (event_port == request_port);
  ASSERT_TRUE(server->start("127.0.0.1", static_cast<unsigned short>(request_port),
                            static_cast<unsigned short>(event_port)));

  Journal journal;
  rpc::rpcclient_default::queue_client_.set_status_callback(&on_status, &journal);
  rpc::rpcclient_default::initialize("127.0.0.1", static_cast<unsigned short>(event_port), kTimeoutMs);
  // A 32-character key that the server resolves to a dispatch shows that the event channel
  // registered with the server.
  std::string key = rpc::rpcclient_default::queue_client_.key();
  EXPECT_EQ(32u, key.size());
  EXPECT_NE(nullptr, server->get_dispatch(key));

  rpc::rpcclient_default listener;
  listener.connect("127.0.0.1", static_cast<unsigned short>(request_port), kTimeoutMs, "default");
  CRefObj<Sink> sink(new Sink(journal));
  unsigned cookie = 0;
  listener.add_listener(kService, sink.get(), cookie);
  EXPECT_GT(cookie, 0u);
  EXPECT_EQ(1u, service.listener_count());

  std::thread firing = service.fire_from_thread(101, kEvents);
  std::vector<std::string> users;
  // A new client for every call. users is touched only by this thread until join. A failure's text
  // is pushed instead, so the mismatch below prints the error.
  std::thread calling([&] {
    for (int i = 0; i < kCalls; ++i) {
      rpc::rpcclient_default caller;
      Json::Value parameters(Json::objectValue);
      parameters["user"] = "u" + std::to_string(i);
      rpc::protocol::response response;
      try {
        caller.connect("127.0.0.1", static_cast<unsigned short>(request_port), kTimeoutMs, "default");
        caller.call(kService, "Login", parameters, response, 30000);
        users.push_back(response["user"].asString());
      } catch (const std::exception& e) {
        users.push_back(e.what());
      }
    }
  });
  firing.join();
  calling.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ("u" + std::to_string(i), users.at(static_cast<size_t>(i)));

  // Events arrive asynchronously after firing ends. Wait for all 300, then require exactly 1, 2,
  // …, 300.
  ASSERT_TRUE(journal.wait([&] { return journal.seqs.size() >= static_cast<size_t>(kEvents); }));
  {
    std::lock_guard<std::mutex> lock(journal.mutex);
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(i + 1, journal.seqs[static_cast<size_t>(i)]) << "in order";
  }

  listener.remove_listener(kService, cookie);
  EXPECT_EQ(0u, service.listener_count());

  // The server goes: the event channel reports the unexpected loss.
  server.reset();
  ASSERT_TRUE(journal.wait([&] { return !journal.statuses.empty(); }));
  EXPECT_EQ("exceptstop", journal.statuses[0]);
  // Unregistered before journal, a local, goes out of scope, so no late callback touches it.
  rpc::rpcclient_default::queue_client_.set_status_callback(nullptr, nullptr);
}

}  // namespace
