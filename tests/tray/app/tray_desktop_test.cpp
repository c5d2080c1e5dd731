// The real quorvia on an X server of the test's own (Xvfb) with trayer as
// the system tray and the Python stand-in of the service: start-up and
// single instance, the tray menu, logging in and out, the main window,
// settings, lock and unlock, the VPN panel. Windows are found by title (and
// size, where titles repeat) and driven with xdotool (there is no window
// manager); screenshots of each screen go to the artefacts folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ipc/service_ipc_client.h"
#include "support/artefacts.h"
#include "support/child_process.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb.h"
#include "tray/bridge/lock_password.h"

using quorv::test::ChildProcess;
using quorv::test::TempDir;

namespace {

constexpr const char* kInstanceKey = "B932E9DE-3119-407D-8C67-DC7E5A19E042";
// Three times the peer wait: an instrumented build of the program can take
// more than half a minute to show its first window on a loaded machine.
constexpr int kWindowWaitMs = 3 * quorv::test::kPeerWaitMs;
const std::string kProgram = std::string(QUORV_BINARY_DIR) + "/src/tray/quorvia";
// The main window's height with the settings panel or a filled VPN panel open.
constexpr int kPanelHeight = 550;

class TrayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    for (const char* d : {"home", "run", "run2", "config", "ga"}) ::mkdir(tmp.file(d).c_str(), 0700);
    trayer = std::make_unique<ChildProcess>(std::vector<std::string>{"env", "DISPLAY=" + x.display(), "trayer",
                                                                     "--edge", "top", "--align", "right", "--widthtype",
                                                                     "pixel", "--width", "100", "--height", "24"});
  }

  void StartPeer(std::vector<std::string> options) {
    std::vector<std::string> args = {"serve", socket_path, "--follow-login"};
    args.insert(args.end(), options.begin(), options.end());
    peer = std::make_unique<ChildProcess>(quorv::test::python_peer("tray_ipc_peer.py", args));
    ASSERT_EQ(peer->read_line(), "READY");
  }

  std::vector<std::string> AppCommand(const std::string& runtime = "run", const std::string& language = "zh_CN") {
    std::vector<std::string> argv = {"env", "DISPLAY=" + x.display(), "HOME=" + tmp.file("home"),
                                     "XDG_RUNTIME_DIR=" + tmp.file(runtime), "XDG_CONFIG_HOME=" + tmp.file("config"),
                                     "QUORV_ANALYTICS_DIR=" + tmp.file("ga"), "QUORV_SERVICE_SOCKET=" + socket_path,
                                     "QT_QUICK_BACKEND=software", "LANGUAGE=" + language,
                                     // The language list only: a LANG whose locale is not installed
                                     // makes Qt write the window titles in another encoding.
                                     "LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0"};
    argv.insert(argv.end(), app_env.begin(), app_env.end());
    if (as_other_user && !other_user_tsan_options.empty()) argv.push_back("TSAN_OPTIONS=" + other_user_tsan_options);
    argv.push_back(as_other_user ? tmp.file("quorvia") : kProgram);
    return as_other_user ? quorv::test::OtherUser::Command(argv) : argv;
  }

  // The program runs as the other user (uid 65534, outside any admin
  // group): its folders become that user's, and it runs from a copy beside
  // them (the build may lie in a folder that user cannot enter).
  void AsOtherUser() {
    ASSERT_EQ(quorv::test::other_user_unavailable(), "");
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(quorv::test::run_program({"cp", kProgram, tmp.file("quorvia")}), "");
    ASSERT_EQ(::chmod(tmp.file("quorvia").c_str(), 0755), 0);
    ::mkdir(tmp.file("sanitizer").c_str(), 0755);
    for (const char* d : {"home", "run", "run2", "config", "ga", "sanitizer"}) {
      ASSERT_EQ(::chown(tmp.file(d).c_str(), quorv::test::kOtherUid, quorv::test::kOtherUid), 0) << d;
    }
    // Under ThreadSanitizer the run's suppressions and reports folder may lie
    // where that user cannot go either: it reads a copy of the suppressions
    // and writes its reports here, which TearDown moves to the run's folder.
    if (const char* options = std::getenv("TSAN_OPTIONS")) {
      std::istringstream in(options);
      for (std::string option; std::getline(in, option, ':');) {
        const size_t eq = option.find('=');
        const std::string name = option.substr(0, eq), value = eq == std::string::npos ? "" : option.substr(eq + 1);
        if (name == "suppressions") {
          ASSERT_EQ(quorv::test::run_program({"cp", value, tmp.file("tsan.supp")}), "");
          ASSERT_EQ(::chmod(tmp.file("tsan.supp").c_str(), 0644), 0);
          option = "suppressions=" + tmp.file("tsan.supp");
        } else if (name == "log_path") {
          tsan_reports = value.substr(0, value.rfind('/'));
          option = "log_path=" + tmp.file("sanitizer") + "/report";
        }
        other_user_tsan_options += (other_user_tsan_options.empty() ? "" : ":") + option;
      }
    }
    as_other_user = true;
  }

  void TearDown() override {
    if (tsan_reports.empty()) return;
    app.reset();
    std::error_code error;
    for (const auto& report : std::filesystem::directory_iterator(tmp.file("sanitizer"), error)) {
      std::filesystem::copy_file(report.path(), tsan_reports + "/other-user-" + report.path().filename().string(),
                                 error);
    }
  }

  void StartApp(const std::string& runtime = "run", const std::string& language = "zh_CN") {
    app = std::make_unique<ChildProcess>(AppCommand(runtime, language));
  }

  // The stand-in of a bound host without an access password and the
  // program: answers the access-password window it shows once the screens
  // are on line; empty when it does not show.
  std::string StartWithoutAccessPassword() {
    StartPeer({"--set", "base.hostname=myhost", "--set", "base.fastcode=k123456789", "--set", "base.user=user1",
               "--set", "base.lastuser=user1"});
    StartApp();
    const std::string tip = WaitWindow("设置访问密码");
    if (!tip.empty()) WaitScreensOnline();
    return tip;
  }

  std::string Run(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"env", "DISPLAY=" + x.display()});
    return quorv::test::run_program(argv, 15000);
  }

  // Visible windows whose title is exactly `title`.
  std::vector<std::string> Windows(const std::string& title) {
    const std::string text = Run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
    std::vector<std::string> out;
    if (text.rfind("<", 0) == 0) return out;  // "<exit 1>": none
    std::istringstream ids(text);
    for (std::string id; ids >> id;) out.push_back(id);
    return out;
  }
  // Width and height of a window.
  std::pair<int, int> Size(const std::string& window) {
    std::istringstream in(Run({"xdotool", "getwindowgeometry", "--shell", window}));
    int width = 0, height = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("WIDTH=", 0) == 0) width = std::atoi(line.c_str() + 6);
      if (line.rfind("HEIGHT=", 0) == 0) height = std::atoi(line.c_str() + 7);
    }
    return {width, height};
  }
  // The first visible window titled `title` (and `width` x `height` when
  // given: the main, login and message windows share a title); empty when
  // none shows within the time.
  std::string WaitWindow(const std::string& title, int width = 0, int height = 0, int timeout_ms = kWindowWaitMs) {
    std::string found;
    Poll(
        [&] {
          for (const std::string& w : Windows(title)) {
            if (width == 0 || Size(w) == std::make_pair(width, height)) {
              found = w;
              return true;
            }
          }
          return false;
        },
        timeout_ms);
    return found;
  }
  // Until the window is `height` pixels high: the main window grows once a
  // panel's contents are filled (after the service calls that fill it), and
  // a click into the panel before that lands outside the window.
  bool WaitHeight(const std::string& window, int height) {
    return Poll([&] { return Size(window).second == height; });
  }
  // Until the window is unmapped or destroyed.
  bool WaitGone(const std::string& window) {
    return Poll([&] { return Run({"xwininfo", "-id", window}).find("IsViewable") == std::string::npos; });
  }
  // Every check below starts a program (xdotool, xwininfo): checked five
  // times a second, not a hundred, so the program under test keeps the CPU.
  template <class F>
  bool Poll(F done, int timeout_ms = kWindowWaitMs) {
    return quorv::test::wait_until(done, timeout_ms, 200);
  }
  void Click(const std::string& window, int x_pos, int y_pos) {
    Run({"xdotool", "mousemove", "--window", window, std::to_string(x_pos), std::to_string(y_pos), "click", "1"});
  }
  void Type(const std::string& window, const std::string& text) {
    Focus(window);
    Run({"xdotool", "type", "--delay", "20", text});
  }
  void Key(const std::string& window, const std::string& key) {
    Focus(window);
    Run({"xdotool", "key", key});
  }
  // Gives `window` the keyboard focus by a change Qt sees: setting the focus
  // where it already is sends no event, and a window that holds the X focus
  // can still be inactive for Qt (see TrayMenuEntry). The focus goes to the
  // root window first, then back.
  void Focus(const std::string& window) {
    const std::string root = Run({"xwininfo", "-root"});
    const size_t id = root.find("Window id: ");
    if (id != std::string::npos) {
      Run({"xdotool", "windowfocus", "--sync", root.substr(id + 11, root.find(' ', id + 11) - id - 11)});
    }
    Run({"xdotool", "windowfocus", "--sync", window});
  }

  // Saves the window's picture and checks it is not blank. A window shown a
  // moment ago may not be painted yet (later on a loaded machine): the
  // picture is taken again until it is, within the window wait.
  void Shot(const std::string& window, const std::string& name) {
    const std::string path = quorv::test::ArtefactPath("tray-" + name);
    std::string stats;
    double deviation = 0;
    int colours = 0;
    Poll([&] {
      Run({"import", "-window", window, path});
      stats = Run({"convert", path, "-format", "%[fx:standard_deviation] %k", "info:"});
      std::istringstream in(stats);
      deviation = 0;
      colours = 0;
      in >> deviation >> colours;
      return deviation > 0.02 && colours > 50;
    });
    EXPECT_GT(deviation, 0.02) << name << ": " << stats;
    EXPECT_GT(colours, 50) << name << ": " << stats;
  }

  // The peer's next request line holding `text` (and `also`); `seen`
  // collects the lines passed over. Empty when none comes within the time
  // (the bridge's polls keep the peer talking: the time is the whole wait's).
  std::string Request(const std::string& text, const std::string& also = "", std::string* seen = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(quorv::test::kPeerWaitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      std::string line = peer->read_line(static_cast<int>(left.count()));
      if (line.empty()) return "";
      if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) return line;
      if (seen != nullptr) *seen += line + "\n";
    }
  }

  // The screens have taken the on-line state: the main window's handler of
  // the change reads "lastuser" (the bridge's own "hostname" read comes
  // before the change reaches the screens, so it proves nothing about them).
  // Then the window is settled for it: the change shows the VPN link between
  // two others, and until the next layout pass it lies over "高级设置".
  void WaitScreensOnline() {
    ASSERT_FALSE(Request("GET_SETTING", "key=lastuser").empty());
    Settled();
  }
  // The main window has finished what the last event started and has been
  // laid out again: its update timer, which a handler's blocking service
  // calls hold up, reads "hostname" once a second, and the layout pass a
  // change asks for comes first (a click before it finds items where they
  // were, or not yet made).
  // The read it waits for is one made after this call (Mark): lines pile up
  // while the test waits on the screen.
  void Settled(std::string* seen = nullptr) {
    ASSERT_NO_FATAL_FAILURE(Mark(seen));
    ASSERT_FALSE(Request("GET_SETTING", "key=hostname", seen).empty());
  }
  // Passes over the peer's lines up to now (collected in `seen`): a request
  // of the test's own marks the point.
  void Mark(std::string* seen = nullptr) {
    CServiceIpcClient client(tmp.path().c_str());
    char value[sizeof(IPC_SETTING_RECORD::value)] = {};
    ASSERT_TRUE(client.connect(socket_path.c_str()));
    ASSERT_TRUE(client.GetConfig("peer", "mark", value));
    ASSERT_FALSE(Request("GET_SETTING", "section=peer key=mark", seen).empty());
  }

  // The main window once the screens are on line, with its settings panel
  // open and laid out.
  std::string OpenSettings() {
    const std::string main = WaitWindow("Mirrant客户端");
    EXPECT_FALSE(main.empty());
    if (main.empty()) return main;
    WaitScreensOnline();
    Click(main, 75, 94);  // 高级设置
    EXPECT_TRUE(WaitHeight(main, kPanelHeight));
    Settled();
    return main;
  }

  // Clicks the status menu's entry `index` of the `count` it shows (its
  // rows are of one height), once the menu shows.
  // Menus are driven by the mouse: a click goes to the window under the
  // pointer, the menu, whenever it comes, while keys go to the menu only
  // once it has taken the keyboard, which a program takes a moment after its
  // menu window shows (longer on a loaded machine; the keys went elsewhere).
  void StatusMenu(const std::string& main, int index, int count) {
    const std::vector<std::string> before = ProgramWindows();
    Click(main, 26, 28);
    const std::string menu = WaitMenu(before);
    ASSERT_FALSE(menu.empty());
    const auto [width, height] = Size(menu);
    Click(menu, width / 2, height * (2 * index + 1) / (2 * count));
    EXPECT_TRUE(WaitGone(menu));
  }

  // The program's visible windows. Its pop-up menus have no title of their
  // own: X names them after the program, a name xdotool's name search does
  // not see; its class search does.
  std::vector<std::string> ProgramWindows() {
    std::istringstream ids(Run({"xdotool", "search", "--onlyvisible", "--class", "quorvia"}));
    std::vector<std::string> out;
    for (std::string id; ids >> id;) out.push_back(id);
    return out;
  }
  // The program's visible windows, each as "id title WxH", for a failure
  // message: which window a click met instead of the one it was meant for.
  std::string ShownWindows() {
    std::string out;
    for (const std::string& id : ProgramWindows()) {
      std::string title = Run({"xdotool", "getwindowname", id});
      if (!title.empty() && title.back() == '\n') title.pop_back();
      const auto [width, height] = Size(id);
      out += id + " \"" + title + "\" " + std::to_string(width) + "x" + std::to_string(height) + "; ";
    }
    return out;
  }
  // A pop-up menu: a window of the program that was not there `before`,
  // once two looks agree on its size (it can be shown before it has its
  // final size, and a click placed by the first size lands on another entry).
  std::string WaitMenu(const std::vector<std::string>& before) {
    std::string menu;
    Poll([&] {
      for (const std::string& id : ProgramWindows()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) menu = id;
      }
      return !menu.empty();
    });
    if (menu.empty()) return menu;
    std::pair<int, int> size = Size(menu);
    Poll([&] {
      const std::pair<int, int> now = Size(menu);
      const bool settled = now == size && now.second > 0;
      size = now;
      return settled;
    });
    return menu;
  }

  // The icon's window inside trayer's panel; empty while not embedded.
  std::string TrayIcon() {
    const std::string tree = Run({"xwininfo", "-root", "-tree"});
    const size_t panel = tree.find("\"panel\"");
    if (panel == std::string::npos) return "";
    const size_t name = tree.find("\"quorvia\"", panel);
    if (name == std::string::npos) return "";
    const size_t id = tree.rfind("0x", name);
    return std::to_string(std::stoul(tree.substr(id, name - id), nullptr, 16));
  }
  bool TrayIconEmbedded() { return !TrayIcon().empty(); }

  // Right-clicks the icon; answers the menu's window (a window of the
  // program's name that is not the icon).
  std::string OpenTrayMenu() {
    const std::string icon = TrayIcon();
    if (icon.empty()) return "";
    const std::vector<std::string> before = ProgramWindows();
    Run({"xdotool", "mousemove", "--window", icon, "10", "10", "click", "3"});
    return WaitMenu(before);
  }
  // Clicks the tray menu's entry `row` (0 the first) or, for kLastEntry,
  // its last one, by the mouse as StatusMenu (its rows are 17 pixels high
  // inside a 3-pixel frame; a separator row, before the last, is lower).
  static constexpr int kLastEntry = -1;
  void TrayMenuEntry(int row) {
    const std::string menu = OpenTrayMenu();
    ASSERT_FALSE(menu.empty());
    const auto [width, height] = Size(menu);
    clicked_menu = menu + " " + std::to_string(width) + "x" + std::to_string(height);
    Click(menu, width / 2, row == kLastEntry ? height - 11 : 11 + 17 * row);
    EXPECT_TRUE(WaitGone(menu));
  }
  std::string clicked_menu;  // the last tray menu TrayMenuEntry clicked, "id WxH"

  // Whether the window shows red text (the screens' error texts are pure
  // red and nothing else in them is); its picture is saved as `name`.
  bool ShowsRed(const std::string& window, const std::string& name) {
    const std::string path = quorv::test::ArtefactPath("tray-" + name);
    ::unlink(path.c_str());  // a window gone leaves no picture, not an old one
    Run({"import", "-window", window, path});
    if (quorv::test::read_file(path).empty()) return false;
    const std::string count = Run({"convert", path, "-fuzz", "20%", "-fill", "black", "+opaque", "#ff0000", "-fill",
                                   "white", "-opaque", "#ff0000", "-format", "%[fx:mean*w*h]", "info:"});
    return std::atof(count.c_str()) >= 10;
  }

  // Scripts the stand-in: the state its GET_STATUS answers from now on.
  void SetState(const std::string& state_and_error) { SetSetting("peer", "status", state_and_error); }
  // A setting written as root does, beside the program.
  void SetSetting(const std::string& section, const std::string& key, const std::string& value) {
    CServiceIpcClient client(tmp.path().c_str());
    ASSERT_TRUE(client.connect(socket_path.c_str()));
    ASSERT_TRUE(client.SetConfig(section.c_str(), key.c_str(), value.c_str()));
  }
  // The host goes off line and on line again; the screens have taken both
  // changes and the handler of the second has ended.
  void OffAndOnLine() {
    std::string seen;
    // The main window's handler reads "user" on every change, after the
    // line of the request that set the state.
    ASSERT_NO_FATAL_FAILURE(SetState("0,0"));
    ASSERT_FALSE(Request("SET_SETTING", "section=peer key=status value=0,0", &seen).empty()) << seen;
    ASSERT_FALSE(Request("GET_SETTING", "key=user", &seen).empty()) << seen;
    ASSERT_NO_FATAL_FAILURE(SetState("1,0"));
    ASSERT_FALSE(Request("SET_SETTING", "section=peer key=status value=1,0", &seen).empty()) << seen;
    ASSERT_FALSE(Request("GET_SETTING", "key=lastuser", &seen).empty()) << seen;
    Settled();
  }
  // Until `upper` lies above `lower` (xwininfo lists the root's children
  // from the top of the stack down).
  bool Above(const std::string& upper, const std::string& lower) {
    return Poll([&] {
      std::istringstream in(Run({"xwininfo", "-root", "-children"}));
      for (std::string word; in >> word;) {
        if (word.rfind("0x", 0) != 0) continue;
        const std::string id = std::to_string(std::stoul(word, nullptr, 16));
        if (id == upper) return true;
        if (id == lower) return false;
      }
      return false;
    });
  }
  // Until `window` holds the keyboard (the X input focus), which the lock,
  // access-password and message windows take when shown, without a click or
  // a window manager.
  bool HasKeyboard(const std::string& window) {
    return Poll([&] { return Run({"xdotool", "getwindowfocus"}) == window + "\n"; });
  }
  // The access-password, lock and unlock windows close by Escape, pressed
  // with no click (the window has the keyboard), or by their Cancel button
  // (`x`, `y` in the window).
  void CloseBy(const std::string& window, const std::string& way, int x_pos, int y_pos) {
    if (way == "Escape") {
      EXPECT_TRUE(HasKeyboard(window)) << Run({"xdotool", "getwindowfocus"});
      Run({"xdotool", "key", "Escape"});
    } else {
      Click(window, x_pos, y_pos);
    }
    EXPECT_TRUE(WaitGone(window)) << way;
  }
  // No settings write (the requests of the events before this call
  // included) until the main window has settled twice after it.
  void NothingWritten() {
    std::string after;
    ASSERT_NO_FATAL_FAILURE(Settled(&after));
    ASSERT_NO_FATAL_FAILURE(Settled(&after));
    EXPECT_EQ(after.find("REQUEST SET_SETTING"), std::string::npos) << after;
  }

  // The unlock window of a program started locked, opened by the tray
  // menu's first entry ("解锁") once the screens are on line; empty when it
  // does not show.
  std::string UnlockFromTray() {
    WaitScreensOnline();
    EXPECT_TRUE(Poll([&] { return TrayIconEmbedded(); }));
    TrayMenuEntry(0);
    return WaitWindow("Mirrant客户端已经锁定");
  }

  // A password the unlock window turns down: it shakes, then says why in its
  // message window (saved as `shot`). That window has the keyboard: Return
  // closes it without a click, and the unlock window has the keyboard again.
  void UnlockTurnedDown(const std::string& unlock, const std::string& password, const std::string& shot) {
    Key(unlock, "Tab");
    Type(unlock, password);
    Run({"xdotool", "key", "Return"});
    const std::string box = WaitWindow("Mirrant客户端", 296, 114);
    ASSERT_FALSE(box.empty());
    Shot(box, shot);
    EXPECT_TRUE(HasKeyboard(box));
    Run({"xdotool", "key", "Return"});
    EXPECT_TRUE(WaitGone(box));
    EXPECT_TRUE(HasKeyboard(unlock));
  }

  // An account login typed into the login window's two fields, sent by Return.
  void LogIn(const std::string& login, const std::string& account, const std::string& password) {
    Click(login, 150, 165);
    Type(login, account);
    Click(login, 150, 196);
    Type(login, password);
    Run({"xdotool", "key", "Return"});
  }

  // The message window (shown after a shake) closed with its OK button.
  void CloseMessage(const std::string& box) {
    Click(box, 245, 88);
    EXPECT_TRUE(WaitGone(box));
  }

  quorv::test::XServer x{{"-screen", "0", "1024x768x24"}};
  TempDir tmp;
  std::string socket_path = tmp.file("service.sock");
  std::unique_ptr<ChildProcess> trayer, peer, app;
  std::vector<std::string> app_env;  // further variables of the program's
  bool as_other_user = false;
  std::string other_user_tsan_options;  // TSAN_OPTIONS of the program run as the other user
  std::string tsan_reports;             // the run's ThreadSanitizer reports folder
};

const std::vector<std::string> kOnline = {"--set", "base.hostname=myhost", "--set", "base.fastcode=k123456789",
                                          "--set", "base.user=user1",      "--set", "base.lastuser=user1",
                                          "--set", "base.password=abc"};

std::vector<std::string> With(std::vector<std::string> options, const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// PBKDF2 as Python's hashlib computes it agrees with a stored lock password.
bool PythonVerifies(const std::string& stored, const std::string& password) {
  const std::string check = quorv::test::run_program(
      {"python3", "-c",
       "import base64,hashlib,sys\nalg,n,s,k=sys.argv[1].split('$')\n"
       "print(alg=='pbkdf2-sha256' and hashlib.pbkdf2_hmac('sha256',sys.argv[2].encode(),base64.b64decode(s),"
       "int(n))==base64.b64decode(k))",
       stored, password});
  return check == "True\n";
}

std::string ValueOf(const std::string& request) {
  const size_t at = request.find("value=");
  return at == std::string::npos ? "" : request.substr(at + 6);
}

TEST_F(TrayDesktop, StartsOnceWithIconAndWindow) {
  StartPeer(kOnline);
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty()) << Run({"xwininfo", "-root", "-tree"});
  EXPECT_TRUE(Poll([&] { return TrayIconEmbedded(); })) << Run({"xwininfo", "-root", "-tree"});
  WaitScreensOnline();
  Shot(main, "main-zh.png");

  // The tray menu on line (right click: the tray host pops it up).
  const std::string menu = OpenTrayMenu();
  ASSERT_FALSE(menu.empty());
  Shot(menu, "menu-online.png");
  Run({"xdotool", "key", "Escape"});
  EXPECT_TRUE(WaitGone(menu));

  // The first run makes the login item.
  EXPECT_NE(quorv::test::read_file(tmp.file("config/autostart/quorvia.desktop")).find("Exec=\"" + kProgram + "\""),
            std::string::npos);

  // A second launch answers through the first and ends.
  ChildProcess second(AppCommand());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(Windows("Mirrant客户端").size(), 1u);

  // Another runtime folder is another user's session: a second instance.
  ChildProcess other(AppCommand("run2"));
  EXPECT_TRUE(Poll([&] { return Windows("Mirrant客户端").size() == 2; }));
}

// Analytics: without a collector the program keeps nothing of it (no state
// file, no client id); with one, the client id it keeps is the one it sends.
TEST_F(TrayDesktop, AnalyticsStateOnlyWithACollector) {
  StartPeer(kOnline);
  StartApp();
  ASSERT_FALSE(WaitWindow("Mirrant客户端").empty());
  WaitScreensOnline();  // the screens have tracked their first screen
  EXPECT_EQ(quorv::test::run_program({"ls", "-A", tmp.file("ga")}), "");

  ChildProcess collector(quorv::test::python_peer("analytics_collector.py", {"serve", "--answer", "200"}));
  const std::string port = collector.wait_for("PORT ");
  ASSERT_FALSE(port.empty());
  app_env = {"QUORV_ANALYTICS_COLLECTOR=127.0.0.1:" + port};
  ChildProcess other(AppCommand("run2"));  // another session: a second instance
  const std::string hit = collector.wait_for("HIT ");
  const std::string cid = quorv::test::run_program({"crudini", "--get", tmp.file("ga/gaplugin.ini"), "ga", "cid"});
  ASSERT_EQ(cid.size(), 37u) << cid;  // a UUID and the line's end
  EXPECT_NE(hit.find("&cid=" + cid.substr(0, 36) + "&"), std::string::npos) << hit;
}

TEST_F(TrayDesktop, EnglishLocale) {
  StartPeer(kOnline);
  StartApp("run", "en_US");
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty());
  WaitScreensOnline();
  Shot(main, "main-en.png");
}

TEST_F(TrayDesktop, ServiceDownShowsTheErrorBox) {
  StartApp();
  const std::string box = WaitWindow("error");
  ASSERT_FALSE(box.empty());
  Shot(box, "service-down.png");
  Key(box, "Return");
  const int status = app->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
}

TEST_F(TrayDesktop, StartsLockedAndAStaleSocketDoesNotStopAnswering) {
  // A socket file left behind by an instance that crashed.
  const std::string stale = tmp.file(std::string("run/") + kInstanceKey);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  StartPeer(With(kOnline, {"--set", "base.locked=TRUE", "--set", "base.onlyservice=false"}));
  StartApp();
  ASSERT_FALSE(Request("key=onlyservice").empty());
  EXPECT_TRUE(Windows("Mirrant客户端").empty());
  // "onlyservice" "false": the login items are left alone.
  EXPECT_TRUE(quorv::test::read_file(tmp.file("config/autostart/quorvia.desktop")).empty());

  // Locked, the tray menu offers unlock and exit only.
  ASSERT_TRUE(Poll([&] { return TrayIconEmbedded(); }));
  const std::string menu = OpenTrayMenu();
  ASSERT_FALSE(menu.empty());
  Shot(menu, "menu-locked.png");
  Run({"xdotool", "key", "Escape"});
  EXPECT_TRUE(WaitGone(menu));

  // A second launch's "show" opens the unlock window while locked.
  ChildProcess second(AppCommand());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(WaitWindow("Mirrant客户端已经锁定").empty());
}

TEST_F(TrayDesktop, LogsInAndOut) {
  // Not bound; a logon takes longer than the tray's poll, as over a network.
  StartPeer({"--set", "base.hostname=myhost", "--set", "base.password=abc", "--login-outlasts-poll"});
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端", 310, 120);
  ASSERT_FALSE(main.empty());
  WaitScreensOnline();

  // Not bound: the status menu's first entry binds, in the login window.
  StatusMenu(main, 0, 4);
  const std::string login = WaitWindow("Mirrant客户端", 300, 290);
  ASSERT_FALSE(login.empty());
  LogIn(login, "user1", "wrong");
  EXPECT_FALSE(Request("REQUEST LOGIN", "type=1 result=0 account=user1").empty());
  // Refused: the window shakes, then says why.
  const std::string box = WaitWindow("Mirrant客户端", 296, 114);
  ASSERT_FALSE(box.empty());
  Shot(box, "login-failed.png");
  CloseMessage(box);

  Click(login, 150, 196);
  Run({"xdotool", "key", "ctrl+a", "BackSpace"});
  Type(login, "s3cret");
  Run({"xdotool", "key", "Return"});
  // The login window's handler of the change, which runs after the main
  // window's, records the account.
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=lastuser value=user1").empty());
  EXPECT_TRUE(WaitGone(login));
  // The main window in front takes the keyboard the login window had: left
  // with no window, the program turns inactive a moment later, which closes
  // the status menu if it opened meanwhile.
  EXPECT_TRUE(HasKeyboard(main)) << "the keyboard with " << Run({"xdotool", "getwindowfocus"});

  // Bound and on line: 更换帐户, 解除绑定, 离线: off line.
  StatusMenu(main, 2, 5);
  EXPECT_FALSE(Request("REQUEST LOGOUT").empty());
  // The screens have taken the off-line state: the main window's handler
  // of the change reads "user" after it gave the tray the state, which
  // takes the on-line entries out of the tray menu. A menu opened before
  // that shrinks under the pointer, and the click placed by its old size
  // lands below its last entry.
  ASSERT_FALSE(Request("GET_SETTING", "key=user").empty());

  // The tray menu's last entry quits, logging out first.
  TrayMenuEntry(kLastEntry);
  EXPECT_FALSE(Request("REQUEST LOGOUT").empty()) << "menu clicked: " << clicked_menu << "; shown: " << ShownWindows();
  const int status = app->wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TrayDesktop, SettingsWriteTheAccessPasswordAndTheServiceOnlyChoice) {
  StartPeer(kOnline);
  StartApp();
  const std::string main = OpenSettings();
  ASSERT_FALSE(main.empty());
  Shot(main, "settings.png");
  // The two access-password fields and their button (settings layout).
  Click(main, 110, 285);
  Run({"xdotool", "key", "ctrl+a", "BackSpace"});
  Type(main, "new1");
  Click(main, 110, 316);
  Run({"xdotool", "key", "ctrl+a", "BackSpace"});
  Type(main, "new2");
  Click(main, 55, 347);
  Click(main, 110, 316);
  Run({"xdotool", "key", "ctrl+a", "BackSpace"});
  Type(main, "new1");
  Click(main, 55, 347);
  const std::string written = Request("SET_SETTING");
  EXPECT_NE(written.find("key=password value=new1"), std::string::npos) << written;

  // "仅以服务方式运行" takes the program out of the login items and puts
  // it back.
  const std::string entry = tmp.file("config/autostart/quorvia.desktop");
  ASSERT_FALSE(quorv::test::read_file(entry).empty());
  Click(main, 22, 230);
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=onlyservice value=true").empty());
  EXPECT_TRUE(Poll([&] { return quorv::test::read_file(entry).empty(); }));
  Click(main, 22, 230);
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=onlyservice value=false").empty());
  EXPECT_TRUE(Poll([&] { return !quorv::test::read_file(entry).empty(); }));
}

TEST_F(TrayDesktop, MaskedAccessPasswordCountsAsSetAndIsNotWrittenBack) {
  StartPeer(With(kOnline, {"--mask-password"}));
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty());
  WaitScreensOnline();
  // The handler of the on-line state has ended (the window is settled): no
  // access-password window by then.
  EXPECT_TRUE(Windows("设置访问密码").empty());

  // The fields hold the mask; an edit that leaves it as it was writes
  // nothing.
  Click(main, 75, 94);  // 高级设置
  ASSERT_TRUE(WaitHeight(main, kPanelHeight));
  Settled();
  Click(main, 110, 285);
  Run({"xdotool", "key", "End", "x", "BackSpace"});
  Click(main, 55, 347);
  Click(main, 22, 402);  // 设置锁定密码: a write that follows
  std::string before;
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=openlock", &before).empty());
  EXPECT_EQ(before.find("SET_SETTING len=325 extra=0 header=ok padding=ok result=0 section=base key=password"),
            std::string::npos)
      << before;
}

// Where the Cancel buttons of the access-password, lock and unlock windows are.
constexpr int kTipCancelX = 101, kTipCancelY = 117;
constexpr int kLockCancelX = 361, kLockCancelY = 228;
constexpr int kUnlockCancelX = 381, kUnlockCancelY = 248;

// An admin may put the access password off: the window closes by its Cancel
// button and by Escape, writes nothing, and asks again at the next change to
// on line, as before. Closed, it gives the keyboard back to the main window:
// left with no window, the program turns inactive a moment later, which
// closes a pop-up menu opened meanwhile.
TEST_F(TrayDesktop, AccessPasswordWindowCancelsAndAsksAgain) {
  std::string tip = StartWithoutAccessPassword();
  ASSERT_FALSE(tip.empty());
  const std::string main = WaitWindow("Mirrant客户端", 310, 120);
  Shot(tip, "access-password.png");
  Click(tip, 120, 55);
  Type(tip, "pw-1");
  CloseBy(tip, "Cancel", kTipCancelX, kTipCancelY);
  EXPECT_TRUE(HasKeyboard(main)) << "main " << main << ", the keyboard with " << Run({"xdotool", "getwindowfocus"});
  NothingWritten();
  OffAndOnLine();
  tip = WaitWindow("设置访问密码");
  ASSERT_FALSE(tip.empty());
  CloseBy(tip, "Escape", 0, 0);
  NothingWritten();
}

// The tray menu's 锁定, on line and unlocked (打开主窗口, 关于, 锁定, 更改帐号).
constexpr int kTrayLockEntry = 2;

// A new host without an access password shows its window; the tray menu's
// 锁定 puts it off (as its Cancel does) and opens the lock window, which has
// the keyboard without a click: what is typed reaches it (two different
// passwords show its error), Escape and Cancel close it, and nothing is
// written until a lock is confirmed. The access-password window asks again at
// the next change to on line.
TEST_F(TrayDesktop, LockWindowOpenedOverTheAccessPasswordWindowTakesKeysAndClicks) {
  std::string tip = StartWithoutAccessPassword();
  ASSERT_FALSE(tip.empty());
  ASSERT_TRUE(Poll([&] { return TrayIconEmbedded(); }));
  // The lock window, typed into with no click (`second` in its second input);
  // empty when it does not show or has not the keyboard.
  const auto lock_typed = [&](const std::string& second, const std::string& shot) {
    TrayMenuEntry(kTrayLockEntry);
    const std::string lock = WaitWindow("锁定Mirrant客户端");
    if (lock.empty() || !HasKeyboard(lock)) {
      ADD_FAILURE() << "lock window " << lock << ", the keyboard with " << Run({"xdotool", "getwindowfocus"});
      return std::string();
    }
    EXPECT_TRUE(WaitGone(tip));
    Shot("root", shot);
    Run({"xdotool", "type", "--delay", "20", "pw-1"});
    Run({"xdotool", "key", "Tab"});
    Run({"xdotool", "type", "--delay", "20", second});
    Run({"xdotool", "key", "Return"});
    return lock;
  };
  const std::string main = WaitWindow("Mirrant客户端", 310, 120);
  for (const std::string way : {"Escape", "Cancel"}) {
    SCOPED_TRACE(way);
    const std::string lock = lock_typed("pw-2", "lock-over-access-password-" + way + ".png");
    ASSERT_FALSE(lock.empty());
    EXPECT_TRUE(Poll([&] { return ShowsRed(lock, "lock-over-access-password-mismatch-" + way + ".png"); }));
    CloseBy(lock, way, kLockCancelX, kLockCancelY);
    // Closed, it gives the keyboard to the main window (see LogsInAndOut).
    EXPECT_TRUE(HasKeyboard(main)) << "main " << main << ", the keyboard with " << Run({"xdotool", "getwindowfocus"});
    NothingWritten();
    OffAndOnLine();
    tip = WaitWindow("设置访问密码");
    ASSERT_FALSE(tip.empty());
  }
  const std::string lock = lock_typed("pw-1", "lock-over-access-password-confirmed.png");
  ASSERT_FALSE(lock.empty());
  std::string before;
  EXPECT_TRUE(PythonVerifies(ValueOf(Request("REQUEST SET_SETTING", "key=lockpsw", &before)), "pw-1"));
  EXPECT_NE(before.find("key=locked value=true"), std::string::npos) << before;
  EXPECT_TRUE(WaitGone(lock));
}

// The tray menu's 更改帐号 puts the access-password window off (as its
// Cancel does): the login window takes clicks and keys, and the login typed
// there reaches the service. On line again, the access-password window asks
// afresh, above the main window it blocks and with the keyboard.
TEST_F(TrayDesktop, LoginWindowOpenedOverTheAccessPasswordWindowTakesKeysAndClicks) {
  const std::string tip = StartWithoutAccessPassword();
  ASSERT_FALSE(tip.empty());
  ASSERT_TRUE(Poll([&] { return TrayIconEmbedded(); }));
  TrayMenuEntry(kTrayLockEntry + 1);  // 更改帐号
  const std::string login = WaitWindow("Mirrant客户端", 300, 290);
  ASSERT_FALSE(login.empty());
  Shot("root", "login-beside-access-password.png");
  LogIn(login, "user1", "s3cret");
  EXPECT_FALSE(Request("REQUEST LOGIN", "type=1 result=0 account=user1").empty());
  EXPECT_TRUE(WaitGone(login));
  const std::string main = WaitWindow("Mirrant客户端", 310, 120);
  ASSERT_FALSE(main.empty());
  const std::string again = WaitWindow("设置访问密码");
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(Above(again, main));
  EXPECT_TRUE(HasKeyboard(again)) << "the keyboard with " << Run({"xdotool", "getwindowfocus", "-f"}) << ", main " << main
                                 << ", login " << login << ", access password " << again;
  Shot("root", "access-password-after-login.png");
}

// A desktop user outside the admin group, the stand-in answering as the
// service does (every settings write refused with result 0). After the
// refused access password the window still says so, and then closes by
// Escape or by Cancel; the main window answers, its settings show as not
// changeable by this user, and the window does not come back.
class RefusedAccessPassword : public TrayDesktop, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedAccessPassword, WindowClosesAndDoesNotComeBack) {
  const std::string way = GetParam();
  ASSERT_NO_FATAL_FAILURE(AsOtherUser());
  StartPeer({"--refuse-others", "--set", "base.hostname=myhost", "--set", "base.fastcode=k123456789", "--set",
             "base.user=user1", "--set", "base.lastuser=user1"});
  StartApp();
  // No access password: the window asks for one once on line.
  const std::string tip = WaitWindow("设置访问密码");
  ASSERT_FALSE(tip.empty());
  Click(tip, 120, 55);
  Type(tip, "pw-1");
  Click(tip, 120, 86);
  Type(tip, "pw-1");
  Run({"xdotool", "key", "Return"});
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=password value=pw-1").empty());
  EXPECT_TRUE(Poll([&] { return ShowsRed(tip, "access-password-refused-" + way + ".png"); }));
  CloseBy(tip, way, kTipCancelX, kTipCancelY);

  // The main window answers: its settings panel opens, every setting shown
  // as one this user cannot change (red notes beside the headings), and a
  // click on them writes nothing.
  const std::string main = WaitWindow("Mirrant客户端", 310, 120);
  ASSERT_FALSE(main.empty());
  Click(main, 75, 94);  // 高级设置
  ASSERT_TRUE(WaitHeight(main, kPanelHeight));
  Settled();
  EXPECT_TRUE(ShowsRed(main, "settings-not-changeable-" + way + ".png"));
  Click(main, 22, 230);  // 仅以服务方式运行
  Click(main, 22, 402);  // 设置锁定密码
  NothingWritten();

  // The next change to on line leaves the window closed.
  OffAndOnLine();
  Settled();
  EXPECT_TRUE(Windows("设置访问密码").empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, RefusedAccessPassword, ::testing::Values("Escape", "Cancel"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The same user: "仅以服务方式运行" refused leaves the box unticked and the
// login item where it was, and the box can no longer be changed; the lock
// refused leaves the program unlocked, and the lock window closes by Escape
// and by Cancel, writing nothing.
TEST_F(TrayDesktop, RefusedServiceOnlyChoiceAndLockChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(AsOtherUser());
  StartPeer(With(kOnline, {"--mask-password", "--refuse-others"}));
  StartApp();
  const std::string main = OpenSettings();
  ASSERT_FALSE(main.empty());
  const std::string entry = tmp.file("config/autostart/quorvia.desktop");
  ASSERT_FALSE(quorv::test::read_file(entry).empty());  // made by the first start
  EXPECT_FALSE(ShowsRed(main, "settings-before-refusal.png"));
  Click(main, 22, 230);
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=onlyservice value=true").empty());
  const std::string box = WaitWindow("Mirrant客户端", 296, 114);
  ASSERT_FALSE(box.empty());
  Shot(box, "service-only-refused.png");
  CloseMessage(box);
  EXPECT_FALSE(quorv::test::read_file(entry).empty());
  // Learnt: the box no longer takes a click.
  EXPECT_TRUE(ShowsRed(main, "settings-after-refusal.png"));
  Click(main, 22, 230);
  NothingWritten();

  StatusMenu(main, 3, 5);  // 锁定: no lock password yet, the lock window
  std::string lock = WaitWindow("锁定Mirrant客户端");
  ASSERT_FALSE(lock.empty());
  Type(lock, "pw-1");
  Run({"xdotool", "key", "Tab"});
  Type(lock, "pw-1");
  Run({"xdotool", "key", "Return"});
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=true").empty());
  EXPECT_TRUE(Poll([&] { return ShowsRed(lock, "lock-refused.png"); }));
  // Nothing further is written, and the main window stays.
  NothingWritten();
  EXPECT_NE(Run({"xwininfo", "-id", main}).find("IsViewable"), std::string::npos);
  CloseBy(lock, "Escape", 0, 0);

  // Opened again from the menu: it shows afresh, and Cancel closes it.
  StatusMenu(main, 3, 5);
  lock = WaitWindow("锁定Mirrant客户端");
  ASSERT_FALSE(lock.empty());
  Shot(lock, "lock-window.png");
  Type(lock, "pw-2");
  CloseBy(lock, "Cancel", kLockCancelX, kLockCancelY);
  NothingWritten();
  EXPECT_NE(Run({"xwininfo", "-id", main}).find("IsViewable"), std::string::npos);
}

// The same user with the lock set by an admin: the settings panel shows the
// lock on (the service tells this user whether a lock password is set), and
// the lock action locks at once, which the service refuses.
TEST_F(TrayDesktop, NonAdminSeesTheLockAnAdminSet) {
  ASSERT_NO_FATAL_FAILURE(AsOtherUser());
  StartPeer(With(kOnline, {"--mask-password", "--refuse-others", "--set", "base.openlock=true", "--set",
                           "base.lockpsw=" + lock_password::Hash("pw-1", 1000)}));
  StartApp();
  const std::string main = OpenSettings();
  ASSERT_FALSE(main.empty());
  Shot(main, "settings-lock-on.png");
  // "设置锁定密码" ticked, "仅以服务方式运行" not: their boxes differ.
  const std::string path = quorv::test::ArtefactPath("tray-settings-lock-on.png");
  const auto box_at = [&](int y) {
    return Run({"convert", path, "-crop", "12x12+17+" + std::to_string(y - 6), "+repage", "-format", "%#", "info:"});
  };
  const std::string service_only = box_at(230), lock_on = box_at(402);
  EXPECT_EQ(service_only.size(), 64u) << service_only;  // a picture's digest
  EXPECT_NE(service_only, lock_on);

  StatusMenu(main, 3, 5);  // 锁定: on, so it locks at once (refused)
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=true").empty());
  const std::string box = WaitWindow("Mirrant客户端", 296, 114);
  ASSERT_FALSE(box.empty());
  CloseMessage(box);
  EXPECT_TRUE(Windows("锁定Mirrant客户端").empty());
}

// Locked by an admin, the same user's unlock window says that only an admin
// unlocks it, and it stays locked. The user leaves the window by Escape (the
// keyboard alone: as the tray menu opens it, and after its message window
// gave the keyboard back) and by its Cancel button; each time nothing is written, the main window stays hidden
// and the tray's first entry opens the unlock window again.
TEST_F(TrayDesktop, NonAdminLockedByAnAdminStaysLocked) {
  ASSERT_NO_FATAL_FAILURE(AsOtherUser());
  StartPeer(With(kOnline, {"--mask-password", "--refuse-others", "--set", "base.locked=true", "--set",
                           "base.openlock=true", "--set", "base.lockpsw=" + lock_password::Hash("pw-1", 1000)}));
  StartApp();
  std::string unlock = UnlockFromTray();
  ASSERT_FALSE(unlock.empty());
  EXPECT_TRUE(Poll([&] { return ShowsRed(unlock, "unlock-admin-only.png"); }));
  // Opened by the tray menu, it has the keyboard: Escape alone closes it.
  CloseBy(unlock, "Escape", 0, 0);
  NothingWritten();
  TrayMenuEntry(0);
  unlock = WaitWindow("Mirrant客户端已经锁定");
  ASSERT_FALSE(unlock.empty());
  UnlockTurnedDown(unlock, "pw-1", "unlock-admin-only-message.png");
  NothingWritten();
  EXPECT_FALSE(Windows("Mirrant客户端已经锁定").empty());
  for (const char* way : {"Escape", "Cancel"}) {
    CloseBy(unlock, way, kUnlockCancelX, kUnlockCancelY);
    NothingWritten();
    for (const std::string& w : Windows("Mirrant客户端")) EXPECT_NE(Size(w), std::make_pair(310, 120)) << way;
    TrayMenuEntry(0);  // still "解锁"
    unlock = WaitWindow("Mirrant客户端已经锁定");
    ASSERT_FALSE(unlock.empty()) << way;
  }
  Shot(unlock, "unlock-admin-only-again.png");
}

// Escape and Cancel empty the unlock window's input: opened again it shows
// the hint, and Return tries the empty password (turned down, nothing
// written), not the right one typed before.
TEST_F(TrayDesktop, UnlockWindowOpensEmptyAfterCancelAndEscape) {
  StartPeer(With(kOnline, {"--set", "base.locked=true", "--set", "base.openlock=true", "--set",
                           "base.lockpsw=" + lock_password::Hash("pw-1", 1000)}));
  StartApp();
  std::string unlock = UnlockFromTray();
  ASSERT_FALSE(unlock.empty());
  for (const std::string way : {"Escape", "Cancel"}) {
    SCOPED_TRACE(way);
    Key(unlock, "Tab");
    Type(unlock, "pw-1");
    CloseBy(unlock, way, kUnlockCancelX, kUnlockCancelY);
    TrayMenuEntry(0);  // 解锁
    unlock = WaitWindow("Mirrant客户端已经锁定");
    ASSERT_FALSE(unlock.empty());
    Shot(unlock, "unlock-reopened-after-" + way + ".png");
    Key(unlock, "Return");
    const std::string box = WaitWindow("Mirrant客户端", 296, 114);
    ASSERT_FALSE(box.empty());
    CloseMessage(box);
    NothingWritten();
  }
}

// Locked, on line without an access password: no access-password window,
// also at the next change to on line, until the unlock; then it asks, with
// the keyboard in its first field.
TEST_F(TrayDesktop, LockedAsksForTheAccessPasswordOnlyAfterTheUnlock) {
  StartPeer({"--set", "base.hostname=myhost", "--set", "base.fastcode=k123456789", "--set", "base.user=user1", "--set",
             "base.lastuser=user1", "--set", "base.locked=true", "--set", "base.openlock=true", "--set",
             "base.lockpsw=" + lock_password::Hash("pw-1", 1000)});
  StartApp();
  WaitScreensOnline();
  EXPECT_TRUE(Windows("设置访问密码").empty());
  OffAndOnLine();
  EXPECT_TRUE(Windows("设置访问密码").empty());

  ASSERT_TRUE(Poll([&] { return TrayIconEmbedded(); }));
  TrayMenuEntry(0);  // 解锁
  const std::string unlock = WaitWindow("Mirrant客户端已经锁定");
  ASSERT_FALSE(unlock.empty());
  Key(unlock, "Tab");
  Type(unlock, "pw-1");
  Run({"xdotool", "key", "Return"});
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=false").empty());
  const std::string tip = WaitWindow("设置访问密码");
  ASSERT_FALSE(tip.empty());
  Shot(tip, "access-password-after-unlock.png");
  ASSERT_TRUE(HasKeyboard(tip));
  Run({"xdotool", "type", "--delay", "20", "pw-2"});
  Run({"xdotool", "key", "Tab"});
  Run({"xdotool", "type", "--delay", "20", "pw-2"});
  Run({"xdotool", "key", "Return"});
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=password value=pw-2").empty());
  EXPECT_TRUE(WaitGone(tip));
}

TEST_F(TrayDesktop, LockStoresAHashAndUnlockChecksIt) {
  StartPeer(kOnline);
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty());
  WaitScreensOnline();
  // The status menu's lock entry: the lock window, as no password is set.
  StatusMenu(main, 3, 5);
  const std::string lock = WaitWindow("锁定Mirrant客户端");
  ASSERT_FALSE(lock.empty());
  Type(lock, "pw-1");
  Run({"xdotool", "key", "Tab"});
  Type(lock, "pw-1");
  Run({"xdotool", "key", "Return"});
  std::string before;
  const std::string hash = ValueOf(Request("REQUEST SET_SETTING", "key=lockpsw", &before));
  EXPECT_NE(before.find("key=locked value=true"), std::string::npos) << before;
  EXPECT_NE(before.find("key=openlock value=true"), std::string::npos) << before;
  EXPECT_EQ(before.find("pw-1"), std::string::npos) << before;
  EXPECT_EQ(hash.rfind("pbkdf2-sha256$100000$", 0), 0u) << hash;
  EXPECT_EQ(hash.find("pw-1"), std::string::npos);
  EXPECT_TRUE(lock_password::Verify(hash, "pw-1"));
  EXPECT_TRUE(PythonVerifies(hash, "pw-1"));
  EXPECT_TRUE(WaitGone(main));

  // The tray's open entry, reached by a second launch: the unlock window.
  ChildProcess second(AppCommand());
  EXPECT_EQ(second.wait(), 0);
  const std::string unlock = WaitWindow("Mirrant客户端已经锁定");
  ASSERT_FALSE(unlock.empty());
  Shot(unlock, "unlock.png");

  // A wrong password: the window shakes, then says so; nothing is written.
  UnlockTurnedDown(unlock, "wrong-1", "unlock-wrong.png");
  EXPECT_FALSE(Windows("Mirrant客户端已经锁定").empty());

  // The box asked for the password again: what is typed now replaces the
  // wrong one, and the right one unlocks.
  Type(unlock, "pw-1");
  Run({"xdotool", "key", "Return"});
  before.clear();
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=false", &before).empty());
  EXPECT_EQ(before.find("SET_SETTING"), std::string::npos) << before;
  const std::string shown = WaitWindow("Mirrant客户端", 310, 120);
  ASSERT_FALSE(shown.empty());
  // It has the keyboard the unlock window had (see LogsInAndOut).
  EXPECT_TRUE(HasKeyboard(shown)) << "the keyboard with " << Run({"xdotool", "getwindowfocus"});
}

TEST_F(TrayDesktop, PlainLockPasswordUnlocksOnceAndIsStoredHashed) {
  StartPeer(
      With(kOnline, {"--set", "base.locked=true", "--set", "base.openlock=true", "--set", "base.lockpsw=old pw"}));
  StartApp();
  const std::string unlock = UnlockFromTray();
  ASSERT_FALSE(unlock.empty());
  Key(unlock, "Tab");
  Type(unlock, "old pw");
  Run({"xdotool", "key", "Return"});
  const std::string hash = ValueOf(Request("REQUEST SET_SETTING", "key=lockpsw"));
  EXPECT_TRUE(PythonVerifies(hash, "old pw")) << hash;
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=false").empty());
}

TEST_F(TrayDesktop, EmptyLockPasswordLocksAndReturnUnlocks) {
  StartPeer(kOnline);
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty());
  WaitScreensOnline();
  // The lock window has the keyboard as it opens: Escape closes it and
  // writes nothing; Return twice locks.
  StatusMenu(main, 3, 5);  // 锁定
  std::string lock = WaitWindow("锁定Mirrant客户端");
  ASSERT_FALSE(lock.empty());
  CloseBy(lock, "Escape", 0, 0);
  NothingWritten();
  StatusMenu(main, 3, 5);
  lock = WaitWindow("锁定Mirrant客户端");
  ASSERT_FALSE(lock.empty());
  ASSERT_TRUE(HasKeyboard(lock));
  Run({"xdotool", "key", "Return"});  // to the second input
  Run({"xdotool", "key", "Return"});
  const std::string stored = Request("REQUEST SET_SETTING", "key=lockpsw");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(ValueOf(stored), "");
  EXPECT_TRUE(WaitGone(main));

  TrayMenuEntry(0);  // 解锁
  const std::string unlock = WaitWindow("Mirrant客户端已经锁定");
  ASSERT_FALSE(unlock.empty());
  Key(unlock, "Return");
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=false").empty());
  EXPECT_FALSE(WaitWindow("Mirrant客户端", 310, 120).empty());
}

TEST_F(TrayDesktop, VpnPanelAndCopy) {
  StartPeer(
      With(kOnline, {"--vpn-groups", R"({"grps":[{"id":3,"name":"empty","type":1},{"id":7,"name":"office","type":1}]})",
                     "--vpn-members",
                     R"(7={"group_id":7,"mbrs":[{"ip_address":"10.8.0.6","is_online":true,"name":"bob","type":1},)"
                     R"({"ip_address":"10.8.0.9","is_online":false,"name":"carol","type":2}]})"}));
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty());
  WaitScreensOnline();
  Click(main, 150, 94);  // VPN
  ASSERT_FALSE(Request("GET_VPN_MEMBERS").empty());
  ASSERT_TRUE(WaitHeight(main, kPanelHeight));
  Settled();  // the list's rows are made in the layout pass
  Shot(main, "vpn.png");

  // "复制" on bob's row: his address on the X clipboard.
  Click(main, 260, 252);
  std::string copied;
  EXPECT_TRUE(Poll([&] {
    copied = Run({"xclip", "-o", "-selection", "clipboard"});
    return copied == "10.8.0.6";
  })) << copied;
}

// The program's windows over one another, as a user meets them without a
// window manager: after each step the window on top holds the keyboard, what
// is typed reaches it, and its own way out (Escape, its button, or a click
// for the phone-control window) closes it, giving the keyboard to the window
// then on top; nothing is sent that the step did not confirm. Each test is a
// table of rows (the window open, what the user does next) sharing one tray
// start; its name says who the user is.
// The tray menu's entries: on line and unlocked 打开主窗口, 关于, 锁定, 更改帐号;
// off line 打开主窗口, 关于; locked 解锁.
constexpr int kTrayOpen = 0, kTrayAbout = 1, kTrayLock = 2, kTrayChangeAccount = 3, kTrayUnlock = 0;
// The main window's 控制本机 link, with the VPN link beside 高级设置.
constexpr int kPhoneControlX = 215, kPhoneControlY = 94;
// The login window's button (立即登录).
constexpr int kLoginButtonX = 150, kLoginButtonY = 237;
// A shake lasts half a second: a failure message that has not shown this
// long after it began does not come (the row without Escape shows that it
// comes within the same wait).
constexpr int kShakeWaitMs = 6000;

class WindowStack : public TrayDesktop {
 protected:
  // `window` lies over each of `under` and holds the keyboard. The steps of
  // a row build on each other: each check of this kind ends the test when it
  // fails (wrapped in ASSERT_NO_FATAL_FAILURE), rather than the waits of
  // every later step.
  void OnTopWithKeyboard(const std::string& window, const std::vector<std::string>& under) {
    ASSERT_FALSE(window.empty()) << ShownWindows();
    for (const std::string& lower : under) {
      ASSERT_TRUE(Above(window, lower)) << window << " under " << lower << "; shown: " << ShownWindows();
    }
    ASSERT_TRUE(HasKeyboard(window)) << "the keyboard with " << Run({"xdotool", "getwindowfocus"}) << ", not "
                                     << window << "; shown: " << ShownWindows();
  }
  // Keys and text sent to whichever window holds the keyboard (no focus
  // given by the test).
  void Press(const std::string& key) { Run({"xdotool", "key", key}); }
  void Typed(const std::string& text) { Run({"xdotool", "type", "--delay", "20", text}); }
  // The phone-control window: the program's untitled 200 x 200 window.
  std::string WaitPhoneControl() {
    std::string found;
    Poll([&] {
      for (const std::string& id : ProgramWindows()) {
        if (Size(id) == std::make_pair(200, 200)) found = id;
      }
      return !found.empty();
    });
    return found;
  }
  // Neither a settings write nor a login or logout since the last look, the
  // requests of the steps before this call included, until two of the
  // bridge's state polls after a mark (on line or off: the main window's
  // update timer runs only on line).
  void NothingSent() {
    std::string after;
    ASSERT_NO_FATAL_FAILURE(Mark(&after));
    for (int poll = 0; poll < 2; ++poll) ASSERT_FALSE(Request("REQUEST GET_STATUS", "", &after).empty()) << after;
    for (const char* request : {"REQUEST SET_SETTING", "REQUEST LOGIN", "REQUEST LOGOUT"}) {
      EXPECT_EQ(after.find(request), std::string::npos) << after;
    }
  }
  std::string Message() { return WaitWindow("Mirrant客户端", 296, 114); }
  std::string Login() { return WaitWindow("Mirrant客户端", 300, 290); }

  // The main window of a bound host on line with an access password set,
  // and the tray icon; empty when it does not show.
  // A logon outlasts the tray's poll, as over a network: a failed login is
  // then always announced as its own change to off line (see LogsInAndOut).
  std::string StartOnline() {
    StartPeer(With(kOnline, {"--login-outlasts-poll"}));
    StartApp();
    const std::string main = WaitWindow("Mirrant客户端", 310, 120);
    if (main.empty()) return main;
    WaitScreensOnline();
    EXPECT_TRUE(Poll([&] { return TrayIconEmbedded(); }));
    return main;
  }
  // Two fields filled from the keyboard (Tab between them), then Return.
  void TypedTwo(const std::string& first, const std::string& second) {
    Typed(first);
    Press("Tab");
    Typed(second);
    Press("Return");
  }
  // A login typed into the login window with no click (it opens with the
  // keyboard in its account field), sent by Return and seen by the service.
  void LoginTyped(const std::string& account, const std::string& password) {
    TypedTwo(account, password);
    ASSERT_FALSE(
        Request("REQUEST LOGIN", "type=1 result=0 account=" + account + " password=" + password + " text=").empty());
  }

  // The tray's 更改帐号 and a wrong password; then, off line, the tray's
  // 打开主窗口: the failure message stays over the login window, both over
  // `under` (the main window among them), and has the keyboard. Return
  // closes it and the login window takes the keyboard; Escape hides it.
  void FailedLoginThenOpenMain(std::vector<std::string> under, const std::string& shot) {
    TrayMenuEntry(kTrayChangeAccount);
    const std::string login = Login();
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(login, under));
    ASSERT_NO_FATAL_FAILURE(LoginTyped("user1", "wrong"));
    const std::string box = Message();
    under.insert(under.begin(), login);
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(box, under));
    // The screens have taken the off-line state (see LogsInAndOut).
    ASSERT_FALSE(Request("GET_SETTING", "key=user").empty());
    TrayMenuEntry(kTrayOpen);
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(box, under));
    Shot("root", shot);
    Press("Return");
    EXPECT_TRUE(WaitGone(box));
    under.erase(under.begin());
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(login, under));
    Typed("abc");
    Press("Escape");
    EXPECT_TRUE(WaitGone(login));
  }
};

TEST_F(WindowStack, AdminOverTheAccessPasswordAndMainWindows) {
  const std::string tip = StartWithoutAccessPassword();
  ASSERT_FALSE(tip.empty());
  const std::string main = WaitWindow("Mirrant客户端", 310, 120);
  ASSERT_TRUE(Poll([&] { return TrayIconEmbedded(); }));
  ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(tip, {main}));

  {
    SCOPED_TRACE("access password, the tray's 关于");
    // The access-password window is put off as by its Cancel: left open,
    // it would block the About window over it.
    TrayMenuEntry(kTrayAbout);
    const std::string about = WaitWindow("关于");
    EXPECT_TRUE(WaitGone(tip));
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(about, {main}));
    Shot("root", "stack-about-over-access-password.png");
    Press("Escape");
    EXPECT_TRUE(WaitGone(about));
    EXPECT_TRUE(HasKeyboard(main));
    NothingSent();
  }
  {
    SCOPED_TRACE("main, the tray's 更改帐号, typed, Escape");
    TrayMenuEntry(kTrayChangeAccount);
    const std::string login = Login();
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(login, {main}));
    Typed("abc");
    Press("Escape");  // hidden as by a close button: emptied, nothing sent
    EXPECT_TRUE(WaitGone(login));
    EXPECT_TRUE(HasKeyboard(main));
    NothingSent();
    // Opened again it is empty, and what is typed, Tab and Return included,
    // goes to its fields: the login the service takes.
    TrayMenuEntry(kTrayChangeAccount);
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(Login(), {main}));
    ASSERT_NO_FATAL_FAILURE(LoginTyped("user1", "s3cret"));
    // On line again without an access password: the window asks, on top.
    const std::string asked = WaitWindow("设置访问密码");
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(asked, {main}));
    Press("Escape");
    EXPECT_TRUE(WaitGone(asked));
    EXPECT_TRUE(HasKeyboard(main));
  }
  {
    SCOPED_TRACE("main, 控制本机, the host comes on line again");
    Settled();
    Click(main, kPhoneControlX, kPhoneControlY);
    const std::string control = WaitPhoneControl();
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(control, {main}));
    Shot("root", "stack-phone-control.png");
    // The access-password window asks over it: the phone-control window
    // goes, as by its click.
    OffAndOnLine();
    const std::string again = WaitWindow("设置访问密码");
    EXPECT_TRUE(WaitGone(control));
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(again, {main}));
    Shot("root", "stack-access-password-over-phone-control.png");
    TypedTwo("pw-1", "pw-2");
    EXPECT_TRUE(Poll([&] { return ShowsRed(again, "stack-access-password-mismatch.png"); }));
    Press("Escape");
    EXPECT_TRUE(WaitGone(again));
    EXPECT_TRUE(HasKeyboard(main));
    NothingSent();
    // A click closes the phone-control window.
    Click(main, kPhoneControlX, kPhoneControlY);
    const std::string shown = WaitPhoneControl();
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(shown, {main}));
    Click(shown, 100, 100);
    EXPECT_TRUE(WaitGone(shown));
    EXPECT_TRUE(HasKeyboard(main));
  }
}

// The lock window, then the login window over it: the login takes the keys
// (not the lock window's field); a failed login's message stays over the
// login window when the tray opens the main window; each closes in turn,
// giving the keyboard to the window below.
TEST_F(WindowStack, AdminLoginFailureOverTheLockWindow) {
  const std::string main = StartOnline();
  ASSERT_FALSE(main.empty());

  TrayMenuEntry(kTrayLock);  // no lock password: the lock window
  const std::string lock = WaitWindow("锁定Mirrant客户端");
  ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(lock, {main}));
  {
    SCOPED_TRACE("lock, the tray's 更改帐号, a wrong password, the tray's 打开主窗口");
    ASSERT_NO_FATAL_FAILURE(FailedLoginThenOpenMain({main, lock}, "stack-login-failure-after-open-main.png"));
    // The lock window, on top again, takes the keyboard back.
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(lock, {main}));
    TypedTwo("pw-1", "pw-2");
    EXPECT_TRUE(Poll([&] { return ShowsRed(lock, "stack-lock-mismatch.png"); }));
    Press("Escape");
    EXPECT_TRUE(WaitGone(lock));
    EXPECT_TRUE(HasKeyboard(main));
    NothingSent();
  }
  {
    SCOPED_TRACE("login failure, the host comes on line by itself");
    StatusMenu(main, 0, 5);  // bound and off line: 更换帐户 first
    const std::string login = Login();
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(login, {main}));
    ASSERT_NO_FATAL_FAILURE(LoginTyped("user1", "wrong"));
    const std::string box = Message();
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(box, {login, main}));
    // The login window hides as the host comes on line, and its message
    // goes with it: left open, it would block every window of the program.
    ASSERT_NO_FATAL_FAILURE(SetSetting("base", "hostname", "myhost"));
    ASSERT_NO_FATAL_FAILURE(SetState("1,0"));
    EXPECT_TRUE(WaitGone(login));
    EXPECT_TRUE(WaitGone(box));
    EXPECT_TRUE(HasKeyboard(main));
  }
}

// The About window stays while the program locks: the lock window opens
// over it, the unlock window the tray opens takes the keyboard, and after
// the unlock the About window shows over the main window again, with the
// keyboard, as a window manager keeps a window's dialogs over it.
TEST_F(WindowStack, AdminLocksAndUnlocksUnderTheAboutWindow) {
  const std::string main = StartOnline();
  ASSERT_FALSE(main.empty());
  TrayMenuEntry(kTrayAbout);
  const std::string about = WaitWindow("关于");
  ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(about, {main}));
  {
    SCOPED_TRACE("about, the tray's 锁定, a lock");
    TrayMenuEntry(kTrayLock);  // no lock password: the lock window
    const std::string lock = WaitWindow("锁定Mirrant客户端");
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(lock, {main, about}));
    TypedTwo("pw-1", "pw-1");
    ASSERT_FALSE(Request("REQUEST SET_SETTING", "key=lockpsw").empty());
    EXPECT_TRUE(WaitGone(lock));
    EXPECT_TRUE(WaitGone(main));
  }
  {
    SCOPED_TRACE("locked, the tray's 解锁");
    TrayMenuEntry(kTrayUnlock);
    const std::string unlock = WaitWindow("Mirrant客户端已经锁定");
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(unlock, {about}));
    Typed("pw-1");
    Press("Return");
    EXPECT_TRUE(WaitGone(unlock));
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(about, {main}));
    Press("Escape");
    EXPECT_TRUE(WaitGone(about));
    EXPECT_TRUE(HasKeyboard(main));
  }
}

// A user outside the admin group: every settings write refused. The refusal
// box puts the access-password window off and lies on top with the
// keyboard, whether a lock or a login brought it; Return closes it and the
// main window takes the keyboard.
class UserWindowStack : public WindowStack {
 protected:
  void SetUp() override {
    WindowStack::SetUp();
    ASSERT_NO_FATAL_FAILURE(AsOtherUser());
  }
  // A host without an access password (and the stand-in's `more` options):
  // the window asks once the screens are on line.
  void Start(const std::vector<std::string>& more) {
    StartPeer(With({"--refuse-others", "--login-outlasts-poll", "--set", "base.hostname=myhost", "--set", "base.fastcode=k123456789", "--set",
                    "base.user=user1", "--set", "base.lastuser=user1"},
                   more));
    StartApp();
    tip = WaitWindow("设置访问密码");
    ASSERT_FALSE(tip.empty());
    WaitScreensOnline();
    main = WaitWindow("Mirrant客户端", 310, 120);
    ASSERT_TRUE(Poll([&] { return TrayIconEmbedded(); }));
  }
  // The refusal box; the access-password window gone.
  void RefusalOnTop(const std::string& shot) {
    const std::string box = Message();
    EXPECT_TRUE(WaitGone(tip));
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(box, {main}));
    EXPECT_TRUE(Windows("设置访问密码").empty());
    Shot("root", shot);
    Press("Return");
    EXPECT_TRUE(WaitGone(box));
    EXPECT_TRUE(HasKeyboard(main));
    NothingSent();
  }
  std::string tip, main;
};

TEST_F(UserWindowStack, RefusedLockOverTheAccessPasswordWindow) {
  ASSERT_NO_FATAL_FAILURE(
      Start({"--set", "base.openlock=true", "--set", "base.lockpsw=" + lock_password::Hash("pw-1", 1000)}));
  SCOPED_TRACE("access password, the tray's 锁定 with an admin's lock password");
  TrayMenuEntry(kTrayLock);
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=true").empty());
  ASSERT_NO_FATAL_FAILURE(RefusalOnTop("stack-refusal-after-lock.png"));
}

TEST_F(UserWindowStack, RefusalAfterALoginThenLoginFailure) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  {
    SCOPED_TRACE("access password, the tray's 更改帐号, a login");
    TrayMenuEntry(kTrayChangeAccount);
    const std::string login = Login();
    EXPECT_TRUE(WaitGone(tip));
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(login, {main}));
    ASSERT_NO_FATAL_FAILURE(LoginTyped("user1", "s3cret"));
    // On line again: the access-password window would ask, and the account
    // the login window keeps is refused; the refusal box alone shows.
    EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=lastuser value=user1").empty());
    EXPECT_TRUE(WaitGone(login));
    ASSERT_NO_FATAL_FAILURE(RefusalOnTop("stack-refusal-after-login.png"));
  }
  {
    SCOPED_TRACE("main, the tray's 更改帐号, a wrong password, the tray's 打开主窗口");
    ASSERT_NO_FATAL_FAILURE(FailedLoginThenOpenMain({main}, "stack-user-login-failure-after-open-main.png"));
    EXPECT_TRUE(HasKeyboard(main));
    NothingSent();
  }
}

// The unlock window behaves alike in every opening: on a fresh tray, after
// a successful unlock, after Escape and after Cancel, Tab, the password and
// Return unlock; Tab again keeps the keyboard in the field; and keys typed
// before any Tab reach the field too.
TEST_F(WindowStack, UnlockAlikeInEveryOpening) {
  StartPeer(With(kOnline, {"--set", "base.locked=true", "--set", "base.openlock=true", "--set",
                           "base.lockpsw=" + lock_password::Hash("pw-1", 1000)}));
  StartApp();
  std::string unlock = UnlockFromTray();
  const auto unlocks = [&] {
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(unlock, {}));
    for (const char* key : {"Tab", "Tab"}) Press(key);  // the second Tab stays in the field
    Typed("pw-1");
    Press("Return");
    ASSERT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=false").empty());
    EXPECT_TRUE(WaitGone(unlock));
    const std::string main = WaitWindow("Mirrant客户端", 310, 120);
    EXPECT_TRUE(HasKeyboard(main));
    // The tray's 锁定 locks at once: a lock password is set.
    TrayMenuEntry(kTrayLock);
    EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=true").empty());
    EXPECT_TRUE(WaitGone(main));
    TrayMenuEntry(kTrayUnlock);
    unlock = WaitWindow("Mirrant客户端已经锁定");
  };
  {
    SCOPED_TRACE("a fresh tray");
    ASSERT_NO_FATAL_FAILURE(unlocks());
  }
  {
    SCOPED_TRACE("after a successful unlock");
    ASSERT_NO_FATAL_FAILURE(unlocks());
  }
  for (const std::string way : {"Escape", "Cancel"}) {
    SCOPED_TRACE("after " + way);
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(unlock, {}));
    Typed("pw");
    CloseBy(unlock, way, kUnlockCancelX, kUnlockCancelY);
    NothingSent();
    TrayMenuEntry(kTrayUnlock);
    unlock = WaitWindow("Mirrant客户端已经锁定");
    ASSERT_NO_FATAL_FAILURE(unlocks());
  }
  {
    SCOPED_TRACE("typed with no Tab, after a Delete");
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(unlock, {}));
    // Delete's text is the DEL character: it must not reach the password.
    Press("Delete");
    Typed("pw-1");
    Press("Return");
    EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=false").empty());
    EXPECT_TRUE(WaitGone(unlock));
  }
}

// Account logins the service turns down, however its answers fall against
// the tray's polls: each ends in the failure message over the login window,
// with the keyboard, and the window's button takes the next login (a click
// on a greyed button sends nothing). The stand-in fails the login only after
// the tray has read the logout's off-line state twice (its poll and the
// login window's read of the login error), with no state between, or after
// two polls have read the logon going on.
class FailedLogins : public WindowStack, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(FailedLogins, EachEndsInTheMessageAndTheButtonTakesTheNext) {
  StartPeer(With(kOnline, GetParam()));
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端", 310, 120);
  ASSERT_FALSE(main.empty());
  WaitScreensOnline();
  ASSERT_TRUE(Poll([&] { return TrayIconEmbedded(); }));
  TrayMenuEntry(kTrayChangeAccount);
  const std::string login = Login();
  ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(login, {main}));
  Typed("user1");
  Press("Tab");
  Typed("wrong");
  constexpr int kTries = 5;
  for (int attempt = 1; attempt <= kTries + 1; ++attempt) {
    SCOPED_TRACE("login " + std::to_string(attempt));
    Click(login, kLoginButtonX, kLoginButtonY);
    ASSERT_FALSE(Request("REQUEST LOGIN", "type=1 result=0 account=user1 password=wrong").empty())
        << "the button took no click; shown: " << ShownWindows();
    if (attempt > kTries) break;  // the last try's button took the click
    const std::string box = Message();
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(box, {login, main}));
    if (attempt == 1) Shot("root", "login-failure-" + std::string(GetParam()[0].substr(2)) + ".png");
    Press("Return");
    EXPECT_TRUE(WaitGone(box));
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(login, {main}));
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, FailedLogins,
                         ::testing::Values(std::vector<std::string>{"--login-waits-for-polls", "2"},
                                           std::vector<std::string>{"--login-outlasts-poll"}),
                         [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
                           return info.index == 0 ? std::string("EndsAfterTheLogoutWasRead")
                                                  : std::string("OutlastsThePoll");
                         });

// The unlock window's failure message goes with its window. A program
// started locked; each row begins with the unlock window on top with the
// keyboard and a wrong password typed into it.
TEST_F(WindowStack, UnlockFailureMessageGoesWithItsWindow) {
  StartPeer(With(kOnline, {"--set", "base.locked=true", "--set", "base.openlock=true", "--set",
                           "base.lockpsw=" + lock_password::Hash("pw-1", 1000)}));
  StartApp();
  std::string unlock = UnlockFromTray();
  ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(unlock, {}));
  {
    SCOPED_TRACE("Return: the message after the shake, within the wait of the row with Escape");
    Typed("wrong");
    Press("Return");
    const std::string box = WaitWindow("Mirrant客户端", 296, 114, kShakeWaitMs);
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(box, {unlock}));
    Press("Return");
    EXPECT_TRUE(WaitGone(box));
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(unlock, {}));
  }
  {
    SCOPED_TRACE("the message, then the tray's 解锁: the message goes, the window takes the keys");
    Typed("wrong");
    Press("Return");
    const std::string box = Message();
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(box, {unlock}));
    TrayMenuEntry(kTrayUnlock);
    EXPECT_TRUE(WaitGone(box)) << ShownWindows();
    unlock = WaitWindow("Mirrant客户端已经锁定");
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(unlock, {}));
    NothingSent();
  }
  {
    SCOPED_TRACE("Return and Escape at once: closed while it shakes, no message over no window");
    Typed("wrong");
    // One batch: Escape reaches the window before the shake's first step.
    Run({"xdotool", "key", "--delay", "0", "Return", "Escape"});
    EXPECT_TRUE(WaitGone(unlock));
    const std::string box = WaitWindow("Mirrant客户端", 296, 114, kShakeWaitMs);
    EXPECT_TRUE(box.empty()) << ShownWindows();
    // The next opening takes typed keys: the right password unlocks.
    TrayMenuEntry(kTrayUnlock);
    unlock = WaitWindow("Mirrant客户端已经锁定");
    ASSERT_NO_FATAL_FAILURE(OnTopWithKeyboard(unlock, {}));
    Typed("pw-1");
    Press("Return");
    EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=false").empty());
    EXPECT_TRUE(WaitGone(unlock));
  }
}

}  // namespace
