// 1 GiB over loopback through a plugin raw stream: a plugin thread writes,
// then reads, 64 KiB at a time through PluginStreamImplRaw over a socket
// stream, against the same socket stream driven directly by a handler (four
// writes in flight; one read at a time). Both receiving sides read the socket
// in 64 KiB requests: the direct side into one reused buffer, the plugin side
// as the raw HTTP stream does (into the plugin stream's receive buffers, whose
// pieces its input queue holds without a copy). The far end is a blocking
// loop on a plain descriptor. Five rounds, the two sides alternating.
// Prints the four rates (medians, and each run's), then
// "RATIO plugin_raw_write <plugin / direct>" and
// "RATIO plugin_raw_read <plugin / direct>".
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/buffer/mem_alloctor.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "countdown.h"
#include "loopback_pair.h"
#include "median.h"
#include "remote/plugin/plugin_stream_impl_raw.h"

namespace {

const uint64_t kTotal = FullOrShort<uint64_t>(1ull << 30, 32ull << 20);
constexpr unsigned long kPiece = 64 << 10;
constexpr int kInFlight = 4;
const int kRounds = FullOrShort(5, 1);
constexpr unsigned long kFeed = 64 << 10;
constexpr unsigned long kNoTimeout = ~0ul;

void FarRead(int fd) {
  static char buf[1 << 20];
  uint64_t got = 0;
  while (got < kTotal) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
}

void FarWrite(int fd) {
  static char buf[1 << 20];
  uint64_t sent = 0;
  while (sent < kTotal) {
    const ssize_t n = ::send(fd, buf, std::min<uint64_t>(sizeof(buf), kTotal - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
}

// The plugin side: feeds every received piece to the plugin's input queue
// (64 KiB reads, none while the plugin has too much unread, resumed on the
// reactor's thread) and reports write completions, as velk::CRawHttpStream
// does with its smaller reads.
class Feeder : public PluginStreamImplRaw, public IBaseStream::IBaseHandler {
 public:
  explicit Feeder(IBaseStream& s) : PluginStreamImplRaw(s) {}
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* s, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override {
    switch (code) {
      case IBaseStream::client_connect:
        OnConnect();
        ReadOn(s);
        break;
      case IBaseStream::read_tranf:
        QueueReceived(CRefObj<IBuffer>(buffer), buffer->GetSize() - count, count);
        break;
      case IBaseStream::read_completed:
        ReadOn(s);
        break;
      case IBaseStream::write_completed:
        OnSendOk(buffer);
        break;
      case IBaseStream::client_disconnect:
        OnDisconnect();
        break;
      default:
        break;
    }
    return true;
  }

 private:
  void ReadOn(IBaseStream* s) {
    if (!MayReceive()) return;
    CRefObj<IBuffer> next = ReceiveBuffer(kFeed);
    if (next) s->Read(next.get(), kFeed, kNoTimeout);
  }
  void ResumeReceive() override { ReadOn(&Stream()); }
};

// The direct side: four 64 KiB writes in flight, or one 64 KiB read at a time.
class Direct : public IBaseStream::IBaseHandler {
 public:
  Direct(IBaseStream& s, bool writing, Countdown* done) : m_s(s), m_writing(writing), m_done(done) {
    m_piece = g_pMemAlloctor->GetFreeBuffer(kPiece);
    std::memset(m_piece->GetPointer(), 'd', kPiece);
    m_piece->SetSize(kPiece);
    m_in = g_pMemAlloctor->GetFreeBuffer(kFeed);
  }
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer*, unsigned long count) override {
    if (code == IBaseStream::client_connect) {
      if (m_writing) {
        for (int i = 0; i < kInFlight; ++i) WriteNext();
      } else {
        ReadOn();
      }
    } else if (code == IBaseStream::write_completed) {
      m_done_bytes += count;
      if (m_done_bytes >= kTotal) m_done->Finish();
      WriteNext();
    } else if (code == IBaseStream::read_tranf) {
      m_done_bytes += count;
      if (m_done_bytes >= kTotal) m_done->Finish();
    } else if (code == IBaseStream::read_completed && m_done_bytes < kTotal) {
      ReadOn();
    }
    return true;
  }

 private:
  void ReadOn() {
    m_in->SetSize(0);
    m_s.Read(m_in.get(), kFeed, kNoTimeout);
  }
  void WriteNext() {
    if (m_issued >= kTotal) return;
    m_issued += kPiece;
    m_s.Write(m_piece.get(), kPiece, kNoTimeout);
  }
  IBaseStream& m_s;
  bool m_writing;
  Countdown* m_done;
  CRefObj<IBuffer> m_piece;
  CRefObj<IBuffer> m_in;
  uint64_t m_issued = 0;
  uint64_t m_done_bytes = 0;
};

void RunPlugin(bool writing) {
  CReactor reactor;
  reactor.Run(1);
  int fds[2];
  LoopbackPair(fds, false);
  CRefObj<CSockStream> s(new CSockStream(&reactor, fds[0], IBaseStream::accepted, true));
  CRefObj<Feeder> plugin(StreamDecorator<Feeder>(s.get()));
  plugin->ResumeOn(&reactor);  // as the endpoint gives its raw HTTP streams the reactor that drives them
  DeliverConnect(reactor, s.get());
  std::thread far(writing ? FarRead : FarWrite, fds[1]);
  static char piece[kPiece];
  uint64_t moved = 0;
  while (moved < kTotal) {
    unsigned long n = 0;
    const unsigned long status =
        writing ? plugin->Write(piece, kPiece, &n, quorv::kPluginWriteOrdinary) : plugin->Read(piece, kPiece, &n, 0);
    if (status != 0) break;
    moved += n;
  }
  // A stream that ended early leaves the far end blocked: release it and say
  // so.
  if (moved < kTotal) ::shutdown(fds[1], SHUT_RDWR);
  far.join();
  s->Disconnect(0);
  ::close(fds[1]);
  reactor.Stop();
  if (moved < kTotal) {
    throw CouldNotMeasure(std::string("the plugin stream ended after ") + std::to_string(moved) + " bytes of the " +
                          (writing ? "write" : "read") + " run");
  }
}

void RunDirect(bool writing) {
  CReactor reactor;
  reactor.Run(1);
  int fds[2];
  LoopbackPair(fds, false);
  CRefObj<CSockStream> s(new CSockStream(&reactor, fds[0], IBaseStream::accepted, true));
  Countdown done;
  StreamDecorator<Direct>(s.get(), writing, &done);
  std::thread far(writing ? FarRead : FarWrite, fds[1]);
  DeliverConnect(reactor, s.get());
  done.Wait();
  far.join();
  s->Disconnect(0);
  ::close(fds[1]);
  reactor.Stop();
}

// Seconds of one run.
double Seconds(void (*run)(bool), bool writing) {
  const auto start = std::chrono::steady_clock::now();
  run(writing);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Measure() {
  // Each round runs both sides of each direction back to back, in the other
  // order from the round before, so that both meet the same load; each side's
  // figure is the median of its rounds.
  std::vector<double> direct_write, plugin_write, direct_read, plugin_read;
  for (int round = 0; round < kRounds; ++round) {
    const bool plugin_first = round % 2 == 1;
    for (bool writing : {true, false}) {
      std::vector<double>& direct = writing ? direct_write : direct_read;
      std::vector<double>& plugin = writing ? plugin_write : plugin_read;
      if (plugin_first) plugin.push_back(Seconds(RunPlugin, writing));
      direct.push_back(Seconds(RunDirect, writing));
      if (!plugin_first) plugin.push_back(Seconds(RunPlugin, writing));
    }
  }
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  const auto print = [mib](const char* what, const std::vector<double>& seconds) {
    std::string runs;
    for (double s : seconds) runs += " " + std::to_string(static_cast<int>(mib / s));
    std::printf("%-13s %.0f MiB/s (runs:%s)\n", what, mib / Median(seconds), runs.c_str());
  };
  print("direct write:", direct_write);
  print("plugin write:", plugin_write);
  print("direct read:", direct_read);
  print("plugin read:", plugin_read);
  PrintRatio("plugin_raw_write", Median(direct_write) / Median(plugin_write));
  PrintRatio("plugin_raw_read", Median(direct_read) / Median(plugin_read));
}

}  // namespace

int main() { return RunBenchmark(Measure); }
