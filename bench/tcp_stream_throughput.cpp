// 1 GiB over loopback through reactor-driven socket streams (one sender
// stream on one reactor, one accepted receiver stream on another), against a
// plain blocking send/recv loop of the same bytes in the same run.
// Prints both rates, then "RATIO tcp_stream_throughput <stream rate / plain rate>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/stream_decorator.h"

namespace {

using Clock = std::chrono::steady_clock;
const unsigned long long kTotal = FullOrShort<unsigned long long>(1ull << 30, 32ull << 20);
constexpr unsigned long kChunk = 256 * 1024;
constexpr int kOutstandingWrites = 4;

struct Done {
  void Set() {
    std::lock_guard<std::mutex> g(lock);
    done = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return done; });
  }
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
};

Done g_received;

// Reads the stream to the end in chunk-sized requests, reusing one buffer.
class Sink : public IBaseStream::IBaseHandler {
 public:
  explicit Sink(IBaseStream&) : m_buffer(g_pMemAlloctor->GetFreeBuffer(kChunk)) {}
  bool Handle(IBaseStream* s, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override {
    if (code == IBaseStream::read_completed) {
      m_total += count;
      if (m_total >= kTotal) {
        g_received.Set();
        return true;
      }
    }
    if (code == IBaseStream::client_connect || code == IBaseStream::read_completed) {
      m_buffer->SetSize(0);
      s->Read(m_buffer, kChunk, kInfiniteMs);
    }
    return true;
  }

 private:
  CRefObj<IBuffer> m_buffer;
  unsigned long long m_total = 0;
};

class SinkAcceptor : public CSockAcceptor {
 public:
  bool OnAccept(CRefObj<CSockStream> stream) override {
    StreamDecorator<Sink>(stream.get());
    m_stream = stream;
    return CSockAcceptor::OnAccept(stream);
  }
  CRefObj<CSockStream> m_stream;
};

// Keeps a few chunk writes queued until the total is sent.
class Source : public IBaseStream::IBaseHandler {
 public:
  Source() : m_chunk(g_pMemAlloctor->GetFreeBuffer(kChunk)) { m_chunk->SetSize(kChunk); }
  bool Handle(IBaseStream* s, IBaseStream::NotifyType code, IBuffer*, unsigned long) override {
    if (code == IBaseStream::client_connect) {
      for (int i = 0; i < kOutstandingWrites; ++i) Send(s);
    } else if (code == IBaseStream::write_completed) {
      Send(s);
    }
    return true;
  }

 private:
  void Send(IBaseStream* s) {
    if (m_queued >= kTotal) return;
    m_queued += kChunk;
    s->Write(m_chunk.get(), kChunk, kInfiniteMs);
  }
  CRefObj<IBuffer> m_chunk;
  std::atomic<unsigned long long> m_queued{0};
};

double StreamSeconds() {
  CReactor_T<CTCPSelectTaskTracker> receiving, sending;
  receiving.Run(1);
  sending.Run(1);
  SinkAcceptor acceptor;
  if (!acceptor.StartListen("127.0.0.1:0", &receiving)) throw CouldNotMeasure("the listener did not start");
  Source source;
  CRefObj<CSockStream> stream(new CSockStream(IBaseStream::connecting));
  stream->Handler(&source);
  auto start = Clock::now();
  CSockConnector::Connect(stream, acceptor.GetAddress(), &sending, kInfiniteMs, kInfiniteMs, kInfiniteMs);
  g_received.Wait();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stream->Disconnect(0);
  acceptor.Stop();
  sending.Stop();
  receiving.Stop();
  stream->Handler(nullptr);
  if (acceptor.m_stream) acceptor.m_stream->Disconnect(0);
  return seconds;
}

double PlainSeconds() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto start = Clock::now();
  std::thread receiver([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(kChunk);
    unsigned long long total = 0;
    while (total < kTotal) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += static_cast<unsigned long long>(n);
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::vector<char> chunk(kChunk, 'x');
  for (unsigned long long sent = 0; sent < kTotal;) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<unsigned long long>(n);
  }
  receiver.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::close(listener);
  return seconds;
}

void Measure() {
  double plain = PlainSeconds();
  double streams = StreamSeconds();
  double gib = static_cast<double>(kTotal) / (1 << 30);
  std::printf("plain blocking send/recv: %.2f GiB/s\n", gib / plain);
  std::printf("reactor-driven socket streams: %.2f GiB/s\n", gib / streams);
  PrintRatio("tcp_stream_throughput", streams > 0 ? plain / streams : 0.0);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
