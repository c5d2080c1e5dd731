// GET_FRAME round trips per second over the screen agent's socket on a 1080p
// Xvfb whose picture keeps moving, in two places, against ffmpeg grabbing the
// same picture (x11grab) and encoding with libx264 on one thread with the
// agent's x264 settings, in the same run:
// - the agent's server in this process, on root's display;
// - the real quorvad -a as root, in namespaces of its own, serving the display
//   of another account's (uid 1) Xvfb, whose XAUTHORITY file is that
//   account's: the X work, and so each frame, runs in a process of the
//   account's that the agent starts, and the frames go from there to the
//   connection.
// ffmpeg's rate is taken from two runs of different lengths, so its start-up
// does not count against it.
// Prints the rates, then "RATIO agent_account_1080p_fps <account/ffmpeg>" and
// "RATIO agent_1080p_fps <ours/ffmpeg>". The account's case needs root.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_x264_options.h"
#include "bench_result.h"
#include "namespace_figures.h"
#include "service/desktop/agent_fixture.h"
#include "service/desktop/dc_buffer.h"
#include "service/desktop/screen_agent_client.h"
#include "service/desktop/session_display.h"
#include "service/wire_constants.h"
#include "support/child_process.h"
#include "support/other_user.h"
#include "support/process_cpu.h"
#include "support/quorvad_host.h"
#include "support/synthetic_screen.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr const char* kScreenSize = "1920x1080x24";
constexpr int kShortRun = 10;
// ffmpeg's rate is the difference of a long and a short run: in the short
// run of the benchmark still long enough to stand out from its start.
const int kLongRun = FullOrShort(130, 50);
// The account whose X server the real agent serves (one every system has).
constexpr uid_t kAccount = 1;
constexpr int kAgentReadyMs = 30000;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double FfmpegSeconds(const std::string& display, int frames) {
  const auto start = Clock::now();
  auto argv = FfmpegAgentEncoder(display, "1000", "1920x1080");
  argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-f", "null", "-"});
  quorv::test::run_program(argv, 120000);
  return Seconds(start);
}

// A picture that keeps moving on `display`, drawn by a thread of the
// benchmark's own until this ends.
class Painter {
 public:
  explicit Painter(const std::string& display) {
    for (int i = 0; i < 8; ++i) pictures_.push_back(quorv::test::SyntheticScreen(kWidth, kHeight, i * 7));
    thread_ = std::thread([this, display] {
      for (int i = 0; !stop_; ++i) quorv::test::DrawOnRoot(display, 0, 0, kWidth, kHeight, pictures_[i % 8]);
    });
  }
  ~Painter() {
    stop_ = true;
    thread_.join();
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

 private:
  std::vector<std::string> pictures_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Connects `client`, selects the first head and takes a few frames that open
// the encoder and warm the caches; false, with what failed in `why`, when the
// agent does not serve a head.
bool Prepare(quorv::CScreenAgentClient& client, std::string& why) {
  const bool connected = client.ConnectAgent();
  const int heads = connected ? client.EnumScreen() : 0;
  if (heads < 1 || !client.SelectScreen(0)) {
    why = "agent not reachable (connected " + std::to_string(connected) + ", heads " + std::to_string(heads) + ")";
    return false;
  }
  tagRECT rect{};
  for (int i = 0; i < kShortRun; ++i) client.Update(rect);
  return true;
}

// GET_FRAME round trips a second over `client`, prepared; `frames` is set to
// the frames answered.
double FramesPerSecond(quorv::CScreenAgentClient& client, int& frames) {
  tagRECT rect{};
  const auto start = Clock::now();
  for (frames = 0; frames < kLongRun - kShortRun; ++frames) {
    if (!client.Update(rect) || client.Frame().size() <= quorv::kFrameHeadSize) break;
  }
  return frames / Seconds(start);
}

// What the account's case hands back from its namespace; per frame, over the
// frames timed.
struct AccountFigures {
  double fps = -1;
  double agent_cpu_ms = -1;   // CPU time of root's agent
  double x_work_cpu_ms = -1;  // CPU time of the account's process
  double log_lines = -1;      // lines of the account's process in root's log
  char why[200] = "";
};

long LinesOfTheAccountsProcess() {
  const std::string log = quorv::test::read_file(quorv::test::kServiceLogPath);
  const std::string mark = "[X work " + std::to_string(kAccount) + "] ";
  long lines = 0;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++lines;
  return lines;
}

// Inside the namespaces (run_in_net_namespace): the folders quorvad writes,
// the account's authority file in a folder of its own, its Xvfb, and the
// real agent as root started with XAUTHORITY naming that file, as from the
// account's session.
void MeasureAccount(AccountFigures& figures) {
  namespace test = quorv::test;
  auto fail = [&](const std::string& why) { std::snprintf(figures.why, sizeof figures.why, "%s", why.c_str()); };
  const std::string folder =
      test::MountServiceFolders() && test::MakeSocketFolder() ? test::AccountFolder(kAccount) : "";
  const std::string file = folder + "/xauth";
  if (folder.empty() || !test::WriteAuthority(file, kAccount)) return fail("the account's session could not be made");
  ::setenv("XAUTHORITY", file.c_str(), 1);  // the painter's (root's) cookie
  test::XServer x({"-screen", "0", kScreenSize, "-auth", file}, "Xvfb", "", test::kSessionDisplay,
                  test::OtherUser::Command({}, kAccount));
  if (!x.ok()) return fail("the account's Xvfb did not start");
  Painter painter(x.display());
  test::ChildProcess agent(test::ScreenAgentCommand(QUORV_BINARY_DIR, x.display(), {"XAUTHORITY=" + file}));
  // Until its process of the account's is ready the agent answers as for a
  // display that is away.
  const std::string ready = "the X work runs as uid " + std::to_string(kAccount) + " in process ";
  std::string log;
  if (!test::wait_until(
          [&] {
            log = test::read_file(test::kServiceLogPath);
            return log.find(ready) != std::string::npos;
          },
          kAgentReadyMs, 20)) {
    return fail("the agent's X work never ran in a process of the account's");
  }
  const pid_t x_work = static_cast<pid_t>(std::atoi(log.c_str() + log.find(ready) + ready.size()));
  quorv::CScreenAgentClient client(quorv::kIpcScreenAgentPath);
  std::string why;
  if (!Prepare(client, why)) return fail(why);
  // The agent writes the process's lines as it reads them from its pipe.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long lines = LinesOfTheAccountsProcess();
  const double agent_cpu = ProcessCpuSeconds(agent.pid()), x_work_cpu = ProcessCpuSeconds(x_work);
  int frames = 0;
  figures.fps = FramesPerSecond(client, frames);
  if (frames == 0) return fail("no frame came");
  figures.agent_cpu_ms = (ProcessCpuSeconds(agent.pid()) - agent_cpu) * 1000 / frames;
  figures.x_work_cpu_ms = (ProcessCpuSeconds(x_work) - x_work_cpu) * 1000 / frames;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  figures.log_lines = static_cast<double>(LinesOfTheAccountsProcess() - lines) / frames;
}

void Measure() {
  if (!quorv::test::have_program("ffmpeg")) throw CouldNotMeasure("ffmpeg is not installed");
  if (!quorv::test::other_user_unavailable().empty()) throw CouldNotMeasure(quorv::test::other_user_unavailable());
  quorv::test::XServer x({"-screen", "0", kScreenSize});
  if (!x.ok()) throw CouldNotMeasure("Xvfb did not start");
  double ours_fps = 0, ffmpeg_fps = 0;
  {
    Painter painter(x.display());
    quorv::test::TempDir dir;
    const std::string path = dir.file("agent.sock");
    {
      quorv::test::InProcessAgent agent(x.display(), path);
      if (!agent.bound()) throw CouldNotMeasure("the agent's socket could not be bound");
      quorv::CScreenAgentClient client(path);
      std::string why;
      int frames = 0;
      if (!Prepare(client, why)) throw CouldNotMeasure(why);
      ours_fps = FramesPerSecond(client, frames);
    }
    const double long_run = FfmpegSeconds(x.display(), kLongRun);
    const double short_run = FfmpegSeconds(x.display(), kShortRun);
    // A busy machine can make the short run's start the slower one, which
    // leaves no difference to divide by: the long run's whole time then,
    // start-up included (ffmpeg's rate only lower, the ratio only kinder).
    ffmpeg_fps = long_run > short_run ? (kLongRun - kShortRun) / (long_run - short_run) : kLongRun / long_run;
    if (long_run <= short_run)
      std::printf("ffmpeg's short run took longer than its long one: its rate counts its start\n");
  }
  const AccountFigures account = MeasureInNamespace<AccountFigures>(MeasureAccount);
  if (account.why[0] != '\0') throw CouldNotMeasure(std::string("the account's server: ") + account.why);
  std::printf("agent GET_FRAME round trips, in process:       %.1f frames/s\n", ours_fps);
  std::printf("agent GET_FRAME round trips, account's server: %.1f frames/s\n", account.fps);
  std::printf("  per frame: %.2f ms CPU of root's agent, %.2f ms of the account's process; %.2f lines in root's log\n",
              account.agent_cpu_ms, account.x_work_cpu_ms, account.log_lines);
  std::printf("ffmpeg x11grab + libx264:                      %.1f frames/s\n", ffmpeg_fps);
  PrintRatio("agent_account_1080p_fps", account.fps / ffmpeg_fps);
  PrintRatio("agent_1080p_fps", ours_fps / ffmpeg_fps);
}

}  // namespace

int main() { return RunBenchmark(Measure); }
