// 64 MiB from a TCP source to a TCP sink through our relay against socat
// relaying the same bytes between the same kind of endpoints, same run.
// Prints the throughput of each and, last, "RATIO relay_throughput
// <socat's time / ours>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/base/tick.h"
#include "core/message/proxy_handler.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "loopback_listen.h"

namespace {
// Bytes each transfer must deliver; every run in Measure is checked against this count exactly.
const size_t kTotal = FullOrShort<size_t>(64u << 20, 8u << 20);

// Serves kTotal bytes to the first connection, then closes it.
std::thread Source(int listen_fd) {
  // Accepts only one connection, then sends until kTotal bytes are out or a send fails. Closing
  // the socket afterwards is what lets the relay pass end-of-stream on to the sink. MSG_NOSIGNAL
  // turns a closed peer into an error return instead of a signal.
  return std::thread([listen_fd] {
    int fd = accept(listen_fd, nullptr, nullptr);
    std::vector<char> block(64 << 10, 's');
    size_t sent = 0;
    while (sent < kTotal) {
      // The size is capped so the last send never goes past kTotal. For example, with kTotal at
      // 100 KiB, the second send asks for only 36 KiB.
      ssize_t n = send(fd, block.data(), std::min(block.size(), kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(fd);
  });
}

// Reads from the relay until it closes; answers seconds from connect to EOF.
double Sink(int relay_port, size_t* received) {
  // The clock starts before the connect, so the time includes the relay accepting and dialing the
  // source, not only the byte flow.
  const auto start = std::chrono::steady_clock::now();
  int fd = ConnectTo(relay_port);
  std::vector<char> block(64 << 10);
  *received = 0;
  for (;;) {
    ssize_t n = recv(fd, block.data(), block.size(), 0);
    // A return of 0 means the relay closed after the source finished; an error also ends the
    // count. The caller then compares the count with kTotal.
    if (n <= 0) break;
    *received += static_cast<size_t>(n);
  }
  close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RelayAcceptor : public CSockAcceptor {
 public:
  RelayAcceptor(ITCPTaskTracker* tracker, std::string target) : m_tracker(tracker), m_target(std::move(target)) {}
  // Each proxy handler is given the other as its peer before the inbound stream is accepted and
  // the outbound connect starts, so each side has a peer before either stream is started.
  bool OnAccept(CRefObj<CSockStream> inbound) override {
    CRefObj<CSockStream> outbound(new CSockStream(IBaseStream::connecting));
    CProxyHandler* in = StreamDecorator<CProxyHandler>(inbound.get());
    CProxyHandler* out = StreamDecorator<CProxyHandler>(outbound.get());
    in->Peer(out);
    out->Peer(in);
    CSockAcceptor::OnAccept(inbound);
    CSockConnector::Connect(outbound, m_target.c_str(), m_tracker, 10000, 0, kInfiniteMs);
    return true;
  }

 private:
  ITCPTaskTracker* m_tracker;
  std::string m_target;
};

double Ours(size_t* received) {
  int src_port = 0;
  int src = Listen(&src_port);
  std::thread source = Source(src);
  CReactor reactor;
  reactor.Run(1);
  RelayAcceptor relay(&reactor, "127.0.0.1:" + std::to_string(src_port));
  relay.StartListen("127.0.0.1", 0, &reactor);
  const std::string address = relay.GetAddress();
  const double seconds = Sink(std::stoi(address.substr(address.find(':') + 1)), received);
  source.join();
  close(src);
  relay.Stop();
  reactor.Stop();
  return seconds;
}

double Socat(size_t* received) {
  int src_port = 0;
  int src = Listen(&src_port);
  std::thread source = Source(src);
  int relay_port = 0;
  // Binding port 0 and closing at once yields a port number for socat to listen on.
  close(Listen(&relay_port));  // a port that was free a moment ago
  const std::string listen = "TCP-LISTEN:" + std::to_string(relay_port) + ",bind=127.0.0.1,reuseaddr";
  const std::string target = "TCP:127.0.0.1:" + std::to_string(src_port);
  pid_t pid = fork();
  if (pid == 0) {
    execlp("socat", "socat", "-b65536", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
    // This is reached only if exec fails; _exit keeps the child from running the parent's cleanup
    // or touching the source thread.
    _exit(127);
  }
  const double seconds = Sink(relay_port, received);
  source.join();
  close(src);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return seconds;
}

void Measure() {
  // With SIGPIPE ignored, writes to a closed socket return an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  double ours = 1e9, theirs = 1e9;
  // Each side keeps its best of three times, and any short transfer stops the measurement.
  for (int round = 0; round < 3; ++round) {
    size_t got_ours = 0, got_theirs = 0;
    ours = std::min(ours, Ours(&got_ours));
    theirs = std::min(theirs, Socat(&got_theirs));
    if (got_ours != kTotal || got_theirs != kTotal) {
      throw CouldNotMeasure("short transfer: ours " + std::to_string(got_ours) + ", socat " +
                            std::to_string(got_theirs) + " of " + std::to_string(kTotal) + " bytes");
    }
  }
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  std::printf("relay:  %.0f MiB/s\n", mib / ours);
  std::printf("socat:  %.0f MiB/s\n", mib / theirs);
  // A ratio above 1 means ours was faster: socat at 0.5 s and ours at 0.25 s gives 2.
  PrintRatio("relay_throughput", theirs / ours);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
