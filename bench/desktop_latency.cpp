// Change-to-frame latency of the desktop plugin over loopback: the
// controlling peer (tests/peers/controller_peer.py --control) logs on to a
// direct plugin stream for "desktop" and starts capture of a 1080p Xvfb
// served by an in-process screen agent; the screen turns from black to a
// noisy picture, and the time until the peer receives the first large frame
// is taken from the start of that drawing (the peer stamps frames with the
// same monotonic clock). Each change comes at a random point of the capture
// cycle. Median of 20 changes.
// The limit it is measured against, in the same run: one capture cycle
// (100 ms, the longest a change can wait for the next exchange) plus the
// agent's median GET_FRAME time for such a change, from a client of its own.
// Prints both, then "RATIO desktop_change_latency <limit/latency>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/reactor/reactor.h"
#include "remote/endpoint/controller_sessions.h"
#include "service/desktop/agent_fixture.h"
#include "service/desktop/desktop_msg_parser.h"
#include "service/desktop/screen_agent_client.h"
#include "support/controlled_peer.h"
#include "support/direct_plugin_acceptor.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorv::test::ControlledPeer;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kRounds = 20;
constexpr long kLargeFrame = 50000;  // a noisy 1080p picture encodes far above this
constexpr long kSmallFrame = 10000;  // an unchanged black screen far below

long long Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string Noise(uint32_t seed) {
  std::mt19937 random(seed);
  std::string picture(static_cast<size_t>(kWidth) * kHeight * 4, '\0');
  for (size_t i = 0; i < picture.size(); i += 4) {
    const uint32_t v = random();
    picture[i] = '\xff';
    picture[i + 1] = static_cast<char>(v);
    picture[i + 2] = static_cast<char>(v >> 8);
    picture[i + 3] = static_cast<char>(v >> 16);
  }
  return picture;
}

// The next frame line; empty when none comes in time.
std::string NextFrame(ControlledPeer& peer) { return peer.Expect("FRAME", {{"conn", "a"}}, 30000); }
long FrameSize(const std::string& line) { return std::stol("0" + ControlledPeer::Field(line, "n")); }

void Measure() {
  quorv::test::XServer x({"-screen", "0", "1920x1080x24"});
  if (!x.ok()) {
    throw CouldNotMeasure("no Xvfb");
  }
  const std::string black(static_cast<size_t>(kWidth) * kHeight * 4, '\0');
  std::vector<std::string> noise;
  for (int i = 0; i < 4; ++i) noise.push_back(Noise(i + 1));
  quorv::test::DrawOnRoot(x.display(), 0, 0, kWidth, kHeight, black);

  quorv::test::TempDir dir;
  const std::string path = dir.file("agent.sock");
  quorv::test::InProcessAgent agent(x.display(), path);
  if (!agent.bound()) {
    throw CouldNotMeasure("agent not bound");
  }
  CRefObj<quorv::test::TestPluginManager> manager(new quorv::test::TestPluginManager());
  manager->SetPlugin([path](quorv::test::TestPluginManager&, IPluginStreamRaw* stream) {
    CRefObj<quorv::CDesktopMsgParser> parser(new quorv::CDesktopMsgParser(stream, path));
    parser->MsgLoop();
  });
  auto sessions =
      std::make_shared<CControllerSessions>(CControllerSessions::Settings(), [] { return uint64_t{1000000}; });
  quorv::test::DirectPluginAcceptor acceptor;
  acceptor.manager = manager.get();
  acceptor.sessions = sessions;
  CReactor reactor;
  if (!reactor.Run(1) || !acceptor.StartListen("127.0.0.1", 0, &reactor)) {
    throw CouldNotMeasure("no listener");
  }

  std::vector<double> latencies, draws, sizes;
  {
    ControlledPeer peer("controller_peer.py", {"--control"});
    peer.Control("connect a " + std::string(acceptor.GetAddress()));
    peer.Control("logon a host=ZKOBS://box.desktop session=" + sessions->Issue("127.0.0.1"));
    if (ControlledPeer::Field(peer.Expect("RESULT", {{"conn", "a"}}), "code") != "1") {
      throw CouldNotMeasure("logon refused");
    }
    peer.Control("ack a auto 262144");
    peer.Control("desktop a enum");
    peer.Control("desktop a start");
    std::mt19937 random(29);
    std::uniform_int_distribution<int> phase(0, 99);
    for (int round = 0; round < kRounds; ++round) {
      quorv::test::DrawOnRoot(x.display(), 0, 0, kWidth, kHeight, black);
      // Settled: three small frames in a row once the black screen is drawn.
      for (int small = 0; small < 3;) {
        const std::string line = NextFrame(peer);
        if (line.empty()) {
          throw CouldNotMeasure("no frames");
        }
        small = FrameSize(line) < kSmallFrame ? small + 1 : 0;
      }
      // The change comes at a random point of the capture cycle, not just
      // after a frame arrived (which would always wait a whole cycle).
      std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
      const long long changed = Now();
      quorv::test::DrawOnRoot(x.display(), 0, 0, kWidth, kHeight, noise[round % noise.size()]);
      draws.push_back((Now() - changed) / 1e6);
      for (;;) {
        const std::string line = NextFrame(peer);
        if (line.empty()) {
          throw CouldNotMeasure("no large frame");
        }
        const long long t = std::stoll("0" + ControlledPeer::Field(line, "t"));
        if (FrameSize(line) > kLargeFrame && t >= changed) {
          latencies.push_back((t - changed) / 1e6);
          sizes.push_back(FrameSize(line));
          break;
        }
      }
    }
    peer.Control("desktop a stop");
    peer.Control("quit");
  }
  manager->Stop();
  acceptor.Stop();
  acceptor.CloseAll();
  reactor.Stop();

  // The agent's GET_FRAME time for the same change, on a client of its own.
  std::vector<double> exchanges;
  {
    quorv::CScreenAgentClient client(path);
    if (!client.ConnectAgent() || client.EnumScreen() < 1 || !client.SelectScreen(0)) {
      throw CouldNotMeasure("agent not reachable");
    }
    tagRECT rect{};
    for (int round = 0; round < kRounds; ++round) {
      quorv::test::DrawOnRoot(x.display(), 0, 0, kWidth, kHeight, black);
      client.Update(rect);
      quorv::test::DrawOnRoot(x.display(), 0, 0, kWidth, kHeight, noise[round % noise.size()]);
      const auto start = Clock::now();
      client.Update(rect);
      exchanges.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  const double latency = Median(latencies), exchange = Median(exchanges);
  const double limit = 100.0 + exchange;
  std::printf("drawing the change: median %.1f ms; large frame median %.0f bytes\n", Median(draws), Median(sizes));
  std::printf("change to first large frame: median %.1f ms of %zu\n", latency, latencies.size());
  std::printf("agent GET_FRAME of a change: median %.1f ms; limit 100 ms + that = %.1f ms\n", exchange, limit);
  PrintRatio("desktop_change_latency", limit / latency);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
