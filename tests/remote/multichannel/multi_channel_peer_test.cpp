// The multi-channel stream against a controlling peer program
// (tests/peers/controller_peer.py): its forward channel runs through a
// forward relay (tests/peers/forward_relay.py) whose tunnels reach the host as
// virtual streams of a multiplexed connection, its P2P channel is a direct
// TCP connection to the host. The host's handler reads and writes in random
// sizes; whatever the channels do, every byte must arrive whole and in order,
// and the handler must hear one connect and one disconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/buffer/mem_alloctor.h"
#include "core/mux/multiplex_handler.h"
#include "core/reactor/reactor.h"
#include "core/stream/sock_acceptor.h"
#include "core/stream/sock_connector.h"
#include "core/stream/sock_stream.h"
#include "core/stream/stream_decorator.h"
#include "remote/multichannel/multi_channel_stream.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/sha256_digest.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::python_peer;
using quorv::test::Sha256Digest;
using quorv::test::Sha256Hex;

constexpr unsigned long kNoTimeout = ~0ul;

// The host's end of the transfer: reads and writes `total` bytes each way in
// random sizes, one read and one write at a time.
class HostSide : public IBaseStream::IBaseHandler {
 public:
  HostSide(std::string out, uint32_t seed) : m_out(std::move(out)), m_random(seed) {}

  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer* buffer, unsigned long count) override {
    switch (code) {
      case IBaseStream::client_connect: {
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_connects;
        m_firstName = stream->GetStreamName();
      }
        ReadNext(stream);
        WriteNext(stream);
        break;
      case IBaseStream::read_completed: {
        std::lock_guard<std::mutex> hold(m_lock);
        m_in.Update(buffer->GetPointer(), buffer->GetSize());
        m_received += buffer->GetSize();
        NoteDone(stream);
      }
        ReadNext(stream);
        break;
      case IBaseStream::write_completed: {
        std::lock_guard<std::mutex> hold(m_lock);
        m_sent += count;
        NoteDone(stream);
      }
        WriteNext(stream);
        break;
      case IBaseStream::client_disconnect: {
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_disconnects;
      } break;
      default:
        break;
    }
    m_changed.notify_all();
    return true;
  }

  bool WaitFor(const std::function<bool()>& done, int ms = 120000) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(ms), done);
  }
  bool WaitDone(size_t total) {
    return WaitFor([&] { return m_received == total && m_sent == total; });
  }
  bool WaitDisconnects(int n) {
    return WaitFor([&] { return m_disconnects >= n; }, 30000);
  }

  std::string InHex() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_in.Hex();
  }
  int Connects() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_connects;
  }
  int Disconnects() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_disconnects;
  }
  std::string FirstName() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_firstName;
  }
  std::string DoneName() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_doneName;
  }

  std::mutex m_lock;  // guards every field below
  std::condition_variable m_changed;

 private:
  // Under m_lock: the stream's name when the last byte moved.
  void NoteDone(IBaseStream* stream) {
    if (m_doneName.empty() && m_received == m_out.size() && m_sent == m_out.size()) {
      m_doneName = stream->GetStreamName();
    }
  }
  unsigned long Size(size_t left) { return static_cast<unsigned long>(std::min<size_t>(left, m_random() % 65536 + 1)); }

  // After the last byte one more read stays outstanding: it sees the end.
  void ReadNext(IBaseStream* stream) {
    unsigned long n;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_readIssued > m_out.size()) return;
      n = m_readIssued == m_out.size() ? 1 : Size(m_out.size() - m_readIssued);
      m_readIssued += n;
    }
    CRefObj<IBuffer> buf = g_pMemAlloctor->GetFreeBuffer(n);
    stream->Read(buf.get(), n, kNoTimeout);
  }

  void WriteNext(IBaseStream* stream) {
    CRefObj<IBuffer> buf;
    unsigned long n;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_writeIssued >= m_out.size()) return;
      n = Size(m_out.size() - m_writeIssued);
      buf = cpy2buf(m_out.data() + m_writeIssued, n);
      m_writeIssued += n;
    }
    stream->Write(buf.get(), n, kNoTimeout);
  }

  const std::string m_out;
  std::mt19937 m_random;
  size_t m_readIssued = 0;
  size_t m_writeIssued = 0;
  size_t m_received = 0;
  size_t m_sent = 0;
  int m_connects = 0;
  int m_disconnects = 0;
  std::string m_firstName;
  std::string m_doneName;
  Sha256Digest m_in;
};

// Waits for a connected virtual stream, then binds it as the forward
// channel and hands it the connect, as the host's stream classification does.
class ForwardBinder : public IBaseStream::IBaseHandler {
 public:
  ForwardBinder(IBaseStream&, CMultiChannelStream* mc) : m_mc(mc) {}
  using IBaseStream::IBaseHandler::Handle;
  bool Handle(IBaseStream* stream, IBaseStream::NotifyType code, IBuffer*, unsigned long) override {
    if (code != IBaseStream::client_connect) return true;
    if (m_mc->BindForwardStream(stream, nullptr, nullptr)) {
      stream->Handler()->Handle(stream, IBaseStream::client_connect, nullptr, 0);
    }
    return true;
  }

 private:
  CMultiChannelStream* m_mc;  // the test outlives every tunnel
};

// The host's connection to the relay: every virtual stream it opens becomes
// a forward channel.
class ForwardMux : public CMultiplexHandler {
 public:
  ForwardMux(IBaseStream& carrier, CMultiChannelStream* mc) : CMultiplexHandler(carrier), m_mc(mc) {}

 protected:
  bool OnConnect() override { return Accept(nullptr, nullptr); }
  bool OnAccept(IBaseStream* tunnel) override {
    StreamDecorator<ForwardBinder>(tunnel, m_mc);
    return Accept(nullptr, nullptr);
  }

 private:
  CMultiChannelStream* m_mc;
};

// Direct connections become the P2P channel.
class DirectAcceptor : public CSockAcceptor {
 public:
  explicit DirectAcceptor(CMultiChannelStream* mc) : m_mc(mc) {}
  bool OnAccept(CRefObj<CSockStream> stream) override {
    m_mc->BindP2PStream(stream.get(), nullptr, nullptr);
    return CSockAcceptor::OnAccept(stream);  // client_connect to the bound handler
  }

 private:
  CMultiChannelStream* m_mc;
};

struct Row {
  const char* name;
  size_t bytes;
  long switch_after;  // -1: no P2P channel
  bool forward = true;
  std::vector<std::string> extra;
  bool completes = true;
};

class MultiChannelPeer : public ::testing::TestWithParam<Row> {};

std::string Data(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The rest of the report line that starts with `key` and a blank.
std::string Value(const std::string& report, const std::string& key) {
  const size_t at = report.find(key + " ");
  if (at == std::string::npos) return "<no " + key + ">";
  const size_t start = at + key.size() + 1;
  return report.substr(start, report.find('\n', start) - start);
}

TEST_P(MultiChannelPeer, BytesArriveWholeAndInOrder) {
  const Row row = GetParam();
  quorv::test::LogCapture log;
  struct DumpOnFailure {
    quorv::test::LogCapture& log;
    ~DumpOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      for (const auto& m : log.Messages()) std::fprintf(stderr, "LOG %s\n", m.c_str());
    }
  } dump{log};
  const std::string out = Data(row.bytes, 77);

  // Declared before the reactor, so that they outlive its thread.
  HostSide side(out, 5);
  CRefObj<CMultiChannelStream> mc(new CMultiChannelStream(IBaseStream::accepted));
  mc->Handler(&side);
  DirectAcceptor direct(mc.get());
  CReactor reactor;
  ASSERT_TRUE(reactor.Run(1));

  ChildProcess relay(python_peer("forward_relay.py", {"--frame-max", "997", "--delay-ms", "30"}));
  const std::string ready = relay.wait_for("READY ");
  ASSERT_FALSE(ready.empty());
  const std::string host_port = ready.substr(0, ready.find(' '));
  const std::string controller_port = ready.substr(ready.find(' ') + 1);

  CRefObj<CSockStream> carrier(new CSockStream(IBaseStream::connecting));
  StreamDecorator<ForwardMux>(carrier.get(), mc.get());
  ASSERT_TRUE(CSockConnector::Connect(carrier, ("127.0.0.1:" + host_port).c_str(), &reactor, 10000, 0, kNoTimeout));
  ASSERT_FALSE(relay.wait_for("HOST-CONNECTED ").empty());

  ASSERT_TRUE(direct.StartListen("127.0.0.1", 0, &reactor));

  std::vector<std::string> args = {"--bytes", std::to_string(row.bytes), "--seed", "9"};
  if (row.forward) args.insert(args.end(), {"--forward", "127.0.0.1:" + controller_port});
  if (row.switch_after >= 0) {
    args.insert(args.end(),
                {"--p2p", std::string(direct.GetAddress()), "--switch-after", std::to_string(row.switch_after)});
  }
  args.insert(args.end(), row.extra.begin(), row.extra.end());
  ChildProcess peer(python_peer("controller_peer.py", args));

  // The peer ends after its report (closing its channels).
  const std::string report = "\n" + peer.read_all(180000);
  if (row.completes) {
    EXPECT_NE(std::string::npos, report.find("\nDONE\n")) << report;
    EXPECT_EQ(Sha256Hex(out), Value(report, "RECEIVED-SHA256")) << "host to peer";
    ASSERT_TRUE(side.WaitDone(row.bytes));
    EXPECT_EQ(Value(report, "SENT-SHA256"), side.InHex()) << "peer to host";
    EXPECT_EQ(1, side.Connects());
    // The stream is named after the channel that carries it.
    const std::string direct_address = direct.GetAddress();
    const std::string direct_port = direct_address.substr(direct_address.find(':'));
    const bool refused = std::find(row.extra.begin(), row.extra.end(), "8") != row.extra.end();
    if (row.forward) {
      EXPECT_FALSE(EndsWith(side.FirstName(), direct_port)) << side.FirstName();
    }
    if (row.switch_after >= 0) {
      EXPECT_EQ(!refused, EndsWith(side.DoneName(), direct_port)) << side.DoneName();
    }
  } else {
    // The P2P channel was reset mid-transfer: the stream ends, nothing hangs.
    EXPECT_NE(std::string::npos, report.find("\nKILLED\n")) << report;
  }
  // The peer closed its channels: one report for the whole stream.
  EXPECT_TRUE(side.WaitDisconnects(1));
  EXPECT_EQ(1, side.Disconnects());
  if (std::find(row.extra.begin(), row.extra.end(), "--second-forward") != row.extra.end()) {
    EXPECT_NE(std::string::npos, report.find("\nSECOND-CLOSED\n")) << "the further forward channel was closed";
  }

  mc->Disconnect(0);
  carrier->Disconnect(0);
  direct.Stop();
  reactor.Stop();
  mc->Handler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, MultiChannelPeer,
    ::testing::Values(Row{"switch_mid_transfer", 32u << 20, 8 << 20, true, {}, true},
                      Row{"handshake_size_16", 4u << 20, 1 << 20, true, {"--shake-size", "16"}, true},
                      Row{"p2p_only", 4u << 20, 0, false, {}, true},
                      Row{"handshake_size_8_stays_forward", 4u << 20, 1 << 20, true, {"--shake-size", "8"}, true},
                      Row{"forward_ends_after_switch", 4u << 20, 1 << 20, true, {"--close-forward"}, true},
                      Row{"second_forward_closed", 4u << 20, 1 << 20, true, {"--second-forward"}, true},
                      Row{"p2p_killed_after_switch", 4u << 20, 1 << 20, true, {"--kill-p2p-after", "100000"}, false}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
