// The stream layer's cost: 256 MiB in 1 MiB messages through one
// reliable-UDP stream (the UDP wrapper on both ends, IBuffer writes, one
// read of up to 1 MiB kept outstanding at the receiver), and the same
// messages through the engine directly, on the same veth pair between two
// namespaces (offloads off), without loss and with 1 % loss both ways,
// mode 0. RATIO udp_stream_vs_engine_loss<N> = stream rate / engine rate.
// Needs root (namespaces).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench_result.h"
#include "remote/rudp/udp_stack.h"
#include "remote/udp/accepting_wrapper.h"
#include "support/namespace_lab.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorv::test::AcceptingWrapper;
using quorv::test::EnterNamespace;
using quorv::test::NamespaceLab;

constexpr const char* kA = "10.94.0.1";
constexpr const char* kB = "10.94.0.2";
// One message is 1 MiB (1048576 bytes); the full run's 256 MiB is 256 messages, the short run's 16
// MiB is 16, since both send loops step by kMessage.
constexpr size_t kMessage = 1 << 20;
const size_t kTotal = FullOrShort<size_t>(256u << 20, 16u << 20);
constexpr auto kTimeout = std::chrono::seconds(300);

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A byte count that threads add to and one thread waits on.
struct Counter {
  // Notifies under the lock, so a waiter woken by it sees the new count.
  void Add(size_t n) {
    std::lock_guard<std::mutex> g(lock);
    count += n;
    cv.notify_all();
  }
  // False when the count has not reached n within kTimeout; the predicate also covers spurious
  // wakeups.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, kTimeout, [&] { return count >= n; });
  }
  std::mutex lock;
  std::condition_variable cv;
  size_t count = 0;
};

// An engine end with stream mode and encryption off that only counts: connects go to `connected`,
// delivered bytes to `received`.
class EngineEnd : public CUdpStack {
 public:
  EngineEnd() {
    SetStreamMode(false);
    SetEncryption(false);
  }
  ~EngineEnd() override { Close(); }
  void OnConnectOK(CSockItem* item, unsigned) override {
    key = item->index;
    connected.Add(1);
  }
  void OnDisconnect(CSockItem*, unsigned) override {}
  void OnRecieve(CSockItem*, const char*, int len) override { received.Add(size_t(len)); }
  void OnSendOk(CSockItem*, unsigned, const char*) override {}
  void OnSendFailed(CSockItem*, unsigned, const char*, unsigned, unsigned) override {}
  void OnRecieveUnkownMsg(unsigned, char*, const char*, int) override {}
  SOCK_INDEX key;
  Counter connected, received;
};

// Counts what a stream delivers, one read outstanding.
class CountingReader : public IBaseStream::IBaseHandler {
 public:
  using IBaseStream::IBaseHandler::Handle;
  // read_tranf reports bytes delivered; on connect and on each completed read a new read of up to
  // kMessage is issued, so one read stays outstanding.
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer*, unsigned long count) override {
    if (code == IBaseStream::read_tranf) received.Add(count);
    if (code == IBaseStream::client_connect || code == IBaseStream::read_completed) {
      stream->Read(nullptr, kMessage, kInfiniteMs);
    }
    return true;
  }
  Counter received;
};

// MB/s (1e6 bytes) from the first send until b has all kTotal bytes; 0 on any failure. E.g.
// 268435456 bytes in 2 s gives 134.2 MB/s.
double EngineRate(NamespaceLab& lab) {
  EngineEnd a, b;
  unsigned short port_b = 0;
  {
    EnterNamespace in(lab.Name("a"));
    unsigned short port = 0;
    // Each end is opened inside its own namespace, so its socket lives there; b's port is read
    // back after Open.
    if (a.Open(port, kA) != 0) return 0;
  }
  {
    EnterNamespace in(lab.Name("b"));
    if (b.Open(port_b, kB) != 0) return 0;
    port_b = b.GetLocalAddress().port();
  }
  SOCK_INDEX key;
  // Waits for OnConnectOK before timing starts, so the handshake is not counted.
  if (a.SendConnectMsg(port_b, kB, key, 0, 0, 0) != 0 || !a.connected.WaitFor(1)) return 0;
  std::string message(kMessage, 'e');
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kTotal; sent += kMessage) {
    unsigned id = 0;
    if (a.SendTo(message.data(), int(kMessage), key, id, true) != 0) return 0;
  }
  // Sends only queue data; the time that counts ends when the receiver has counted every byte.
  if (!b.received.WaitFor(kTotal)) return 0;
  return double(kTotal) / 1e6 / Seconds(start);
}

double StreamRate(NamespaceLab& lab) {
  std::unique_ptr<AcceptingWrapper> a, b;
  {
    EnterNamespace in(lab.Name("a"));
    a = std::make_unique<AcceptingWrapper>(quorv::udp::UdpWrapperParams(), false);
    if (!a->StartListen((std::string(kA) + ":0").c_str(), nullptr, false)) return 0;
  }
  {
    EnterNamespace in(lab.Name("b"));
    b = std::make_unique<AcceptingWrapper>(quorv::udp::UdpWrapperParams(), false);
    if (!b->StartListen((std::string(kB) + ":0").c_str(), nullptr, false)) return 0;
  }
  CRefObj<CUDPLibStream> out(new CUDPLibStream(CUDPLibStream::StreamType()));
  // Each wrapper listens on port 0 in its namespace; a connects to b's real port and b must accept
  // exactly one stream.
  if (!a->Connect(out, (std::string(kB) + ":" + std::to_string(b->GetUdpPort())).c_str(), 0, nullptr, 0) ||
      !b->WaitAccepted(1)) {
    return 0;
  }
  CRefObj<CUDPLibStream> in = b->Accepted(0);
  CountingReader reader;
  in->Handler(&reader);
  // The handler is set only after the accept, so the first read is started by hand with
  // client_connect.
  reader.Handle(in.get(), IBaseStream::client_connect, nullptr, 0);
  IBuffer* raw = nullptr;
  // One buffer, filled once, is written kTotal / kMessage times.
  if (!CBaseStream::s_bufAlloc->GetFreeBuffer(&raw, kMessage)) return 0;
  CRefObj<IBuffer> message;
  message.Attach(raw);
  std::memset(message->GetPointer(), 's', kMessage);
  message->SetSize(kMessage);
  // Waits at most 1000 × 5 ms = 5 s for the outgoing stream to report connected; timing starts
  // either way.
  for (int tries = 0; tries < 1000 && !out->IsConnect(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kTotal; sent += kMessage) {
    if (out->Write(message.get(), kMessage, kInfiniteMs) < 0) return 0;
  }
  const bool ok = reader.received.WaitFor(kTotal);
  const double rate = ok ? double(kTotal) / 1e6 / Seconds(start) : 0;
  // The handler is cleared before `reader`, a local, goes out of scope.
  a.reset();
  b.reset();
  in->Handler(nullptr);
  return rate;
}

void Measure() {
  if (!NamespaceLab::Available()) throw CouldNotMeasure("needs root, ip and nft");
  NamespaceLab lab("qvsbench");
  std::string if_a, if_b;
  if (lab.Add("a").empty() || lab.Add("b").empty() ||
      !lab.Link(lab.Name("a"), std::string(kA) + "/24", lab.Name("b"), std::string(kB) + "/24", &if_a, &if_b)) {
    throw CouldNotMeasure("could not build the namespaces");
  }
  lab.OffloadsOff(lab.Name("a"), if_a);
  lab.OffloadsOff(lab.Name("b"), if_b);
  // Indexed by the loss percentage, which is only 0 or 1.
  double ratio[2] = {0, 0};
  for (int loss : {0, 1}) {
    // Loss is set in both namespaces, so each direction loses the given percentage.
    lab.Loss(lab.Name("a"), loss);
    lab.Loss(lab.Name("b"), loss);
    // The engine run comes first on the same link settings, then the stream run.
    const double engine = EngineRate(lab);
    const double stream = StreamRate(lab);
    std::printf("loss %d%%, %zu MiB: stream %.1f MB/s, engine %.1f MB/s\n", loss, kTotal >> 20, stream, engine);
    // 0 when the engine run failed; e.g. stream 90 MB/s over engine 120 MB/s gives 0.75.
    ratio[loss] = engine > 0 ? stream / engine : 0;
  }
  PrintRatio("udp_stream_vs_engine_loss0", ratio[0]);
  PrintRatio("udp_stream_vs_engine_loss1", ratio[1]);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
