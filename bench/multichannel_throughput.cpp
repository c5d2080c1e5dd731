// 512 MiB each way through two multi-channel streams back to back (the
// design is symmetric): forward and P2P channels are loopback TCP pairs, and
// after the switch every byte goes over the P2P pair. Measured against the
// P2P pair's socket streams used raw by the same handlers with the same
// sizes (64 KiB writes, four in flight; 64 KiB reads, one at a time). Each
// side runs on a reactor of its own.
// Prints both rates, then "RATIO multichannel_throughput <raw time / multi-channel time>".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "bench_result.h"
#include "best_seconds.h"
#include "core/buffer/mem_alloctor.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "countdown.h"
#include "loopback_pair.h"
#include "remote/multichannel/multi_channel_stream.h"

namespace {

const uint64_t kTotal = FullOrShort<uint64_t>(512ull << 20, 16ull << 20);
constexpr unsigned long kPiece = 64 << 10;
constexpr int kInFlight = 4;
constexpr unsigned long kNoTimeout = ~0ul;

// Writes and reads kTotal bytes on its stream; finishes once both are done.
class Both : public IBaseStream::IBaseHandler {
 public:
  Both(IBaseStream* s, Countdown* done) : m_s(s), m_done(done) {
    m_piece = g_pMemAlloctor->GetFreeBuffer(kPiece);
    std::memset(m_piece->GetPointer(), 'm', kPiece);
    m_piece->SetSize(kPiece);
  }
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer*, unsigned long count) override {
    switch (code) {
      case IBaseStream::client_connect:
        for (int i = 0; i < kInFlight; ++i) WriteNext();
        m_s->Read(nullptr, kPiece, kNoTimeout);
        break;
      case IBaseStream::write_completed:
        Add(m_written, count);
        WriteNext();
        break;
      case IBaseStream::read_completed:
        Add(m_read, count);
        if (Read() < kTotal) m_s->Read(nullptr, kPiece, kNoTimeout);
        break;
      default:
        break;
    }
    return true;
  }

 private:
  uint64_t Read() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_read;
  }
  void Add(uint64_t& total, unsigned long count) {
    bool finished;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      total += count;
      finished = !m_finished && m_read >= kTotal && m_written >= kTotal;
      if (finished) m_finished = true;
    }
    if (finished) m_done->Finish();
  }
  void WriteNext() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_issued >= kTotal) return;
      m_issued += kPiece;
    }
    m_s->Write(m_piece.get(), kPiece, kNoTimeout);
  }

  IBaseStream* m_s;
  Countdown* m_done;
  CRefObj<IBuffer> m_piece;
  std::mutex m_lock;  // the two channels of a stream may report on different threads
  uint64_t m_issued = 0;
  uint64_t m_written = 0;
  uint64_t m_read = 0;
  bool m_finished = false;
};

struct Side {
  explicit Side(CReactor& r) : reactor(r) {}
  CReactor& reactor;
  CRefObj<CSockStream> forward;
  CRefObj<CSockStream> p2p;
  CRefObj<CMultiChannelStream> mc;
};

void RunMultiChannel() {
  CReactor ra, rb;
  ra.Run(1);
  rb.Run(1);
  int fwd[2], direct[2];
  LoopbackPair(fwd, true);
  LoopbackPair(direct, true);
  Side a(ra), b(rb);
  a.forward = new CSockStream(&ra, fwd[0], IBaseStream::accepted, true);
  b.forward = new CSockStream(&rb, fwd[1], IBaseStream::connecting, true);
  a.p2p = new CSockStream(&ra, direct[0], IBaseStream::accepted, true);
  b.p2p = new CSockStream(&rb, direct[1], IBaseStream::connecting, true);
  Countdown done(2);
  for (Side* s : {&a, &b}) {
    s->mc = new CMultiChannelStream(IBaseStream::accepted);
    s->mc->BindForwardStream(s->forward.get(), nullptr, nullptr);
    s->mc->BindP2PStream(s->p2p.get(), nullptr, nullptr);
  }
  Both side_a(a.mc.get(), &done);
  Both side_b(b.mc.get(), &done);
  a.mc->Handler(&side_a);
  b.mc->Handler(&side_b);
  // The switch happens before any data: the handlers hear the connect from it.
  DeliverConnect(ra, a.p2p.get());
  DeliverConnect(rb, b.p2p.get());
  done.Wait();
  for (Side* s : {&a, &b}) s->mc->Disconnect(0);
  ra.Stop();
  rb.Stop();
  a.mc->Handler(nullptr);
  b.mc->Handler(nullptr);
}

void RunRaw() {
  CReactor ra, rb;
  ra.Run(1);
  rb.Run(1);
  int direct[2];
  LoopbackPair(direct, true);
  CRefObj<CSockStream> a(new CSockStream(&ra, direct[0], IBaseStream::accepted, true));
  CRefObj<CSockStream> b(new CSockStream(&rb, direct[1], IBaseStream::connecting, true));
  Countdown done(2);
  Both side_a(a.get(), &done);
  Both side_b(b.get(), &done);
  a->Handler(&side_a);
  b->Handler(&side_b);
  DeliverConnect(ra, a.get());
  DeliverConnect(rb, b.get());
  done.Wait();
  a->Disconnect(0);
  b->Disconnect(0);
  ra.Stop();
  rb.Stop();
  a->Handler(nullptr);
  b->Handler(nullptr);
}

void Measure() {
  const double raw = best_seconds(RunRaw);
  const double mc = best_seconds(RunMultiChannel);
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  std::printf("raw P2P channel:     %.0f MiB/s each way\n", mib / raw);
  std::printf("multi-channel:       %.0f MiB/s each way\n", mib / mc);
  PrintRatio("multichannel_throughput", raw / mc);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
