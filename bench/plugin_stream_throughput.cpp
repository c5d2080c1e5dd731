// 1 GiB of 64 KiB plugin writes over loopback: through a CTCPPluginStream
// (each write framed as a plugin-data message, held to the send window) to
// a far end that parses the messages in place and reports what it consumed
// every 256 KiB, against the plain PluginStreamImplRaw on the same kind of socket
// stream to a far end that only reads. The plugin stream is logged on first
// (a relayed connection: no session).
// Five rounds of (raw, framed), each round in the other order from the round
// before, so that both meet the same load on a shared machine.
// Prints both rates (medians, and each run's), then
// "RATIO plugin_stream_throughput <median raw time / median framed time>".
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/base/reference.h"
#include "core/message/msg_head.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "loopback_pair.h"
#include "median.h"
#include "remote/client/remote_client.h"
#include "remote/plugin/connection_plugin_streams.h"
#include "remote/plugin/plugin_stream_impl_raw.h"
#include "remote/wire_constants.h"

namespace {

const uint64_t kTotal = FullOrShort<uint64_t>(1ull << 30, 32ull << 20);
constexpr unsigned long kPiece = 64 << 10;
constexpr uint64_t kReportEvery = 256 << 10;
const int kRounds = FullOrShort(5, 1);

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Message(uint32_t type, const std::string& body) {
  _VELK_MSG_HEAD head{};
  head.value = 0x1040;
  head.length = static_cast<uint32_t>(sizeof(head) + body.size());
  head.type = type;
  return std::string(reinterpret_cast<const char*>(&head), sizeof(head)) + body;
}

std::string Report(uint64_t consumed) {
  const uint32_t low = static_cast<uint32_t>(consumed);
  return Message(quorv::kPluginMsgRateResponse, std::string(reinterpret_cast<const char*>(&low), 4) +
                                                    std::string(reinterpret_cast<const char*>(&consumed), 8));
}

// An old-form logon: the kind tag and a 40-character text.
std::string Logon() {
  const std::string text = "bench-session-0123456789abcdef0123456789";
  std::string msg(40, '\0');
  std::memcpy(&msg[0], "remt", 4);
  const uint16_t code[2] = {1, static_cast<uint16_t>(text.size())};
  const uint32_t total = static_cast<uint32_t>(40 + 4 + text.size());
  const uint32_t l = static_cast<uint32_t>(4 + text.size());
  std::memcpy(&msg[8], &total, 4);
  std::memcpy(&msg[32], &l, 4);
  return msg + std::string(reinterpret_cast<const char*>(code), 4) + text;
}

// The far end of the framed run: walks the messages in the read buffer
// itself (only a head split across reads is gathered, at most 24 bytes; the
// data are passed over as the raw run's far end passes over them), counts
// the data bytes (the logon result's included) and reports them consumed
// every 256 KiB and whenever asked.
void FarParse(int fd) {
  std::vector<char> buf(1 << 20);
  char head[24];
  size_t have = 0;    // bytes of the current message's head gathered
  size_t want = 20;   // bytes of head to gather: 20, or 24 for plugin data
  uint64_t skip = 0;  // bytes of the current message still to pass over
  uint64_t consumed = 0;
  uint64_t reported = 0;
  uint64_t data = 0;
  while (data < kTotal) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return;
    const char* at = buf.data();
    const char* const end = at + n;
    bool report = false;
    while (at < end) {
      if (skip > 0) {
        const uint64_t k = std::min<uint64_t>(skip, static_cast<uint64_t>(end - at));
        at += k;
        skip -= k;
        continue;
      }
      const size_t k = std::min<size_t>(want - have, static_cast<size_t>(end - at));
      std::memcpy(head + have, at, k);
      have += k;
      at += k;
      if (have < want) break;
      uint32_t total, type;
      std::memcpy(&total, head + 8, 4);
      std::memcpy(&type, head + 12, 4);
      type &= 0xFFFFFF;
      if (type == quorv::kPluginMsgData && total >= 24 && want == 20) {
        want = 24;
        continue;
      }
      if (want == 24) {
        uint32_t d;
        std::memcpy(&d, head + 20, 4);
        consumed += d;
        if (consumed > 24) data = consumed - 24;
      } else if (type == quorv::kPluginMsgRateRequest) {
        report = true;
      }
      if (total < want) return;  // not a message
      skip = total - want;
      have = 0;
      want = 20;
    }
    if (report || consumed - reported >= kReportEvery) {
      reported = consumed;
      if (!SendAll(fd, Report(consumed))) return;
    }
  }
}

void FarRead(int fd) {
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  while (got < kTotal) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
}

// Registers every stream and does nothing else: the benchmark's own thread
// is the plugin, once the stream is registered.
class BenchManager : public IPluginManagerRaw, public CReference {
 public:
  long AddRef() override { return CReference::AddRef(); }
  long Release() override { return CReference::Release(); }
  long RegisterClient(IPluginStreamRaw*, _PLUGIN_NETWORK_TYPE, const char*, const char*, unsigned long*) override {
    registered.Finish();
    return 0;
  }
  bool HookHttpRequest(const CRequestHandler&, IBaseStream&, IBuffer*) override { return false; }
  Countdown registered;
};

// The plain raw stream: reports write completions, reads nothing.
class RawWriter : public PluginStreamImplRaw, public IBaseStream::IBaseHandler {
 public:
  explicit RawWriter(IBaseStream& s) : PluginStreamImplRaw(s) {}
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream*, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long) override {
    if (code == IBaseStream::client_connect) OnConnect();
    if (code == IBaseStream::write_completed) OnSendOk(buffer);
    if (code == IBaseStream::client_disconnect) OnDisconnect();
    return true;
  }
};

void WriteAll(IPluginStreamRaw* plugin, const char* side) {
  static char piece[kPiece];
  uint64_t moved = 0;
  while (moved < kTotal) {
    unsigned long n = 0;
    if (plugin->Write(piece, kPiece, &n, quorv::kPluginWriteOrdinary) != 0) break;
    moved += n;
  }
  if (moved < kTotal) {
    throw CouldNotMeasure(std::string("the ") + side + " stream failed after " + std::to_string(moved) + " bytes");
  }
}

// WriteAll while `far` reads; `far` is joined either way (a failed side
// closes the stream, which ends the far end's reads).
void WriteAndJoin(IPluginStreamRaw* plugin, IBaseStream* s, std::thread& far, const char* side) {
  try {
    WriteAll(plugin, side);
  } catch (...) {
    s->Disconnect(0);
    far.join();
    throw;
  }
  far.join();
}

void RunRaw() {
  CReactor reactor;
  reactor.Run(1);
  int fds[2];
  LoopbackPair(fds, false);
  CRefObj<CSockStream> s(new CSockStream(&reactor, fds[0], IBaseStream::accepted, true));
  CRefObj<RawWriter> plugin(StreamDecorator<RawWriter>(s.get()));
  DeliverConnect(reactor, s.get());
  std::thread far(FarRead, fds[1]);
  WriteAndJoin(plugin.get(), s.get(), far, "raw");
  s->Disconnect(0);
  ::close(fds[1]);
  reactor.Stop();
}

void RunFramed() {
  CRefObj<BenchManager> manager(new BenchManager());
  CReactor reactor;
  reactor.Run(1);
  int fds[2];
  LoopbackPair(fds, false);
  CRefObj<CSockStream> s(new CSockStream(&reactor, fds[0], IBaseStream::accepted, true));
  CRefObj<CTCPPluginStream> plugin(StreamDecorator<CTCPPluginStream>(s.get(), manager.get()));
  plugin->SetRelayedOrigin(true);
  DeliverConnect(reactor, s.get());
  SendAll(fds[1], Logon());
  std::thread far(FarParse, fds[1]);
  manager->registered.Wait();
  WriteAndJoin(plugin.get(), s.get(), far, "framed");
  s->Disconnect(0);
  ::close(fds[1]);
  reactor.Stop();
}

template <class Run>
double Seconds(Run run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Measure() {
  std::vector<double> raw, framed;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      raw.push_back(Seconds(RunRaw));
      framed.push_back(Seconds(RunFramed));
    } else {
      framed.push_back(Seconds(RunFramed));
      raw.push_back(Seconds(RunRaw));
    }
  }
  const double mib = static_cast<double>(kTotal) / (1 << 20);
  auto rates = [&](const std::vector<double>& runs) {
    std::string text;
    for (double t : runs) text += " " + std::to_string(static_cast<int>(mib / t));
    return text;
  };
  std::printf("raw plugin stream:    %.0f MiB/s (runs:%s)\n", mib / Median(raw), rates(raw).c_str());
  std::printf("framed plugin stream: %.0f MiB/s (runs:%s)\n", mib / Median(framed), rates(framed).c_str());
  PrintRatio("plugin_stream_throughput", Median(raw) / Median(framed));
}

}  // namespace

int main() { return RunBenchmark(Measure); }
