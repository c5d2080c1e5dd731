// Start-up and the memory held all day by the tray application, against
// qmlscene (widget application type) showing one Qt.labs.platform
// SystemTrayIcon, on the same Xvfb with trayer as the system tray and the same
// Qt Quick backend, in the same run:
//   tray_startup  time from exec to the icon embedded in trayer, peer / ours
//   tray_rss      VmRSS one second after the icon is embedded, peer / ours
// Medians of five runs each, the two programs taking turns. quorvia talks to
// the Python stand-in of the service (tray_ipc_peer.py), on line.
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "median.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorv::test::ChildProcess;

const int kRuns = FullOrShort(5, 1);
constexpr int kEmbedWaitMs = 60000;

// Whether some window sits inside trayer's panel: trayer reparents each
// icon into a socket window of its own, a child of the panel.
bool IconEmbedded(Display* dpy) {
  Window root = DefaultRootWindow(dpy), parent = 0, *tops = nullptr;
  unsigned n = 0;
  if (XQueryTree(dpy, root, &root, &parent, &tops, &n) == 0) return false;
  bool embedded = false;
  for (unsigned i = 0; i < n && !embedded; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy, tops[i], &name) == 0 || name == nullptr) continue;
    const bool panel = std::string(name) == "panel";
    XFree(name);
    if (!panel) continue;
    Window *sockets = nullptr, r = 0, p = 0;
    unsigned m = 0;
    if (XQueryTree(dpy, tops[i], &r, &p, &sockets, &m) == 0) continue;
    for (unsigned j = 0; j < m && !embedded; ++j) {
      Window* icons = nullptr;
      unsigned k = 0;
      if (XQueryTree(dpy, sockets[j], &r, &p, &icons, &k) != 0) {
        embedded = k > 0;
        if (icons != nullptr) XFree(icons);
      }
    }
    if (sockets != nullptr) XFree(sockets);
  }
  if (tops != nullptr) XFree(tops);
  return embedded;
}

// Windows come and go while the tree is walked: a query on one just
// destroyed fails, and the walk simply sees it gone.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

bool WaitEmbedded(Display* dpy, bool wanted) {
  const auto end = Clock::now() + std::chrono::milliseconds(kEmbedWaitMs);
  while (IconEmbedded(dpy) != wanted) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Sample {
  double seconds = -1;
  long rss_kib = -1;
};

// One start of `argv` (through env, which execs the program in place, so the
// pid is the program's): time to the embedded icon, then the resident set a
// second later; the program is stopped and its icon gone before returning.
Sample Measure(Display* dpy, const std::vector<std::string>& argv) {
  Sample sample;
  const auto start = Clock::now();
  ChildProcess program(argv);
  if (!WaitEmbedded(dpy, true)) return sample;
  sample.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  sample.rss_kib = ResidentKib(program.pid());
  program.stop();
  WaitEmbedded(dpy, false);
  return sample;
}

void Run() {
  quorv::test::XServer x({"-screen", "0", "1024x768x24"});
  if (!x.ok()) {
    throw CouldNotMeasure("Xvfb did not start");
  }
  ChildProcess trayer({"env", "DISPLAY=" + x.display(), "trayer", "--edge", "top", "--align", "right", "--widthtype",
                       "pixel", "--width", "100", "--height", "24"});
  Display* dpy = XOpenDisplay(x.display().c_str());
  if (dpy == nullptr) throw CouldNotMeasure("cannot open the display");
  XSetErrorHandler(IgnoreXError);

  quorv::test::TempDir tmp;
  for (const char* d : {"home", "run", "config", "ga"}) ::mkdir(tmp.file(d).c_str(), 0700);
  const std::string socket_path = tmp.file("service.sock");
  ChildProcess peer(quorv::test::python_peer(
      "tray_ipc_peer.py", {"serve", socket_path, "--set", "base.hostname=bench", "--set", "base.fastcode=k123456789",
                           "--set", "base.user=u", "--set", "base.password=p", "--set", "base.onlyservice=false"}));
  if (peer.read_line() != "READY") {
    throw CouldNotMeasure("the service stand-in did not start");
  }
  // Its request lines are read and dropped: a full pipe would stall its replies.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done) peer.read_line(200);
  });

  const std::string qml = tmp.file("tray.qml");
  quorv::test::write_file(qml,
                          "import QtQuick 2.1\nimport Qt.labs.platform 1.1\n\nItem {\n"
                          "    SystemTrayIcon {\n        id: icon\n"
                          "        icon.source: \"file://" QUORV_SOURCE_DIR
                          "/src/tray/qml/images/Remote_online.ico\"\n"
                          "        tooltip: \"bench\"\n    }\n"
                          "    Component.onCompleted: icon.show()\n}\n");
  const std::vector<std::string> common = {"env",
                                           "DISPLAY=" + x.display(),
                                           "HOME=" + tmp.file("home"),
                                           "XDG_RUNTIME_DIR=" + tmp.file("run"),
                                           "XDG_CONFIG_HOME=" + tmp.file("config"),
                                           "QT_QUICK_BACKEND=software",
                                           "LANG=C.UTF-8"};
  std::vector<std::string> ours = common;
  ours.insert(ours.end(), {"QUORV_ANALYTICS_DIR=" + tmp.file("ga"), "QUORV_SERVICE_SOCKET=" + socket_path,
                           QUORV_BINARY_DIR "/src/tray/quorvia"});
  std::vector<std::string> theirs = common;
  theirs.insert(theirs.end(), {"qmlscene", "--apptype", "widget", qml});

  std::vector<double> our_s, their_s, our_kib, their_kib;
  for (int run = 0; run < kRuns; ++run) {
    const Sample a = Measure(dpy, ours);
    const Sample b = Measure(dpy, theirs);
    if (a.seconds < 0 || b.seconds < 0 || a.rss_kib <= 0 || b.rss_kib <= 0) {
      char why[120];
      std::snprintf(why, sizeof why, "run %d: an icon was not embedded (quorvia %.3f s, qmlscene %.3f s)", run,
                    a.seconds, b.seconds);
      done = true;
      drain.join();
      throw CouldNotMeasure(why);
    }
    std::printf("run %d: quorvia %.3f s %ld KiB, qmlscene %.3f s %ld KiB\n", run, a.seconds, a.rss_kib, b.seconds,
                b.rss_kib);
    our_s.push_back(a.seconds);
    their_s.push_back(b.seconds);
    our_kib.push_back(static_cast<double>(a.rss_kib));
    their_kib.push_back(static_cast<double>(b.rss_kib));
  }
  XCloseDisplay(dpy);
  done = true;
  drain.join();
  const double os = Median(our_s), ts = Median(their_s), ok = Median(our_kib), tk = Median(their_kib);
  std::printf("icon embedded after: quorvia %.3f s, qmlscene %.3f s (medians)\n", os, ts);
  std::printf("resident a second later: quorvia %.0f KiB, qmlscene %.0f KiB (medians)\n", ok, tk);
  PrintRatio("tray_startup", ts / os);
  PrintRatio("tray_rss", tk / ok);
}

}  // namespace

int main() { return RunBenchmark(Run); }
