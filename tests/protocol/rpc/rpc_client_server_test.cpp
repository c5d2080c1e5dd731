// Our JSON RPC client against our server, used the way the VPN client uses
// them: one process-wide event channel with a status callback, one long-lived
// client holding the event listener, a fresh client for every call, while
// the service fires events from a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/rpc/rpc_event_journal.h"
#include "protocol/rpc/rpc_exception.h"
#include "protocol/rpc/rpc_server_default.h"
#include "protocol/rpc/rpc_test_service.h"
#include "protocol/rpc/rpcclient_default.h"
#include "support/child_process.h"

using quorv::test::EventJournal;
using quorv::test::JournalSink;
using quorv::test::TestVpnService;

namespace {

// Connect time-out in milliseconds for both the event channel and the request clients; the Login
// calls below use their own 30000 ms instead.
constexpr int kTimeoutMs = 5000;
const char* const kService = "VPNClientRpcService";

TEST(RpcClientServer, CallsWhileTheServiceFiresEventsFromItsOwnThread) {
  const int kEvents = 300;
  const int kCalls = 20;
  // The server holds the service only through the pointer passed to add_service, so the service is
  // declared first and is therefore destroyed after the server.
  TestVpnService service;  // outlives the server
  auto server = std::make_unique<rpc::server_default>();
  ASSERT_EQ(0, server->add_service(&service));
  service.install();
  int request_port = quorv::test::free_tcp_port();
  int event_port;
  // free_tcp_port can hand back the same port twice, since neither port is bound until start, so
  // the event port is drawn again until the two differ.
  do {
    event_port = quorv::test::free_tcp_port();
  } while (event_port == request_port);
  ASSERT_TRUE(
      server->start("127.0.0.1", static_cast<unsigned short>(request_port), static_cast<unsigned short>(event_port)));

  EventJournal journal;
  rpc::rpcclient_default::queue_client_.set_status_callback(&EventJournal::on_status, &journal);
  rpc::rpcclient_default::initialize("127.0.0.1", static_cast<unsigned short>(event_port), kTimeoutMs);
  std::string key = rpc::rpcclient_default::queue_client_.key();
  // The event channel's key has 32 characters, and the server keeps a dispatch under that key once
  // the channel has connected.
  EXPECT_EQ(32u, key.size());
  EXPECT_NE(nullptr, server->get_dispatch(key));

  rpc::rpcclient_default listener;
  listener.connect("127.0.0.1", static_cast<unsigned short>(request_port), kTimeoutMs, "default");
  CRefObj<JournalSink> sink(new JournalSink(journal));
  unsigned cookie = 0;
  listener.add_listener(kService, sink.get(), cookie);
  EXPECT_GT(cookie, 0u);
  EXPECT_EQ(1u, service.listener_count());

  // The firing thread runs at the same time as the calling thread below, so requests and events
  // share the server concurrently.
  std::thread firing = service.fire_from_thread(101, kEvents);
  std::vector<std::string> users;
  // Each call uses a fresh client, as the VPN client does. A failure's text is stored in place of
  // the user name, so the comparison at the end shows the error instead of a bare mismatch.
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
  // Both threads are joined before users is read; until then only the calling thread touches the
  // vector.
  firing.join();
  calling.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ("u" + std::to_string(i), users.at(static_cast<size_t>(i)));

  // Events reach the journal on the queue client's reactor thread, so the test waits until all
  // kEvents have arrived before checking their order.
  ASSERT_TRUE(journal.wait([&] { return journal.seqs.size() >= static_cast<size_t>(kEvents); }));
  {
    std::lock_guard<std::mutex> lock(journal.mutex);
    // The lock is held because the reactor thread writes seqs under the same mutex. The sequence
    // numbers must run 1, 2, … kEvents with no gap or reordering.
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(i + 1, journal.seqs[static_cast<size_t>(i)]) << "in order";
  }

  listener.remove_listener(kService, cookie);
  EXPECT_EQ(0u, service.listener_count());

  // The server goes: the event channel reports the unexpected loss.
  server.reset();
  // Destroying the server drops the event connection without a goodbye, which the status callback
  // reports as "exceptstop".
  ASSERT_TRUE(journal.wait([&] { return !journal.statuses.empty(); }));
  EXPECT_EQ("exceptstop", journal.statuses[0]);
  // queue_client_ is process-wide and outlives this test, so the callback pointing at the local
  // journal is cleared before the journal goes away.
  rpc::rpcclient_default::queue_client_.set_status_callback(nullptr, nullptr);
}

}  // namespace
