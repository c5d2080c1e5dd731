// The X11 backends (screen capture, input injection) against real Xvfb
// servers, on the rules of their X connections: an X error the server
// answers must not end the process (a server that cannot reach the
// capturer's shared memory, in an IPC namespace of its own as a container's
// server is, refuses the MIT-SHM attach: the capture reads by copy instead),
// and neither must a server that ends: the backends then report themselves
// lost and never touch the display again.
#include "platform/input_injector.h"
#include "platform/screen_capture.h"
#include "platform/x_connection_linux.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/net_namespace.h"
#include "support/programs.h"
#include "support/quorvad_host.h"
#include "support/x_display_proxy.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Bool, Status) would rename what the headers
// above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

namespace quorv {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Runs `body` in a forked child; answers its wait status. What the child's
// Xlib does (handlers it installs, an exit) stays there.
int InChild(const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

int t_errorCode = 0;
int KeepError(Display*, XErrorEvent* event) {
  t_errorCode = event->error_code;
  return 0;
}

// 0 when the display offers MIT-SHM and refuses to attach a segment of this
// process with BadAccess; another code names the step that differed.
int ShmAttachRefused(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return 2;
  XSetErrorHandler(KeepError);
  if (!XShmQueryExtension(display)) return 3;
  XShmSegmentInfo segment{};
  segment.shmid = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (segment.shmid < 0) return 4;
  segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  shmctl(segment.shmid, IPC_RMID, nullptr);
  segment.readOnly = False;
  XShmAttach(display, &segment);
  XSync(display, False);
  return t_errorCode == BadAccess ? 0 : 5;
}

TEST(X11Display, ServerBeyondTheSharedMemoryIsReadByCopy) {
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  if (!test::have_program("unshare") || test::run_program({"sh", "-c", "unshare --ipc true && echo yes"}) != "yes\n") {
    GTEST_SKIP() << "cannot make an IPC namespace";
  }
  test::XServer x({"-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"}, "Xvfb", "", "",
                  {"unshare", "--ipc"});
  ASSERT_TRUE(x.ok());
  // The premise, checked where no handler of this process's can hide an
  // exit: the server has MIT-SHM and refuses this process's memory.
  const int premise = InChild([&] { return ShmAttachRefused(x.display()); });
  ASSERT_TRUE(WIFEXITED(premise) && WEXITSTATUS(premise) == 0) << "status " << premise;

  // A known fill: alpha, red, green, blue.
  std::string fill;
  for (int i = 0; i < kWidth * kHeight; ++i) fill += std::string("\xFF\x20\x80\xC0", 4);
  ASSERT_TRUE(test::DrawOnRoot(x.display(), 0, 0, kWidth, kHeight, fill));

  // In this process, with no handler of the test's: an X error the capturer
  // left to Xlib would end it here.
  platform::DisplayError error;
  std::unique_ptr<platform::ScreenCapturer> capturer = platform::OpenScreenCapturer(x.display(), &error);
  ASSERT_TRUE(capturer) << error.reason;
  const std::vector<platform::ScreenHead> heads = capturer->Heads();
  ASSERT_EQ(heads.size(), 1u);
  ASSERT_EQ(heads[0].width, kWidth);
  ASSERT_EQ(heads[0].height, kHeight);
  std::string pixels(static_cast<size_t>(kWidth) * 4 * kHeight, '\0');
  for (int round = 0; round < 2; ++round) {  // the second after the shared image was given up
    std::fill(pixels.begin(), pixels.end(), '\0');
    ASSERT_TRUE(capturer->Capture(heads[0], reinterpret_cast<uint8_t*>(&pixels[0]))) << "round " << round;
    EXPECT_EQ(pixels, fill) << "round " << round;
  }
  EXPECT_FALSE(capturer->Lost());
}

// A connection whose server ended is lost for good: far more calls than a
// client library's buffers hold must find the backends inert.
TEST(X11Display, BackendsOfAServerThatEndedAreLostAndTouchNothing) {
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  test::XServer x({"-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"});
  ASSERT_TRUE(x.ok());
  std::unique_ptr<platform::ScreenCapturer> capturer = platform::OpenScreenCapturer(x.display());
  std::unique_ptr<platform::InputInjector> injector = platform::OpenInputInjector(x.display());
  ASSERT_TRUE(capturer && injector);
  const std::vector<platform::ScreenHead> heads = capturer->Heads();
  ASSERT_EQ(heads.size(), 1u);
  std::string pixels(static_cast<size_t>(kWidth) * 4 * kHeight, '\0');
  ASSERT_TRUE(capturer->Capture(heads[0], reinterpret_cast<uint8_t*>(&pixels[0])));
  injector->MovePointer(3, 4);
  injector->TypeText(U"a\u00e9");  // binds spare keycodes, which the close gives back
  EXPECT_FALSE(capturer->Lost());
  EXPECT_FALSE(injector->Lost());

  x.stop();
  // The first calls meet the end; the ones after it must find the backends
  // inert.
  int seen = 0;
  for (int i = 0; i < 3000; ++i) {
    seen += static_cast<int>(capturer->Heads().size());
    seen += capturer->Capture(heads[0], reinterpret_cast<uint8_t*>(&pixels[0])) ? 1 : 0;
    injector->MovePointer(i % kWidth, i % kHeight);
    injector->Button(1, i % 2 == 0);
    injector->Wheel(1);
    injector->Key(0x61, i % 2 == 0);
    injector->Key(0x20ac, i % 2 == 0);  // a key the keymap lacks: bound first
    injector->TypeText(U"xy\u00fc");
  }
  EXPECT_EQ(seen, 0);
  EXPECT_TRUE(capturer->Lost());
  EXPECT_TRUE(injector->Lost());
  // Closing sends nothing either.
  capturer.reset();
  injector.reset();

  // The next server is a display like any other. (On another number: the
  // tests share /tmp, and another test's server may take the number freed.)
  test::XServer again({"-screen", "0", "80x60x24"});
  ASSERT_TRUE(again.ok());
  capturer = platform::OpenScreenCapturer(again.display());
  ASSERT_TRUE(capturer);
  EXPECT_FALSE(capturer->Lost());
  ASSERT_EQ(capturer->Heads().size(), 1u);
  EXPECT_EQ(capturer->Heads()[0].width, 80);
}

// Only the names libxcb reaches over TCP are TCP displays; every other name
// of a display, local ones however written and names libxcb takes for none,
// is not (the local ones are checked as local, the others refused).
TEST(X11Display, OnlyNamesLibxcbReachesOverTcpAreTcpDisplays) {
  const struct {
    const char* name;
    bool tcp;
  } cases[] = {
      {":5", false},           {"unix:5", false},         {"unix/localhost:5", false}, {"unix/anyhost:5", false},
      {":05", false},          {":5.1", false},           {"unix/:5", false},          {"localhost:5", true},
      {"127.0.0.1:5.0", true}, {"tcp/localhost:5", true}, {"inet6/::1:5", true},       {"decnet/host:5", false},
      {"localhost", false},    {"localhost:x", false},    {"localhost:-1", false},     {"localhost:5.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::IsTcpDisplay(c.name), c.tcp) << c.name;
  // The empty name is $DISPLAY.
  const char* saved = std::getenv("DISPLAY");
  const std::string before = saved ? saved : "";
  ::setenv("DISPLAY", "localhost:3", 1);
  EXPECT_TRUE(platform::IsTcpDisplay(""));
  ::setenv("DISPLAY", "unix/localhost:3", 1);
  EXPECT_FALSE(platform::IsTcpDisplay(""));
  if (saved) {
    ::setenv("DISPLAY", before.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

// A display opened by the empty name is $DISPLAY's: the reason of a failed
// open names the display reached (here a server whose answer to the heads'
// request does not fit its length), not the empty name it was asked by.
TEST(X11Display, AFailedOpenByTheEmptyNameNamesTheDisplayReached) {
  if (!test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              test::XServer x({"-screen", "0", "64x48x24"}, "Xvfb", "", ":6");
              ASSERT_TRUE(x.ok());
              test::XDisplayProxy proxy(5, ":6", {"--rewrite", "xinerama-count"});
              ASSERT_TRUE(proxy.ok());
              ::setenv("DISPLAY", ":5", 1);
              platform::DisplayError error;
              EXPECT_EQ(platform::OpenScreenCapturer("", &error), nullptr);
              EXPECT_EQ(error.reason, "the X server of display :5 sent a reply that does not fit its length");
            }));
}

}  // namespace
}  // namespace quorv
