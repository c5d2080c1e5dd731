// The real quorvia on an X server of the test's own (Xvfb) with trayer as
// the system tray and the Python stand-in of the service: start-up and
// single instance, the main window, settings, lock and unlock, the VPN
// panel. Windows are found by title and driven with xdotool (there is no
// window manager); screenshots of each screen go to the artefacts folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/artefacts.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xvfb.h"
#include "tray/bridge/lock_password.h"

using quorv::test::ChildProcess;
using quorv::test::TempDir;

namespace {

constexpr const char* kInstanceKey = "B932E9DE-3119-407D-8C67-DC7E5A19E042";
const std::string kProgram = std::string(QUORV_BINARY_DIR) + "/src/tray/quorvia";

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
    return {"env", "DISPLAY=" + x.display(), "HOME=" + tmp.file("home"), "XDG_RUNTIME_DIR=" + tmp.file(runtime),
            "XDG_CONFIG_HOME=" + tmp.file("config"), "QUORV_ANALYTICS_DIR=" + tmp.file("ga"),
            "QUORV_SERVICE_SOCKET=" + socket_path, "QT_QUICK_BACKEND=software", "LANGUAGE=" + language,
            // The language list only: a LANG whose locale is not installed
            // makes Qt write the window titles in another encoding.
            "LANG=C.UTF-8", "ASAN_OPTIONS=detect_leaks=0", kProgram};
  }

  void StartApp(const std::string& runtime = "run", const std::string& language = "zh_CN") {
    app = std::make_unique<ChildProcess>(AppCommand(runtime, language));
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
  std::string WaitWindow(const std::string& title, int timeout_ms = 30000) {
    std::string found;
    quorv::test::wait_until(
        [&] {
          auto w = Windows(title);
          if (w.empty()) return false;
          found = w.front();
          return true;
        },
        timeout_ms);
    return found;
  }
  void Click(const std::string& window, int x_pos, int y_pos) {
    Run({"xdotool", "mousemove", "--window", window, std::to_string(x_pos), std::to_string(y_pos), "click", "1"});
  }
  void Type(const std::string& window, const std::string& text) {
    Run({"xdotool", "windowfocus", "--sync", window});
    Run({"xdotool", "type", "--delay", "20", text});
  }
  void Key(const std::string& window, const std::string& key) {
    Run({"xdotool", "windowfocus", "--sync", window});
    Run({"xdotool", "key", key});
  }

  // Saves the window's picture and checks it is not blank.
  void Shot(const std::string& window, const std::string& name) {
    const std::string path = quorv::test::ArtefactPath("tray-" + name);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the frame be painted
    Run({"import", "-window", window, path});
    const std::string stats = Run({"convert", path, "-format", "%[fx:standard_deviation] %k", "info:"});
    std::istringstream in(stats);
    double deviation = 0;
    int colours = 0;
    in >> deviation >> colours;
    EXPECT_GT(deviation, 0.02) << name << ": " << stats;
    EXPECT_GT(colours, 50) << name << ": " << stats;
  }

  // The peer's next request line holding `text` (and `also`).
  std::string Request(const std::string& text, const std::string& also = "") {
    for (;;) {
      std::string line = peer->read_line();
      if (line.empty()) return "";
      if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) return line;
    }
  }

  bool TrayIconEmbedded() {
    // trayer reparents the icon's window into its own: the tree then shows
    // the icon below trayer's panel.
    const std::string tree = Run({"xwininfo", "-root", "-tree"});
    const size_t panel = tree.find("\"panel\"");
    return panel != std::string::npos && tree.find("quorvia", panel) != std::string::npos;
  }

  quorv::test::XServer x{{"-screen", "0", "1024x768x24"}};
  TempDir tmp;
  std::string socket_path = tmp.file("service.sock");
  std::unique_ptr<ChildProcess> trayer, peer, app;
};

const std::vector<std::string> kOnline = {"--set", "base.hostname=myhost", "--set", "base.fastcode=k123456789",
                                          "--set", "base.user=user1",      "--set", "base.lastuser=user1",
                                          "--set", "base.password=abc"};

TEST_F(TrayDesktop, StartsOnceWithIconAndWindow) {
  StartPeer(kOnline);
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty()) << Run({"xwininfo", "-root", "-tree"});
  EXPECT_TRUE(quorv::test::wait_until([&] { return TrayIconEmbedded(); }, 20000))
      << Run({"xwininfo", "-root", "-tree"});
  ASSERT_FALSE(Request("key=hostname").empty());
  Shot(main, "main-zh.png");

  // The first run makes the login item.
  EXPECT_NE(quorv::test::read_file(tmp.file("config/autostart/quorvia.desktop")).find("Exec=\"" + kProgram + "\""),
            std::string::npos);

  // A second launch answers through the first and ends.
  ChildProcess second(AppCommand());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(Windows("Mirrant客户端").size(), 1u);

  // Another runtime folder is another user's session: a second instance.
  ChildProcess other(AppCommand("run2"));
  EXPECT_TRUE(quorv::test::wait_until([&] { return Windows("Mirrant客户端").size() == 2; }, 30000));
}

TEST_F(TrayDesktop, EnglishLocale) {
  StartPeer(kOnline);
  StartApp("run", "en_US");
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty());
  ASSERT_FALSE(Request("key=hostname").empty());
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

  std::vector<std::string> options = kOnline;
  options.insert(options.end(), {"--set", "base.locked=TRUE", "--set", "base.onlyservice=false"});
  StartPeer(options);
  StartApp();
  ASSERT_FALSE(Request("key=onlyservice").empty());
  EXPECT_TRUE(Windows("Mirrant客户端").empty());
  // "onlyservice" "false": the login items are left alone.
  EXPECT_TRUE(quorv::test::read_file(tmp.file("config/autostart/quorvia.desktop")).empty());

  // A second launch's "show" opens the unlock window while locked.
  ChildProcess second(AppCommand());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(WaitWindow("Mirrant客户端已经锁定").empty());
}

TEST_F(TrayDesktop, SettingsWriteTheAccessPassword) {
  StartPeer(kOnline);
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty());
  ASSERT_FALSE(Request("key=hostname").empty());
  Click(main, 75, 94);  // 高级设置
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
}

TEST_F(TrayDesktop, LockStoresAHashAndUnlockChecksIt) {
  std::vector<std::string> options = kOnline;
  StartPeer(options);
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty());
  ASSERT_FALSE(Request("key=hostname").empty());
  // The status menu's lock entry: the lock window, as no password is set.
  Click(main, 26, 28);
  for (int i = 0; i < 4; ++i) Run({"xdotool", "key", "Down"});
  Run({"xdotool", "key", "Return"});
  const std::string lock = WaitWindow("锁定Mirrant客户端");
  ASSERT_FALSE(lock.empty());
  Type(lock, "pw-1");
  Run({"xdotool", "key", "Tab"});
  Type(lock, "pw-1");
  Run({"xdotool", "key", "Return"});
  const std::string stored = Request("REQUEST SET_SETTING", "key=lockpsw");
  const size_t at = stored.find("value=");
  ASSERT_NE(at, std::string::npos);
  const std::string hash = stored.substr(at + 6);
  EXPECT_EQ(hash.rfind("pbkdf2-sha256$100000$", 0), 0u) << hash;
  EXPECT_EQ(hash.find("pw-1"), std::string::npos);
  EXPECT_TRUE(lock_password::Verify(hash, "pw-1"));
  // Python's own PBKDF2 agrees.
  const std::string check = quorv::test::run_program(
      {"python3", "-c",
       "import base64,hashlib,sys\nalg,n,s,k=sys.argv[1].split('$')\n"
       "print(hashlib.pbkdf2_hmac('sha256',b'pw-1',base64.b64decode(s),int(n))==base64.b64decode(k))",
       hash});
  EXPECT_EQ(check, "True\n");
  EXPECT_TRUE(quorv::test::wait_until([&] { return Windows("Mirrant客户端").empty(); }));

  // The tray's open entry, reached by a second launch: the unlock window.
  ChildProcess second(AppCommand());
  EXPECT_EQ(second.wait(), 0);
  const std::string unlock = WaitWindow("Mirrant客户端已经锁定");
  ASSERT_FALSE(unlock.empty());
  Shot(unlock, "unlock.png");
  Key(unlock, "Tab");
  Type(unlock, "pw-1");
  Run({"xdotool", "key", "Return"});
  EXPECT_FALSE(Request("REQUEST SET_SETTING", "key=locked value=false").empty());
  EXPECT_FALSE(WaitWindow("Mirrant客户端").empty());
}

TEST_F(TrayDesktop, VpnPanelAndCopy) {
  std::vector<std::string> options = kOnline;
  options.insert(options.end(),
                 {"--vpn-groups", R"({"grps":[{"id":3,"name":"empty","type":1},{"id":7,"name":"office","type":1}]})",
                  "--vpn-members",
                  R"(7={"group_id":7,"mbrs":[{"ip_address":"10.8.0.6","is_online":true,"name":"bob","type":1},)"
                  R"({"ip_address":"10.8.0.9","is_online":false,"name":"carol","type":2}]})"});
  StartPeer(options);
  StartApp();
  const std::string main = WaitWindow("Mirrant客户端");
  ASSERT_FALSE(main.empty());
  ASSERT_FALSE(Request("key=hostname").empty());
  Click(main, 150, 94);  // VPN
  ASSERT_FALSE(Request("GET_VPN_MEMBERS").empty());
  Shot(main, "vpn.png");
}

}  // namespace
