// 256 MiB through multiplexed tunnels against the same TCP carrier used raw,
// in the same run: one tunnel, and eight tunnels at once. Each side runs on a
// reactor of its own; the sender keeps a bounded number of 64 KiB writes in
// flight, the receiver reads 64 KiB at a time.
// Prints the throughput of each and, last, "RATIO mux_tunnel_throughput
// <raw time / one tunnel's time>" and "RATIO mux_8_tunnels <raw / eight>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "bench_result.h"
#include "core/base/tick.h"
#include "core/buffer/mem_alloctor.h"
#include "core/mux/multiplex_handler.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "countdown.h"

namespace {
const uint64_t kTotal = FullOrShort<uint64_t>(256ull << 20, 16ull << 20);
constexpr unsigned long kPiece = 64 << 10;
constexpr int kInFlight = 8;

// Writes `bytes` from one shared 64 KiB buffer, kInFlight writes at a time.
class Sender : public IBaseStream::IBaseHandler {
 public:
  Sender(IBaseStream& s, uint64_t bytes) : m_s(s), m_left(bytes) {
    m_buf = g_pMemAlloctor->GetFreeBuffer(kPiece);
    std::memset(m_buf->GetPointer(), 'm', kPiece);
    m_buf->SetSize(kPiece);
  }
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType type, IBuffer*, unsigned long) override {
    if (type == IBaseStream::client_connect) {
      for (int i = 0; i < kInFlight; ++i) Next();
    } else if (type == IBaseStream::write_completed) {
      Next();
    }
    return true;
  }

 private:
  void Next() {
    if (m_left == 0) return;
    m_left -= kPiece;
    m_s.Write(m_buf.get(), kPiece, kInfiniteMs);
  }
  IBaseStream& m_s;
  uint64_t m_left;  // touched only on the stream's thread
  CRefObj<IBuffer> m_buf;
};

class Receiver : public IBaseStream::IBaseHandler {
 public:
  Receiver(IBaseStream& s, uint64_t bytes, Countdown* done) : m_s(s), m_left(bytes), m_done(done) {}
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType type, IBuffer*, unsigned long n) override {
    if (type == IBaseStream::client_connect) {
      m_s.Read(nullptr, kPiece, kInfiniteMs);
    } else if (type == IBaseStream::read_tranf) {
      m_left -= n;
    } else if (type == IBaseStream::read_completed) {
      if (m_left == 0) {
        m_done->Finish();
      } else {
        m_s.Read(nullptr, kPiece, kInfiniteMs);
      }
    }
    return true;
  }

 private:
  IBaseStream& m_s;
  uint64_t m_left;
  Countdown* m_done;
};

// Hands each accepted carrier to `on_accept`.
class Acceptor : public CSockAcceptor {
 public:
  std::function<void(CRefObj<CSockStream>)> on_accept;
  bool OnAccept(CRefObj<CSockStream> s) override {
    on_accept(s);
    return CSockAcceptor::OnAccept(s);
  }
};

// The receiving multiplexer: every tunnel the peer opens gets a receiver.
class ReceivingMux : public CMultiplexHandler {
 public:
  ReceivingMux(IBaseStream& carrier, uint64_t per_tunnel, Countdown* done)
      : CMultiplexHandler(carrier), m_perTunnel(per_tunnel), m_done(done) {}

 protected:
  bool OnConnect() override { return Accept(nullptr, nullptr); }
  bool OnAccept(IBaseStream* tunnel) override {
    StreamDecorator<Receiver>(tunnel, m_perTunnel, m_done);
    return Accept(nullptr, nullptr);
  }

 private:
  uint64_t m_perTunnel;
  Countdown* m_done;
};

struct SenderHook : IBaseStream::IInitHook {
  uint64_t bytes = 0;
  void OnInitialize(IBaseStream* s) override { StreamDecorator<Sender>(s, bytes); }
};

// One run: `tunnels` 0 means the carrier itself. Answers seconds.
double Run(int tunnels) {
  CReactor server_reactor, client_reactor;
  server_reactor.Run(1);
  client_reactor.Run(1);
  Countdown done(tunnels == 0 ? 1 : tunnels);
  const uint64_t per_tunnel = tunnels == 0 ? kTotal : kTotal / tunnels;

  Acceptor acceptor;
  acceptor.on_accept = [&](CRefObj<CSockStream> s) {
    if (tunnels == 0) {
      StreamDecorator<Receiver>(s.get(), kTotal, &done);
    } else {
      StreamDecorator<ReceivingMux>(s.get(), per_tunnel, &done);
    }
  };
  acceptor.StartListen("127.0.0.1", 0, &server_reactor);

  CRefObj<CSockStream> client(new CSockStream(IBaseStream::connecting));
  const auto start = std::chrono::steady_clock::now();
  if (tunnels == 0) {
    StreamDecorator<Sender>(client.get(), kTotal);
  } else {
    CMultiplexHandler* mux = StreamDecorator<CMultiplexHandler>(client.get());
    for (int i = 0; i < tunnels; ++i) {
      SenderHook hook;
      hook.bytes = per_tunnel;
      IBaseStream* tunnel = nullptr;
      mux->Connect(&tunnel, &hook);
      tunnel->Release();
    }
  }
  CSockConnector::Connect(client, acceptor.GetAddress(), &client_reactor, 10000, 0, kInfiniteMs);
  done.Wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client->Disconnect(0);
  acceptor.Stop();
  client_reactor.Stop();
  server_reactor.Stop();
  return seconds;
}

double Best(int tunnels) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) best = std::min(best, Run(tunnels));
  return best;
}

void Measure() {
  const double raw = Best(0);
  const double one = Best(1);
  const double eight = Best(8);
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  std::printf("raw carrier:     %.0f MiB/s\n", mib / raw);
  std::printf("one tunnel:      %.0f MiB/s\n", mib / one);
  std::printf("eight tunnels:   %.0f MiB/s\n", mib / eight);
  PrintRatio("mux_tunnel_throughput", raw / one);
  PrintRatio("mux_8_tunnels", raw / eight);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
