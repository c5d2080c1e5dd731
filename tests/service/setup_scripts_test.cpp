// The set-up scripts a new user runs first: deps/install.sh with a stand-in
// apt-get first in PATH (the real dpkg-query decides what is missing), and the
// "passed on retry:" listing of ./test.sh over the output of a real ctest run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/child_process.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::have_program;
using quorv::test::OtherUser;
using quorv::test::read_file;
using quorv::test::run_program;
using quorv::test::TempDir;
using quorv::test::write_file;

const std::string kSource = QUORV_SOURCE_DIR;

// Runs `command` under bash in `dir`; answers its stdout and stderr followed
// by "status=N".
std::string bash(const std::string& dir, const std::string& command) {
  return run_program({"bash", "-c", "cd '" + dir + "' && { " + command + "; } 2>&1; echo \"status=$?\""});
}

// A stand-in apt-get that logs its arguments and whether the start policy
// file is in place while it installs; its install step ends with $STUB_STATUS.
class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ::mkdir(dir_.file("bin").c_str(), 0755));
    ASSERT_TRUE(write_file(dir_.file("bin/apt-get"),
                           "#!/bin/sh\n"
                           "echo \"apt-get $1\" >> \"$STUB_LOG\"\n"
                           "if [ \"$1\" = install ]; then\n"
                           "  for a in \"$@\"; do echo \"  $a\" >> \"$STUB_LOG\"; done\n"
                           "  if [ -x \"$QUORV_POLICY_RC\" ]; then echo policy-in-place >> \"$STUB_LOG\"; fi\n"
                           "  exit \"${STUB_STATUS:-0}\"\n"
                           "fi\n"));
    ASSERT_EQ(0, ::chmod(dir_.file("bin/apt-get").c_str(), 0755));
    ASSERT_TRUE(write_file(dir_.file("packages.txt"),
                           "# a list as deps/ has them\nbash\n\nquorv-package-nobody-has  # not installed\n"));
    ASSERT_TRUE(write_file(dir_.file("installed.txt"), "bash\ncoreutils # both installed\n"));
  }

  std::string Run(const std::string& list, int stub_status = 0) {
    return bash(dir_.path(), "PATH='" + dir_.file("bin") +
                                 "':$PATH STUB_LOG=stub.log STUB_STATUS=" + std::to_string(stub_status) +
                                 " QUORV_POLICY_RC='" + Policy() + "' bash '" + kSource + "/deps/install.sh' " + list);
  }
  std::string Policy() const { return dir_.file("policy-rc.d"); }
  std::string StubLog() const { return read_file(dir_.file("stub.log")); }
  bool PolicyExists() const { return ::access(Policy().c_str(), F_OK) == 0; }

  TempDir dir_;
};

TEST_F(InstallScript, SucceedsWithAndWithoutAPolicyFileAndKeepsTheMachinesOwn) {
  for (bool preexisting : {true, false}) {
    SCOPED_TRACE(preexisting ? "policy file already there" : "no policy file");
    const std::string own = "#!/bin/sh\n# the image's own\nexit 101\n";
    ::unlink(Policy().c_str());
    ::unlink(dir_.file("stub.log").c_str());
    if (preexisting) {
      ASSERT_TRUE(write_file(Policy(), own));
      ASSERT_EQ(0, ::chmod(Policy().c_str(), 0755));
    }
    std::string out = Run("packages.txt");
    EXPECT_NE(std::string::npos, out.find("installing: quorv-package-nobody-has\n")) << out;
    EXPECT_NE(std::string::npos, out.find("status=0")) << out;
    std::string log = StubLog();
    EXPECT_NE(std::string::npos, log.find("apt-get update\n")) << log;
    EXPECT_NE(std::string::npos, log.find("  quorv-package-nobody-has\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("  bash\n")) << "an installed package is not installed again";
    EXPECT_NE(std::string::npos, log.find("policy-in-place")) << "services must not start during the install";
    if (preexisting) {
      EXPECT_EQ(own, read_file(Policy()));
    } else {
      EXPECT_FALSE(PolicyExists()) << "the file the script made is removed";
    }
  }
}

TEST_F(InstallScript, FailedInstallIsReportedAndCleansUp) {
  std::string out = Run("packages.txt", 100);
  EXPECT_NE(std::string::npos, out.find("apt-get install failed (status 100) for: quorv-package-nobody-has")) << out;
  EXPECT_NE(std::string::npos, out.find("status=100")) << out;
  EXPECT_FALSE(PolicyExists());
}

TEST_F(InstallScript, NothingMissingRunsNoAptGet) {
  std::string out = Run("installed.txt");
  EXPECT_EQ("status=0\n", out);
  EXPECT_EQ("", StubLog());
}

// A ctest project with a test that fails once and then passes, one that
// always passes and one that always fails, run the way ./test.sh runs it.
TEST(PassedOnRetry, ListsOnlyTheTestThatFailedAndThenPassed) {
  if (!have_program("cmake") || !have_program("ctest")) GTEST_SKIP() << "cmake is not installed";
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("CMakeLists.txt"),
                         "cmake_minimum_required(VERSION 3.18)\nproject(retry NONE)\nenable_testing()\n"
                         "add_test(NAME flaky.Once COMMAND sh -c \"if [ -e once ]; then exit 0; fi; touch once; "
                         "exit 1\")\n"
                         "add_test(NAME steady.Passes COMMAND true)\n"
                         "add_test(NAME broken.Always COMMAND false)\n"));
  std::string out = bash(dir.path(),
                         "cmake -S . -B b >/dev/null && cd b && ctest -j 2 --repeat until-pass:2 > ../ctest.log 2>&1; "
                         "awk -f '" +
                             kSource + "/.ci/passed_on_retry.awk' ../ctest.log");
  EXPECT_EQ("flaky.Once\nstatus=0\n", out) << read_file(dir.file("ctest.log"));
}

// ./run.sh's start-up with the build and the service replaced: the program
// it runs prints its arguments. Run from a folder other than the checkout, a
// relative configuration path reaches quorvad as the caller's file. With no
// configuration named (a -c with no file after it names none), and only then
// for the service, a line before the start says where quorvad logs on and
// where the README says how to change that.
TEST(RunScript, PassesTheCallersConfigurationAndSaysWhereTheServiceLogsOnWhenNoneIsNamed) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.file("quorvad"), "#!/bin/sh\necho \"started $*\"\n"));
  ASSERT_EQ(0, ::chmod(dir.file("quorvad").c_str(), 0755));
  const std::string note = "quorvad will log on to the maker's built-in hosts unless";
  const std::string section = "\"The maker's hosts\"";
  ASSERT_NE(std::string::npos, read_file(kSource + "/README.md").find("### The maker's hosts"));
  const std::string mine = dir.file("my.conf");
  struct Case {
    std::string args;
    bool noted;
    std::string passed;  // what quorvad is given
  };
  for (const Case& c :
       {Case{"", true, ""}, Case{"-c my.conf", false, "-c " + mine}, Case{"-cmy.conf", false, "-c" + mine},
        Case{"--config my.conf", false, "--config " + mine}, Case{"--config=my.conf", false, "--config=" + mine},
        Case{"--conf=my.conf", false, "--config=" + mine}, Case{"--co=my.conf", false, "--config=" + mine},
        Case{"--conf my.conf", false, "--conf " + mine},
        Case{"-c /etc/q.conf", false, "-c /etc/q.conf"}, Case{"-a", false, "-a"}, Case{"--agent", false, "--agent"},
        Case{"-c my.conf -a", false, "-c " + mine + " -a"}, Case{"-ac my.conf", false, "-ac " + mine},
        Case{"-c", true, "-c"}, Case{"--config", true, "--config"}}) {
    const std::string out = bash(dir.path(), "QUORV_RUN_PREPARED=1 QUORV_RUN_PROGRAM='" + dir.file("quorvad") +
                                                 "' bash '" + kSource + "/run.sh' " + c.args);
    const std::string started = "started " + c.passed + "\nstatus=0\n";
    ASSERT_GE(out.size(), started.size()) << c.args << ": " << out;
    EXPECT_EQ(started, out.substr(out.size() - started.size())) << c.args << ": " << out;
    if (!c.noted) {
      EXPECT_EQ(started, out) << c.args;
      continue;
    }
    // One line, before the start, naming the README's section.
    const std::string line = out.substr(0, out.find('\n') + 1);
    EXPECT_NE(std::string::npos, line.find(note)) << line;
    EXPECT_NE(std::string::npos, line.find(section)) << line;
    EXPECT_EQ(line + started, out) << c.args;
  }
}

// An admin at the desktop starts the screen agent with ./run.sh -a in a
// checkout root has built: run.sh skips the packages, the build and the
// group, which only root may do, and runs the built program; with none built
// it names in one line what to run. Root, and another user's service, still
// prepare first. The checkout is a copy in a folder the other user cannot
// write, whose deps/install.sh says that it ran and fails.
TEST(RunScript, AnotherUsersAgentRunsTheBuiltProgramOrNamesWhatToRun) {
  if (!quorv::test::other_user_unavailable().empty()) GTEST_SKIP() << quorv::test::other_user_unavailable();
  TempDir dir;
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string checkout = dir.file("checkout");
  const std::string built = checkout + "/build-release/src/service/quorvad";
  ASSERT_EQ("", run_program({"mkdir", "-p", checkout + "/deps", checkout + "/build-release/src/service"}));
  ASSERT_TRUE(write_file(checkout + "/run.sh", read_file(kSource + "/run.sh")));
  ASSERT_TRUE(write_file(checkout + "/deps/install.sh", "echo install.sh ran\nexit 1\n"));
  std::string nobody;
  for (const std::string& word : OtherUser::Command({"bash"})) nobody += word + " ";
  const std::string prepares = "install.sh ran\nstatus=1\n";
  struct Case {
    bool other_user;
    bool built;
    std::string args;
    std::string out;
  };
  for (const Case& c : {
           Case{true, true, "-a", "started -a\nstatus=0\n"},
           Case{true, true, "-ac my.conf", "started -ac " + dir.file("my.conf") + "\nstatus=0\n"},
           Case{true, true, "--agent", "started --agent\nstatus=0\n"},
           Case{true, false, "-a",
                "run.sh: build-release/src/service/quorvad is not built, and only root installs the packages and "
                "builds it: run `checkout/run.sh -v` once as root, then start the agent again.\nstatus=1\n"},
           Case{true, true, "-c my.conf", prepares},
           Case{false, true, "-a", prepares},
       }) {
    SCOPED_TRACE((c.other_user ? "another user: " : "root: ") + c.args + (c.built ? " (built)" : ""));
    ::unlink(built.c_str());
    if (c.built) {
      ASSERT_TRUE(write_file(built, "#!/bin/sh\necho \"started $*\"\n"));
      ASSERT_EQ(0, ::chmod(built.c_str(), 0755));
    }
    EXPECT_EQ(c.out, bash(dir.path(), (c.other_user ? nobody : "bash ") + "checkout/run.sh " + c.args));
  }
}

}  // namespace
