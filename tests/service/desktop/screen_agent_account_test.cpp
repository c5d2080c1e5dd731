// Whose rights the real screen agent (quorvad -a as root, in namespaces of its
// own) reads another account's X server with. The account is the one of the
// file XAUTHORITY names, taken once at the start and only when no one else
// could have put the file there; the X work for it runs in a process of that
// account's, so no reply of its server is read by root, a crash of that
// process ends only that process, and root's cookies are beyond its reach.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account_agent.h"
#include "agent_process.h"
#include "protocol/wire_constants.h"
#include "service/desktop/screen_agent_records.h"
#include "session_display.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/process_cpu.h"
#include "support/quorvad_host.h"
#include "support/temp_dir.h"
#include "support/x_display_proxy.h"
#include "support/x_recorder.h"
#include "support/xvfb.h"

namespace quorv {
namespace {

using test::AccountCredentials;
using test::AccountSession;
using test::Agent;
using test::Children;
using test::Credentials;
using test::HeldThread;
using test::kAccount;
using test::ReadyXWork;
using test::Status;
using test::ThreadNamed;
using test::XWorkProcess;

constexpr const char* kDisplay = test::kSessionDisplay;
const std::vector<std::string> kScreen{"-screen", "0", "320x240x24"};

// Under ThreadSanitizer, the account's process that a test ends by a fault
// writes a report of that fault, which is the test's doing, not a finding:
// the agent's reports (and its processes') go to `folder` instead of the
// run's, and the test looks there for one of the agent's own.
std::vector<std::string> SanitizerReportsIn(const std::string& folder) {
  const char* options = std::getenv("TSAN_OPTIONS");
  if (!options) return {};
  if (::mkdir(folder.c_str(), 01777) != 0 || ::chmod(folder.c_str(), 01777) != 0) return {};
  std::string kept;
  std::istringstream in(options);
  for (std::string option; std::getline(in, option, ':');) {
    if (option.rfind("log_path=", 0) == 0) option = "log_path=" + folder + "/report";
    kept += (kept.empty() ? "" : ":") + option;
  }
  return {"TSAN_OPTIONS=" + kept};
}

// Whether `folder` holds a sanitizer report of process `pid`.
bool HasReportOf(const std::string& folder, pid_t pid) {
  struct stat st;
  return ::stat((folder + "/report." + std::to_string(pid)).c_str(), &st) == 0;
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// What the until_frame step of `client`'s steps saw (agent_process.h's
// FrameSeen).
std::string FrameOf(test::ChildProcess& client) {
  const std::string rest = client.wait_for("FRAME ", test::kAgentFrameWaitSeconds * 1000);
  return rest.empty() ? "<no frame>" : test::FrameSeen("FRAME " + rest);
}

// A session's file in /tmp (everyone's to write, sticky): refused by the
// walk, with its line; the account's server is not served, and neither is
// the one another user stands up with a file of theirs at the same path
// once the session is over, nor does their X client read a key of the
// controller's.
TEST(ScreenAgentAccount, FileWhereOthersMayWriteIsRefusedAndWhoeverMakesItNextGetsNothing) {
  SKIP_UNLESS_READY("Xvfb", "xev", "xdotool", "xauth", "stdbuf");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              ASSERT_TRUE(test::MountServiceFolders());
              ASSERT_TRUE(test::MakeSocketFolder());
              test::OtherUser nobody;
              ASSERT_TRUE(nobody.ok());
              const std::string session = "/tmp/xauth_sess";
              ASSERT_TRUE(test::WriteAuthority(session, kAccount));
              test::XServer account(kScreen, "Xvfb", "", kDisplay, test::OtherUser::Command({}, kAccount));
              ASSERT_TRUE(account.ok());
              auto agent = Agent(kDisplay, session);
              EXPECT_EQ(agent->wait_for("quorvad: XAUTHORITY="),
                        "/tmp/xauth_sess: the folder /tmp may be written by "
                        "others than its owner; the screen agent serves root's X servers only");
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              EXPECT_NE(test::read_file(test::kServiceLogPath)
                            .find("[Main] XAUTHORITY=/tmp/xauth_sess: the folder /tmp may be written by others than "
                                  "its owner; the screen agent serves root's X servers only"),
                        std::string::npos);
              {
                SCOPED_TRACE("the session's server");
                auto client = test::AgentClient(test::ControllerSteps());
                test::ExpectAnsweredAsAway(*client);
                EXPECT_EQ(client->read_line(), "DONE");
              }

              // The session ends; nobody takes the path over.
              EXPECT_EQ(account.stop(), 0);
              ASSERT_EQ(::unlink(session.c_str()), 0);
              EXPECT_EQ(test::run_program(
                            test::OtherUser::Command({"xauth", "-q", "-f", session, "add", kDisplay,
                                                      "MIT-MAGIC-COOKIE-1", "fedcba9876543210fedcba9876543210"})),
                        "");
              test::XServer theirs(kScreen, "Xvfb", "", kDisplay, test::OtherUser::Command({}));
              ASSERT_TRUE(theirs.ok());
              test::KeyReader keys;
              ASSERT_TRUE(keys.WaitReady());
              {
                SCOPED_TRACE("nobody's server");
                auto client = test::AgentClient(test::ControllerSteps());
                test::ExpectAnsweredAsAway(*client);
                EXPECT_EQ(client->read_line(), "DONE");
              }
              EXPECT_EQ(keys.PressesBefore("F3"), "");
              test::ExpectPointerWhereItStarted();
              test::ExpectEndsCleanly(*agent);
            }));
}

// The account's folder writable by its group: a member of that group could
// have put the file there, so it is refused with its line, and the X work is
// not the account's.
TEST(ScreenAgentAccount, FileInAFolderItsGroupMayWriteIsRefusedAndNothingRunsAsTheAccount) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              const std::string folder = file.substr(0, file.rfind('/'));
              ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
              auto agent = Agent(kDisplay, file);
              const std::string why = ": the folder " + folder +
                                      " may be written by others than its owner; the screen agent serves root's X "
                                      "servers only";
              EXPECT_EQ(agent->wait_for("quorvad: XAUTHORITY="), file + why);
              // Both lines come before the agent listens.
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const std::string log = test::read_file(test::kServiceLogPath);
              EXPECT_NE(log.find("[Main] XAUTHORITY=" + file + why), std::string::npos) << log;
              EXPECT_EQ(log.find("the X work runs as"), std::string::npos) << log;
              test::ExpectEndsCleanly(*agent);
            }));
}

// Root's agent started with supplementary groups (root's group among them),
// for an account whose primary group is not its uid's number: the account's
// process has the account's uid and the group the password database gives
// it, and no other group.
TEST(ScreenAgentAccount, AccountsProcessHasTheAccountsOwnGroupAloneWhateverGroupsTheAgentHas) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession(test::kOtherGroupUid);
              ASSERT_NE(file, "");
              auto agent = Agent(kDisplay, file, {}, {"setpriv", "--groups=0,4"});
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              std::string groups = Status(agent->pid(), "Groups");
              groups.erase(groups.find_last_not_of(' ') + 1);
              ASSERT_EQ(groups, "0 4") << "the agent's own groups";
              const pid_t worker = ReadyXWork(agent->pid());
              ASSERT_GT(worker, 0) << "no process of the account's";
              EXPECT_EQ(Credentials(worker), AccountCredentials(test::kOtherGroupUid, test::kOtherGroupGid));
              test::ExpectEndsCleanly(*agent);
            }));
}

// The session's file in a folder of the account's, named through a link in
// /tmp: its server is served by a process of the account's (no other group,
// not dumpable), which captures by shared memory as the server's own
// clients do; a second agent is refused as ever; a stop ends that process
// with the keyboard mapping given back, and leaves none behind.
TEST(ScreenAgentAccount, AccountsServerIsServedByAProcessOfTheAccountsThroughALinkToItsFile) {
  SKIP_UNLESS_READY("Xvfb", "xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              const std::string link = "/tmp/xauth-link";
              ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
              // The server reads every cookie of its file, whatever display
              // it names: the proxy's passes.
              test::XServer x(With(kScreen, {"-auth", file}), "Xvfb", "", "", test::OtherUser::Command({}, kAccount));
              ASSERT_TRUE(x.ok());
              test::XDisplayProxy proxy(test::kSessionDisplayNumber, x.display());
              ASSERT_TRUE(proxy.ok());
              // Open to every client, as an X server's own socket is.
              ASSERT_EQ(::chmod("/tmp/.X11-unix/X5", 0777), 0);
              const std::vector<std::string> mapping = test::KeyboardMapping(kDisplay);
              auto agent = Agent(kDisplay, link);
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const pid_t worker = ReadyXWork(agent->pid());
              EXPECT_GT(worker, 0) << "no process of the account's";
              auto client = test::AgentClient({"enum",
                                               "param",
                                               "0",
                                               "select",
                                               "0",
                                               "until_frame",
                                               "30",
                                               "frames",
                                               "20",
                                               "plain",
                                               "-",
                                               "input",
                                               test::to_hex(test::MouseMessage(1, 8192, 8192)),
                                               "type",
                                               "1",
                                               "\xe4\xb8\xad",
                                               "frames_until",
                                               "/tmp/x-never",
                                               "60",
                                               "plain",
                                               "-"});
              test::ExpectHeadSelectedAndFramed(*client);
              EXPECT_EQ(client->read_line(), "FRAMES frames=20 none=0 reselect=0 bad=0");
              EXPECT_EQ(client->read_line(), "INPUT len=0");
              EXPECT_EQ(client->read_line(), "INPUT len=0");
              test::ExpectPointerReaches(kDisplay, 80, 60);
              EXPECT_NE(test::KeyboardMapping(kDisplay), mapping) << "the text bound no spare keycode";

              EXPECT_EQ(Credentials(worker), AccountCredentials());
              // Each frame a shared-memory image: the server could attach the
              // segment, which a process of root's would have made root's.
              int most = 0;
              for (const test::XProxyLink& l : proxy.Links()) most = std::max(most, l.shm);
              EXPECT_GE(most, 20) << "MIT-SHM requests of the busiest connection";

              auto second = Agent(kDisplay, link);
              EXPECT_NE(second->wait_for("quorvad: a quorvad screen agent")
                            .find("(pid " + std::to_string(agent->pid()) + ") already serves"),
                        std::string::npos);
              const int second_status = second->wait();
              EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 255) << second_status;

              test::ExpectEndsCleanly(*agent);
              EXPECT_EQ(client->read_line(), "CLOSED");
              EXPECT_FALSE(ProcessAlive(worker));
              EXPECT_EQ(test::KeyboardMapping(kDisplay), mapping)
                  << test::MappingChanges(mapping, test::KeyboardMapping(kDisplay));
            }));
}

// The account's process ended by a signal, as a reply that broke a parser
// ends it: its connection closes, the agent lives and answers a connection
// that comes before the next process is ready as for a display that is
// away, then serves again through a new process. The agent's keeper of that
// process is held still while the process ends and the connection comes and
// is answered, so that the agent has surely not seen the end yet (the hand-
// over to the ended process fails) and no new process is there.
TEST(ScreenAgentAccount, AccountsProcessThatEndsIsStartedAgainAndTheAgentAnswersAsAwayMeanwhile) {
  SKIP_UNLESS_READY("Xvfb", "xauth");
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        const std::string file = AccountSession();
        ASSERT_NE(file, "");
        test::XServer x(With(kScreen, {"-auth", file}), "Xvfb", "", kDisplay, test::OtherUser::Command({}, kAccount));
        ASSERT_TRUE(x.ok());
        const std::string reports = "/tmp/x-sanitizer";
        auto agent = Agent(kDisplay, file, SanitizerReportsIn(reports));
        ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
        const pid_t worker = ReadyXWork(agent->pid());
        ASSERT_GT(worker, 0);
        const std::vector<std::string> served{"enum", "param", "0", "select", "0", "until_frame", "30"};
        std::vector<std::string> held = served;
        // Frames until the connection closes.
        held.insert(held.end(), {"frames_until", "/tmp/x-never", "60", "plain", "-"});
        auto first = test::AgentClient(held);
        EXPECT_EQ(FrameOf(*first), "width=320 height=240 reselects=0");

        const pid_t keeper = ThreadNamed(agent->pid(), "x-work keeper");
        ASSERT_GT(keeper, 0);
        std::unique_ptr<test::ChildProcess> away;
        {
          HeldThread held(keeper);
          ASSERT_TRUE(held.held());
          ASSERT_EQ(::kill(worker, SIGSEGV), 0);
          EXPECT_TRUE(test::wait_until([&] { return !ProcessAlive(worker); }, test::kPeerWaitMs, 10));
          EXPECT_EQ(first->read_line(), "CLOSED");
          // Answered as away, then asking on until the connection closes.
          away = test::AgentClient({"enum", "param", "0", "select", "0", "frames", "3", "plain", "-", "frames_until",
                                    "/tmp/x-never", "60", "plain", "-"});
          EXPECT_EQ(away->read_line(), "CONNECTED");
          EXPECT_EQ(away->read_line(), "ENUM count=0");
          EXPECT_EQ(away->read_line(), "PARAM index=0 name=unknown left=0 top=0 right=0 bottom=0 bits=32");
          EXPECT_EQ(away->read_line(), "SELECT len=0");
          EXPECT_EQ(away->read_line(), "FRAMES frames=0 none=3 reselect=0 bad=0");
        }

        const pid_t next = ReadyXWork(agent->pid(), worker);
        ASSERT_GT(next, 0);
        // Closed at its next request once a new process is ready, so that
        // the service connects again and is handed to it.
        EXPECT_EQ(away->read_line(), "CLOSED");
        auto again = test::AgentClient(served);
        EXPECT_EQ(FrameOf(*again), "width=320 height=240 reselects=0");
        EXPECT_EQ(Credentials(next), AccountCredentials());
        const std::string ended = "[AgentServer] the X work's process " + std::to_string(worker) + " ended ";
        EXPECT_TRUE(
            test::wait_until([&] { return test::read_file(test::kServiceLogPath).find(ended) != std::string::npos; },
                             test::kPeerWaitMs, 20));
        test::ExpectEndsCleanly(*agent);
        EXPECT_FALSE(HasReportOf(reports, agent->pid()));
      }));
}

// A process of the account's that ends as soon as it starts (a reply that
// breaks it at each start, say) is started again at the display's pace, one
// start an interval, not in a loop of forks and log lines.
TEST(ScreenAgentAccount, AProcessThatEndsAtEachStartIsStartedAgainOnceAnInterval) {
  SKIP_UNLESS_READY("Xvfb", "xauth");
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        const std::string file = AccountSession();
        ASSERT_NE(file, "");
        auto agent = Agent(kDisplay, file);
        ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
        ASSERT_GT(XWorkProcess(agent->pid()), 0);
        const auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> started;
        // Each process of the account's ended as soon as it is seen.
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(4)) {
          for (pid_t pid : Children(agent->pid())) {
            if (std::find(started.begin(), started.end(), pid) == started.end()) started.push_back(pid);
            ::kill(pid, SIGKILL);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const long long elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LE(started.size(), static_cast<size_t>(1 + elapsed / static_cast<long long>(kDisplayRetryMs)));
        EXPECT_GE(started.size(), 2u) << "no process was started again";
        test::ExpectEndsCleanly(*agent);
      }));
}

// The account's server answers the keymap read at a text with one key's
// symbol count 65,535, past the reply's end, which the keymap's parser
// trusts: the process that reads it is the account's, and it ends with
// nothing of the text typed; the agent lives, with no sanitizer report of
// its own. Once the server answers soundly, a new process of the account's
// types the next text, read by an X client on the server, and frames come.
TEST(ScreenAgentAccount, KeymapReplyThatBreaksItsParserEndsOnlyTheAccountsProcess) {
  SKIP_UNLESS_READY("Xvfb", "xauth");
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        const std::string file = AccountSession();
        ASSERT_NE(file, "");
        test::XServer x(With(kScreen, {"-auth", file}), "Xvfb", "", "", test::OtherUser::Command({}, kAccount));
        ASSERT_TRUE(x.ok());
        // Only the first keymap reply broken: the one the first text reads.
        // The proxy is the account's, as the server it stands for: the
        // keymap is read from a server of the reader's own account only.
        test::OtherUser copy;
        ASSERT_TRUE(copy.ok());
        test::XDisplayProxy proxy(test::kSessionDisplayNumber, x.display(),
                                  {"--rewrite", "xkb-syms", "--rewrite-times", "1"}, &copy, kAccount);
        ASSERT_TRUE(proxy.ok());
        ASSERT_EQ(::chmod("/tmp/.X11-unix/X5", 0777), 0);
        // Straight on the server: its keymap replies are not the proxy's
        // to break. The account's file has the cookie under the proxy's
        // display: the same one under the server's, in a file of root's.
        const std::string direct = "/tmp/xauth-direct";
        ASSERT_EQ(test::run_program({"xauth", "-q", "-f", direct, "add", x.display(), "MIT-MAGIC-COOKIE-1",
                                     "0123456789abcdef0123456789abcdef"}),
                  "");
        ::setenv("XAUTHORITY", direct.c_str(), 1);
        test::XRecorder recorder(x.display());
        ASSERT_TRUE(recorder.WaitReady());
        ::setenv("XAUTHORITY", file.c_str(), 1);
        const std::string reports = "/tmp/x-sanitizer";
        auto agent = Agent(kDisplay, file, SanitizerReportsIn(reports));
        ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
        const pid_t worker = ReadyXWork(agent->pid());
        EXPECT_GT(worker, 0) << "no process of the account's";
        EXPECT_EQ(Credentials(worker), AccountCredentials());

        // Each client open until its text is typed (or its reader ended):
        // input ends with its connection.
        const std::string broken_close = "/tmp/x-broken-close", sound_close = "/tmp/x-sound-close";
        auto broken = test::AgentClient({"enum", "param", "0", "select", "0", "until_frame", "30", "type", "2", "xy",
                                         "frames", "3", "plain", "-", "wait", broken_close});
        test::ExpectHeadSelectedAndFramed(*broken);
        EXPECT_NE(proxy.NextRewrite(), "") << "no keymap reply broken";
        // Whether the broken reply ends its reader depends on what lies past
        // the reply in that process (a build without sanitizers, or with
        // ThreadSanitizer's layout, may read mapped memory there and have the
        // keymap refused); either way only the account's process read it,
        // and the agent lives.
        const bool reader_ended = test::wait_until([&] { return !ProcessAlive(worker); }, 5000, 20);
        ASSERT_TRUE(ProcessAlive(agent->pid())) << "the agent ended";
        if (!reader_ended) {
          EXPECT_TRUE(recorder.WaitUntil([](const std::vector<test::XInputEvent>& events) {
            return test::XRecorder::TypedOf(events) == "xy";
          })) << "typed: "
              << recorder.Typed();
        }
        ASSERT_TRUE(test::write_file(broken_close, ""));
        broken->wait();
        pid_t next = worker;
        if (reader_ended) {
          const std::string ended = "[AgentServer] the X work's process " + std::to_string(worker) + " ended ";
          EXPECT_TRUE(
              test::wait_until([&] { return test::read_file(test::kServiceLogPath).find(ended) != std::string::npos; },
                               test::kPeerWaitMs, 20));
          next = ReadyXWork(agent->pid(), worker);
          ASSERT_GT(next, 0) << "no new process of the account's";
        }
        EXPECT_EQ(Credentials(next), AccountCredentials());
        auto sound = test::AgentClient({"enum", "param", "0", "select", "0", "until_frame", "30", "type", "2", "ab",
                                        "frames", "3", "plain", "-", "wait", sound_close});
        test::ExpectHeadSelectedAndFramed(*sound);
        EXPECT_EQ(sound->read_line(), "INPUT len=0");
        EXPECT_EQ(sound->read_line(test::kAgentFrameWaitSeconds * 1000), "FRAMES frames=3 none=0 reselect=0 bad=0");
        // "xy" reaches the server only where its reader lived (typed then
        // without the refused keymap); "ab" comes last either way.
        EXPECT_TRUE(recorder.WaitUntil([&](const std::vector<test::XInputEvent>& events) {
          const std::string typed = test::XRecorder::TypedOf(events);
          return typed == (reader_ended ? "ab" : "xyab");
        })) << "typed: "
            << recorder.Typed();
        ASSERT_TRUE(test::write_file(sound_close, ""));
        EXPECT_EQ(sound->read_line(), "GO");
        EXPECT_EQ(sound->read_line(), "DONE");
        EXPECT_EQ(next, XWorkProcess(agent->pid())) << "the sound keymap ended its reader too";

        test::ExpectEndsCleanly(*agent);
        EXPECT_FALSE(HasReportOf(reports, agent->pid()));
        // The account's process's report is its own; the agent has none.
        const std::string said = agent->read_all(2000) + test::read_file(test::kServiceLogPath);
        EXPECT_EQ(said.find("==" + std::to_string(agent->pid()) + "=="), std::string::npos) << said;
      }));
}

// The agent started before the session: no file yet at XAUTHORITY, in a
// folder of the account's. The account is the folder's (only it and root can
// make the file there); the file and the server that come later are served
// by a process of that account's.
TEST(ScreenAgentAccount, FileThatIsNotThereYetIsTheAccountOfItsFolderAndIsWaitedFor) {
  SKIP_UNLESS_READY("Xvfb", "xauth");
  EXPECT_EQ(
      0, test::run_in_net_namespace([] {
        const std::string file = AccountSession();
        ASSERT_NE(file, "");
        ASSERT_EQ(::unlink(file.c_str()), 0);
        auto agent = Agent(kDisplay, file);
        ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
        const pid_t worker = ReadyXWork(agent->pid());
        EXPECT_GT(worker, 0) << "no process of the account's";
        auto client = test::AgentClient({"enum", "param", "0", "select", "0", "until_frame", "30"});
        EXPECT_EQ(client->read_line(), "CONNECTED");
        EXPECT_EQ(client->read_line(), "ENUM count=0");
        EXPECT_EQ(client->read_line(), "PARAM index=0 name=unknown left=0 top=0 right=0 bottom=0 bits=32");
        EXPECT_EQ(client->read_line(), "SELECT len=0");

        // The session comes: its file, then its server, which asks for
        // the file's cookie.
        ASSERT_EQ(test::run_program(test::OtherUser::Command({"xauth", "-q", "-f", file, "add", kDisplay,
                                                              "MIT-MAGIC-COOKIE-1", "0123456789abcdef0123456789abcdef"},
                                                             kAccount)),
                  "");
        test::XServer x(With(kScreen, {"-auth", file}), "Xvfb", "", kDisplay, test::OtherUser::Command({}, kAccount));
        ASSERT_TRUE(x.ok());
        EXPECT_EQ(FrameOf(*client), "width=320 height=240 reselects=1");
        EXPECT_EQ(Credentials(worker), AccountCredentials());
        test::ExpectEndsCleanly(*agent);
      }));
}

// A listener of the account's on the display that prints the authority data
// of each client's set-up ("SETUP <hex>", empty hex for none) and closes.
constexpr const char* kSetUpRecorder = R"(
import os, socket, sys
path = "/tmp/.X11-unix/X" + sys.argv[1]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(64)
print("READY", flush=True)
def exact(conn, n):
    data = b""
    while len(data) < n:
        more = conn.recv(n - len(data))
        if not more:
            return None
        data += more
    return data
while True:
    conn, _ = server.accept()
    head = exact(conn, 12)
    if head:
        order = "<" if head[0:1] == b"l" else ">"
        import struct
        _, _, _, _, name, data, _ = struct.unpack(order + "BBHHHHH", head)
        rest = exact(conn, (name + 3) // 4 * 4 + (data + 3) // 4 * 4)
        if rest is not None:
            print("SETUP " + rest[(name + 3) // 4 * 4:][:data].hex(), flush=True)
    conn.close()
)";

// Swaps the account's file with a link to another file, and back, as the
// account, until `stop` exists: "SWAPPING" once the first link is in place,
// "SWAPS <n>" at the end.
constexpr const char* kLinkSwapper = R"(
import os, shutil, sys
real, target, stop = sys.argv[1], sys.argv[2], sys.argv[3]
swaps = 0
while not os.path.exists(stop):
    os.symlink(target, real + ".link")
    os.rename(real + ".link", real)
    if swaps == 0:
        print("SWAPPING", flush=True)
    shutil.copyfile(real + ".copy", real + ".new")
    os.rename(real + ".new", real)
    swaps += 1
print("SWAPS %d" % swaps, flush=True)
)";

// `count` connections that ask for the heads, several open together: each
// is answered as for a display with no head, having met the listener there.
void AskHeads(int count) {
  auto clients = test::AgentClients(count, 10, {"enum"});
  EXPECT_EQ(clients->read_line(test::kAgentManyWaitMs), "MANY " + std::to_string(count) + " CONNECTED | ENUM count=0");
  EXPECT_EQ(clients->read_line(), "DONE");
}

// The cookies of the set-ups the recorder has printed so far ("" for a set-up
// with none). Each line is written before the connection it belongs to is
// answered, so once those are, nothing of theirs is still to come.
std::vector<std::string> SetUpCookies(test::ChildProcess& recorder) {
  std::vector<std::string> cookies;
  for (;;) {
    const std::string line = recorder.read_line(1000);
    if (line.rfind("SETUP", 0) != 0) return cookies;
    cookies.push_back(line.size() > 6 ? line.substr(6) : "");
  }
}

// The account puts a link to a root-only authority file at the agent's
// XAUTHORITY and kills its process, so that the next one starts with the link
// there; then it swaps its file with the link again and again while the
// agent's connections reach the account's listener on the display. Root's
// cookie never reaches the listener (whatever reads the file, at a process's
// start or at a connection, reads it as the account, which cannot read
// root's); the account's own does while its file is there, and none while the
// link is. The connections come from one client process, several at once, so
// that their count fits a busy machine's time.
TEST(ScreenAgentAccount, RootsCookieNeverReachesTheAccountWhoseFileIsSwappedWithALinkToRoots) {
  SKIP_UNLESS_READY("xauth");
  EXPECT_EQ(0, test::run_in_net_namespace([] {
              const std::string file = AccountSession();
              ASSERT_NE(file, "");
              const std::string ours = "0123456789abcdef0123456789abcdef";  // WriteAuthority's
              const std::string roots = "fedcba9876543210fedcba9876543210";
              const std::string root_file = test::AccountFolder(0) + "/xauth";
              ASSERT_TRUE(test::WriteAuthority(root_file, 0, roots));
              ASSERT_TRUE(test::WriteAuthority(file + ".copy", kAccount, ours));
              test::ChildProcess listener(test::OtherUser::Command(
                  {QUORV_PYTHON, "-u", "-c", kSetUpRecorder, std::to_string(test::kSessionDisplayNumber)}, kAccount));
              ASSERT_EQ(listener.read_line(), "READY");
              auto agent = Agent(kDisplay, file);
              ASSERT_TRUE(test::WaitForFile(kIpcScreenAgentPath));
              const pid_t first = ReadyXWork(agent->pid());
              ASSERT_GT(first, 0) << "no process of the account's";

              {
                SCOPED_TRACE("a process started with the link in place");
                ASSERT_EQ(test::run_program(test::OtherUser::Command({"ln", "-sfn", root_file, file}, kAccount)), "");
                ASSERT_EQ(::kill(first, SIGKILL), 0);
                ASSERT_GT(ReadyXWork(agent->pid(), first), 0) << "no new process of the account's";
                AskHeads(20);
                const std::vector<std::string> cookies = SetUpCookies(listener);
                EXPECT_FALSE(cookies.empty()) << "no set-up reached the listener";
                EXPECT_EQ(std::count(cookies.begin(), cookies.end(), ""), static_cast<long>(cookies.size()))
                    << "set-ups with a cookie (root's: " << std::count(cookies.begin(), cookies.end(), roots) << ")";
              }

              {
                SCOPED_TRACE("the file swapped with the link");
                const std::string stop = "/tmp/x-stop";
                test::ChildProcess swapper(test::OtherUser::Command(
                    {QUORV_PYTHON, "-u", "-c", kLinkSwapper, file, root_file, stop}, kAccount));
                ASSERT_EQ(swapper.read_line(), "SWAPPING");
                AskHeads(150);
                ASSERT_TRUE(test::write_file(stop, ""));
                const std::string swaps = swapper.wait_for("SWAPS ");
                const std::vector<std::string> cookies = SetUpCookies(listener);
                const long with_ours = std::count(cookies.begin(), cookies.end(), ours);
                const long without = std::count(cookies.begin(), cookies.end(), "");
                EXPECT_EQ(std::count(cookies.begin(), cookies.end(), roots), 0);
                // Both sides of the swap met: the file's cookie, and none
                // where the link to root's file was read.
                EXPECT_GE(with_ours, 1) << swaps << " swaps";
                EXPECT_GE(without, 1) << swaps << " swaps";
                EXPECT_EQ(with_ours + without, static_cast<long>(cookies.size()));
              }
              test::ExpectEndsCleanly(*agent);
            }));
}

}  // namespace
}  // namespace quorv
