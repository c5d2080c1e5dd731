// The relay between real TCP connections: curl fetches a large file from
// python3's http.server through it, reading slowly; the file must arrive
// intact and the relay must not buffer what the reader has not taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "core/base/tick.h"
#include "core/message/proxy_handler.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "support/child_process.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::AllocatedBytes;
using quorv::test::ChildProcess;
using quorv::test::free_tcp_port;
using quorv::test::have_program;
using quorv::test::run_program;
using quorv::test::TempDir;

// Counts live relay handlers, so the test can wait for every pair to unwind.
std::atomic<int> g_liveRelays{0};

class TrackedRelay : public CProxyHandler {
 public:
  explicit TrackedRelay(IBaseStream& s) : CProxyHandler(s) { ++g_liveRelays; }
  ~TrackedRelay() override { --g_liveRelays; }
};

// Accepts connections and relays each to `target`.
class RelayAcceptor : public CSockAcceptor {
 public:
  RelayAcceptor(ITCPTaskTracker* tracker, std::string target) : m_tracker(tracker), m_target(std::move(target)) {}

  bool OnAccept(CRefObj<CSockStream> inbound) override {
    CRefObj<CSockStream> outbound(new CSockStream(IBaseStream::connecting));
    CProxyHandler* in = StreamDecorator<TrackedRelay>(inbound.get());
    CProxyHandler* out = StreamDecorator<TrackedRelay>(outbound.get());
    in->Peer(out);
    out->Peer(in);
    CSockAcceptor::OnAccept(inbound);  // client_connect on the inbound side: it waits for its peer
    if (!CSockConnector::Connect(outbound, m_target.c_str(), m_tracker, 10000, 0, kInfiniteMs)) inbound->Disconnect(0);
    return true;
  }

 private:
  ITCPTaskTracker* m_tracker;
  std::string m_target;
};

std::string Sha256(const std::string& path) {
  const std::string out = run_program({"sha256sum", path}, 60000);
  return out.substr(0, out.find(' '));
}

TEST(RelayPeer, CurlThroughTheRelayWithASlowReader) {
  if (!have_program("curl") || !have_program("sha256sum")) GTEST_SKIP() << "curl or sha256sum missing";
  TempDir dir;
  const std::string file = dir.file("big.bin");
  {
    std::mt19937 random(7);
    std::string data(16 << 20, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    ASSERT_TRUE(quorv::test::write_file(file, data));
  }
  const int http_port = free_tcp_port();
  ChildProcess server({QUORV_PYTHON, "-u", "-m", "http.server", std::to_string(http_port), "--bind", "127.0.0.1",
                       "--directory", dir.path()});
  ASSERT_TRUE(quorv::test::wait_for_port(static_cast<unsigned short>(http_port)));

  CReactor reactor;
  ASSERT_TRUE(reactor.Run(1));
  RelayAcceptor acceptor(&reactor, "127.0.0.1:" + std::to_string(http_port));
  ASSERT_TRUE(acceptor.StartListen("127.0.0.1", 0, &reactor));
  const std::string relay = acceptor.GetAddress();

  // The reader takes 4 MB/s; what the relay holds must not grow with the file.
  const size_t baseline = AllocatedBytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{baseline};
  std::thread sampler([&] {
    while (!done) {
      const size_t now = AllocatedBytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string out = dir.file("out.bin");
  const std::string curl =
      run_program({"curl", "-sS", "--limit-rate", "4M", "-o", out, "http://" + relay + "/big.bin"}, 60000);
  done = true;
  sampler.join();
  EXPECT_EQ(curl, "");
  EXPECT_EQ(Sha256(out), Sha256(file));
  EXPECT_LT(peak - baseline, size_t{4} << 20);

  // Both sides of the relay unwind once the transfer is over.
  for (int i = 0; i < 500 && g_liveRelays > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_liveRelays, 0);
  acceptor.Stop();
  reactor.Stop();
}

}  // namespace
