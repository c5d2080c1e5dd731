// GET_FRAME round trips per second over the screen agent's socket on a 1080p
// Xvfb whose picture keeps moving, against ffmpeg grabbing the same display
// (x11grab) and encoding with libx264 on one thread with the agent's x264
// settings, in the same run. ffmpeg's rate is taken from two runs of
// different lengths, so its start-up does not count against it.
// Prints both rates, then "RATIO agent_1080p_fps <ours/ffmpeg>".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_x264_options.h"
#include "bench_result.h"
#include "service/desktop/agent_fixture.h"
#include "service/desktop/dc_buffer.h"
#include "service/desktop/screen_agent_client.h"
#include "service/wire_constants.h"
#include "support/child_process.h"
#include "support/synthetic_screen.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kShortRun = 10;
// ffmpeg's rate is the difference of a long and a short run: in the short
// run of the benchmark still long enough to stand out from its start.
const int kLongRun = FullOrShort(130, 50);

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double FfmpegSeconds(const std::string& display, int frames) {
  const auto start = Clock::now();
  auto argv = FfmpegAgentEncoder(display, "1000", "1920x1080");
  argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-f", "null", "-"});
  quorv::test::run_program(argv, 120000);
  return Seconds(start);
}

void Measure() {
  if (!quorv::test::have_program("ffmpeg")) throw CouldNotMeasure("ffmpeg is not installed");
  quorv::test::XServer x({"-screen", "0", "1920x1080x24"});
  if (!x.ok()) throw CouldNotMeasure("Xvfb did not start");
  // A picture that keeps moving, drawn by a thread of the benchmark's own.
  std::atomic<bool> stop{false};
  std::vector<std::string> pictures;
  for (int i = 0; i < 8; ++i) pictures.push_back(quorv::test::SyntheticScreen(kWidth, kHeight, i * 7));
  std::thread painter([&] {
    for (int i = 0; !stop; ++i) quorv::test::DrawOnRoot(x.display(), 0, 0, kWidth, kHeight, pictures[i % 8]);
  });

  quorv::test::TempDir dir;
  const std::string path = dir.file("agent.sock");
  double ours_fps = 0;
  {
    quorv::test::InProcessAgent agent(x.display(), path);
    quorv::CScreenAgentClient client(path);
    const bool bound = agent.bound(), connected = bound && client.ConnectAgent();
    const int heads = connected ? client.EnumScreen() : 0;
    if (heads < 1 || !client.SelectScreen(0)) {
      stop = true;
      painter.join();
      throw CouldNotMeasure("agent not reachable (bound " + std::to_string(bound) + ", connected " +
                            std::to_string(connected) + ", heads " + std::to_string(heads) + ")");
    }
    tagRECT rect{};
    for (int i = 0; i < kShortRun; ++i) client.Update(rect);  // encoder opened, caches warm
    const auto start = Clock::now();
    int frames = 0;
    for (; frames < kLongRun - kShortRun; ++frames) {
      if (!client.Update(rect) || client.Frame().size() <= quorv::kFrameHeadSize) break;
    }
    ours_fps = frames / Seconds(start);
  }
  const double ffmpeg_fps =
      (kLongRun - kShortRun) / (FfmpegSeconds(x.display(), kLongRun) - FfmpegSeconds(x.display(), kShortRun));
  stop = true;
  painter.join();
  std::printf("agent GET_FRAME round trips: %.1f frames/s\n", ours_fps);
  std::printf("ffmpeg x11grab + libx264:    %.1f frames/s\n", ffmpeg_fps);
  PrintRatio("agent_1080p_fps", ours_fps / ffmpeg_fps);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
