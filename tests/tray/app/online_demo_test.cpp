// README's "On line against the stand-ins" block as a user runs it (the
// stand-in web API and logon server, a CA of its own, quorvad of this
// build), then quorvia beside it on an X server of the test's own (Xvfb)
// with trayer as the tray host: the tray shows the host on line, with the
// name the logon server gave it and its access code, and the setup page
// shows the same code. The tray is read back from a screenshot by OCR
// (tesseract); the pictures go to the artefacts folder. Everything runs in
// network, mount and PID namespaces of its own (quorvad's fixed paths and
// ports).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session/config/builtin_hosts.h"
#include "support/artefacts.h"
#include "support/child_process.h"
#include "support/net_namespace.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::run_program;

// The name the stand-in logon server gives the host, and the access code
// (the stand-in web API's "k512345678") as the tray and the page show it.
constexpr const char* kHostName = "demo-host";
constexpr const char* kTrayCode = "512 345 678";
constexpr const char* kPageCode = "<h3>512345678</h3>";

// The README's block, its last line starting this build's quorvad in place
// of ./run.sh (which would build the Release program first); empty when the
// README has no such block.
std::string ReadmeBlock() {
  const std::string readme = quorv::test::read_file(QUORV_SOURCE_DIR "/README.md");
  const size_t section = readme.find("### On line against the stand-ins");
  const size_t start = readme.find("```sh\n", section);
  if (section == std::string::npos || start == std::string::npos) return "";
  const size_t end = readme.find("\n```", start);
  std::string block = readme.substr(start + 6, end - start - 6);
  const size_t run = block.rfind("./run.sh ");
  if (run == std::string::npos) return "";
  return block.replace(run, 8, QUORV_BINARY_DIR "/src/service/quorvad");
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Text tesseract reads in a picture, scaled up four times first (the tray's
// text is 12 to 14 pixels high). One thread each: OpenMP's spinning threads
// make a loaded machine's run take seconds instead of a fraction of one.
std::string Ocr(const std::string& png) {
  const std::string large = png + ".ocr.png";
  run_program({"env", "MAGICK_THREAD_LIMIT=1", "convert", png, "-resize", "400%", "-colorspace", "Gray", large});
  return run_program({"env", "OMP_THREAD_LIMIT=1", "tesseract", large, "stdout"});
}

// Red, green and blue of one pixel of a picture.
std::vector<int> Pixel(const std::string& png, int x, int y) {
  std::istringstream in(run_program(
      {"convert", png, "-format",
       "%[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.r)] %[fx:int(255*p{" + std::to_string(x) +
           "," + std::to_string(y) + "}.g)] %[fx:int(255*p{" + std::to_string(x) + "," + std::to_string(y) + "}.b)]",
       "info:"}));
  std::vector<int> rgb(3, -1);
  in >> rgb[0] >> rgb[1] >> rgb[2];
  return rgb;
}

TEST(OnlineDemo, TheTrayAndTheSetupPageShowTheHostOnLine) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  for (const char* program : {"openssl", "unshare", "trayer", "xdotool", "import", "tesseract", "curl"}) {
    if (!quorv::test::have_program(program)) GTEST_SKIP() << program << " not installed";
  }
  const std::string block = ReadmeBlock();
  ASSERT_FALSE(block.empty()) << "README has no on-line block ending in ./run.sh";

  const int status = quorv::test::run_in_net_namespace([&] {
    ASSERT_TRUE(quorv::test::MountServiceFolders());
    // The block and all it starts end with its PID namespace.
    ChildProcess readme({"unshare", "--pid", "--fork", "--kill-child", "bash", "-c",
                         "exec >/tmp/readme-block.out 2>&1; cd " QUORV_SOURCE_DIR " && " + block});
    ASSERT_TRUE(quorv::test::WaitTrayStatus(1))
        << quorv::test::read_file("/tmp/readme-block.out") << quorv::test::read_file(quorv::test::kServiceLogPath);

    // The setup page: the code without its "k", the name, on line.
    const std::string page = run_program({"curl", "-s", "http://127.0.0.1:30080/"});
    EXPECT_TRUE(Contains(page, kPageCode)) << page;
    EXPECT_TRUE(Contains(page, kHostName)) << page;
    EXPECT_TRUE(Contains(page, "ONLINE")) << page;

    // A desktop of its own: Xvfb, trayer, quorvia as a user starts it.
    quorv::test::XServer x({"-screen", "0", "800x600x24"});
    ASSERT_TRUE(x.ok());
    quorv::test::TempDir home;
    for (const char* d : {"run", "config", "ga"}) ::mkdir(home.file(d).c_str(), 0700);
    ChildProcess trayer({"env", "DISPLAY=" + x.display(), "trayer", "--edge", "top", "--align", "right", "--widthtype",
                         "pixel", "--width", "100", "--height", "24"});
    ChildProcess tray({"env", "DISPLAY=" + x.display(), "HOME=" + home.path(), "XDG_RUNTIME_DIR=" + home.file("run"),
                       "XDG_CONFIG_HOME=" + home.file("config"), "QUORV_ANALYTICS_DIR=" + home.file("ga"),
                       "QT_QUICK_BACKEND=software", "LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0",
                       QUORV_BINARY_DIR "/src/tray/quorvia"});

    // No access password is set: on line, the tray first asks for one, in a
    // dialog in front of the main window (both at the corner: there is no
    // window manager). Answered as a user answers it, it closes.
    auto xdotool = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"env", "DISPLAY=" + x.display(), "xdotool"});
      return run_program(args);
    };
    auto tip_shown = [&] { return xdotool({"search", "--onlyvisible", "--name", "^设置访问密码$"}); };
    std::string tip;
    ASSERT_TRUE(quorv::test::wait_until(
        [&] {
          tip = tip_shown();
          return !tip.empty() && tip[0] != '<';
        },
        3 * quorv::test::kPeerWaitMs, 500));
    tip = tip.substr(0, tip.find('\n'));
    for (const char* field : {"55", "86"}) {
      xdotool({"mousemove", "--window", tip, "120", field, "click", "1"});
      xdotool({"windowfocus", "--sync", tip});
      xdotool({"type", "--delay", "20", "demo-pw"});
    }
    xdotool({"key", "Return"});
    EXPECT_TRUE(
        quorv::test::wait_until([&] { return tip_shown().rfind("<", 0) == 0; }, 3 * quorv::test::kPeerWaitMs, 500));

    // The main window (310 by 120), once it shows the name and the
    // code: the tray announces the state once the name is known and
    // then reads both every second.
    const std::string shot = quorv::test::ArtefactPath("online-demo-main.png");
    std::string read;
    const bool shown = quorv::test::wait_until(
        [&] {
          const std::string ids = run_program(
              {"env", "DISPLAY=" + x.display(), "xdotool", "search", "--onlyvisible", "--name", "^Mirrant"});
          if (ids.rfind("<", 0) == 0) return false;  // "<exit 1>": none yet
          std::istringstream in(ids);
          for (std::string id; in >> id;) {
            const std::string geometry =
                run_program({"env", "DISPLAY=" + x.display(), "xdotool", "getwindowgeometry", "--shell", id});
            if (!Contains(geometry, "WIDTH=310\n") || !Contains(geometry, "HEIGHT=120\n")) continue;
            run_program({"env", "DISPLAY=" + x.display(), "import", "-window", id, shot});
            read = Ocr(shot);
            return Contains(read, kHostName) && Contains(read, kTrayCode);
          }
          return false;
        },
        3 * quorv::test::kPeerWaitMs, 500);
    quorv::test::Screenshot(x.display(), quorv::test::ArtefactPath("online-demo-screen.png"));
    EXPECT_TRUE(shown) << "read from the tray: " << read;
    // The status dot (16 by 16 at 18, 20) is the green one.
    const std::vector<int> dot = Pixel(shot, 26, 28);
    EXPECT_GT(dot[1], dot[0] + 60) << dot[0] << " " << dot[1] << " " << dot[2];
    EXPECT_GT(dot[1], dot[2] + 60) << dot[0] << " " << dot[1] << " " << dot[2];

    // Nothing of it reaches for the maker's hosts: the service's log and the
    // block's output name none of them.
    const std::string log = quorv::test::read_file(quorv::test::kServiceLogPath);
    const std::string out = quorv::test::read_file("/tmp/readme-block.out");
    for (std::string host : {kDefaultWebApiHost, kDefaultLogonServer, kDefaultWebSiteHost, kDefaultRendezvousServer,
                             kDefaultPubSubServer}) {
      host = host.substr(0, host.find(':'));
      EXPECT_FALSE(Contains(log, host)) << host << "\n" << log;
      EXPECT_FALSE(Contains(out, host)) << host << "\n" << out;
    }
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
