// Change-to-frame latency of the desktop plugin over loopback, against
// ffmpeg grabbing the same screen the same way, in the same run.
// Ours: the controlling peer (tests/peers/controller_peer.py --control) logs
// on to a direct plugin stream for "desktop" and starts capture of a 1080p
// Xvfb served by an in-process screen agent (a capture every 100 ms); the
// peer stamps each frame it receives with the same monotonic clock.
// ffmpeg: x11grab of the same display at 10 frames a second, libx264 on one
// thread with the agent's x264 settings, one framecrc line per encoded
// frame, stamped by a thread of the benchmark as it arrives.
// Each side: the screen turns from black to a noisy picture at a random point
// of the capture cycle, and the time from the start of that drawing to the
// first large encoded frame is taken. Median of 20 changes each.
// Prints both, then "RATIO desktop_change_latency <ffmpeg / ours>".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_x264_options.h"
#include "bench_result.h"
#include "core/reactor/reactor.h"
#include "median.h"
#include "remote/endpoint/controller_sessions.h"
#include "service/desktop/agent_fixture.h"
#include "service/desktop/desktop_msg_parser.h"
#include "support/child_process.h"
#include "support/controlled_peer.h"
#include "support/direct_plugin_acceptor.h"
#include "support/temp_dir.h"
#include "support/test_plugin_manager.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorv::test::ControlledPeer;

constexpr int kWidth = 1920, kHeight = 1080;
const int kRounds = FullOrShort(20, 3);
constexpr long kLargeFrame = 50000;  // a noisy 1080p picture encodes far above this
constexpr long kSmallFrame = 10000;  // an unchanged black screen far below

long long Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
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

// An encoded frame as the measuring side received it; size -1 when none came in time.
struct Frame {
  long size = -1;
  long long t = 0;  // Now() at its arrival
};

// Milliseconds from the start of drawing each change to the first large
// frame after it, one per round; `next` answers the next frame.
std::vector<double> ChangeLatencies(const std::string& display, const std::vector<std::string>& noise,
                                    const std::function<Frame()>& next, std::vector<double>* sizes) {
  const std::string black(static_cast<size_t>(kWidth) * kHeight * 4, '\0');
  std::mt19937 random(29);
  std::uniform_int_distribution<int> phase(0, 99);
  std::vector<double> latencies;
  for (int round = 0; round < kRounds; ++round) {
    quorv::test::DrawOnRoot(display, 0, 0, kWidth, kHeight, black);
    // Settled: three small frames in a row once the black screen is drawn.
    for (int small = 0; small < 3;) {
      const Frame frame = next();
      if (frame.size < 0) throw CouldNotMeasure("no frames");
      small = frame.size < kSmallFrame ? small + 1 : 0;
    }
    // The change comes at a random point of the capture cycle, not just
    // after a frame arrived (which would always wait a whole cycle).
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
    const long long changed = Now();
    quorv::test::DrawOnRoot(display, 0, 0, kWidth, kHeight, noise[round % noise.size()]);
    for (;;) {
      const Frame frame = next();
      if (frame.size < 0) throw CouldNotMeasure("no large frame");
      if (frame.size > kLargeFrame && frame.t >= changed) {
        latencies.push_back((frame.t - changed) / 1e6);
        sizes->push_back(static_cast<double>(frame.size));
        break;
      }
    }
  }
  return latencies;
}

// ffmpeg x11grab + libx264 of `display`; a thread of the benchmark reads its
// framecrc lines ("stream, dts, pts, duration, size, crc, ...") and stamps
// each frame as it arrives.
class FfmpegFrames {
 public:
  explicit FfmpegFrames(const std::string& display)
      : m_process([&display] {
          auto argv = FfmpegAgentEncoder(display, "10", std::to_string(kWidth) + "x" + std::to_string(kHeight));
          argv.insert(argv.end(), {"-flush_packets", "1", "-f", "framecrc", "-"});
          return argv;
        }()),
        m_reader([this] { Read(); }) {}
  ~FfmpegFrames() {
    m_stop = true;
    m_reader.join();  // before the process object goes: it is not for two threads
  }
  FfmpegFrames(const FfmpegFrames&) = delete;
  FfmpegFrames& operator=(const FfmpegFrames&) = delete;

  Frame Next() {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_ready.wait_for(hold, std::chrono::seconds(30), [&] { return !m_frames.empty(); })) return Frame{};
    const Frame frame = m_frames.front();
    m_frames.pop_front();
    return frame;
  }

 private:
  void Read() {
    while (!m_stop) {
      const std::string line = m_process.read_line(200);
      const long long t = Now();
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 5 && std::getline(fields, field, ','); ++i) {
      }
      const Frame frame{std::strtol(field.c_str(), nullptr, 10), t};
      std::lock_guard<std::mutex> hold(m_lock);
      m_frames.push_back(frame);
      m_ready.notify_all();
    }
  }

  quorv::test::ChildProcess m_process;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;  // guards m_frames
  std::condition_variable m_ready;
  std::deque<Frame> m_frames;
  std::thread m_reader;
};

void Measure() {
  if (!quorv::test::have_program("ffmpeg")) throw CouldNotMeasure("ffmpeg is not installed");
  quorv::test::XServer x({"-screen", "0", "1920x1080x24"});
  if (!x.ok()) throw CouldNotMeasure("no Xvfb");
  std::vector<std::string> noise;
  for (int i = 0; i < 4; ++i) noise.push_back(Noise(i + 1));

  quorv::test::TempDir dir;
  const std::string path = dir.file("agent.sock");
  quorv::test::InProcessAgent agent(x.display(), path);
  if (!agent.bound()) throw CouldNotMeasure("agent not bound");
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
  if (!reactor.Run(1) || !acceptor.StartListen("127.0.0.1", 0, &reactor)) throw CouldNotMeasure("no listener");

  std::vector<double> ours, ours_sizes;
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
    ours = ChangeLatencies(
        x.display(), noise,
        [&peer] {
          const std::string line = peer.Expect("FRAME", {{"conn", "a"}}, 30000);
          if (line.empty()) return Frame{};
          return Frame{std::stol("0" + ControlledPeer::Field(line, "n")),
                       std::stoll("0" + ControlledPeer::Field(line, "t"))};
        },
        &ours_sizes);
    peer.Control("desktop a stop");
    peer.Control("quit");
  }
  manager->Stop();
  acceptor.Stop();
  acceptor.CloseAll();
  reactor.Stop();

  std::vector<double> theirs, their_sizes;
  {
    FfmpegFrames ffmpeg(x.display());
    theirs = ChangeLatencies(
        x.display(), noise, [&ffmpeg] { return ffmpeg.Next(); }, &their_sizes);
  }
  const double latency = Median(ours), ffmpeg_latency = Median(theirs);
  std::printf("change to first large frame, ours:   median %.1f ms of %zu (frame median %.0f bytes)\n", latency,
              ours.size(), Median(ours_sizes));
  std::printf("change to first large frame, ffmpeg: median %.1f ms of %zu (frame median %.0f bytes)\n", ffmpeg_latency,
              theirs.size(), Median(their_sizes));
  PrintRatio("desktop_change_latency", ffmpeg_latency / latency);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
