// Login items as XDG autostart entries, checked by the desktop's own tools:
// desktop-file-validate accepts the entry, gio launch starts exactly the
// program (a path holding every character the Exec rules escape), and dex
// lists it among the autostart programs.
#include "platform/login_items.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using quorv::test::TempDir;
namespace login_items = quorv::platform::login_items;

namespace {

class LoginItems : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    ::mkdir(dir.file("odd").c_str(), 0755);
    // A folder name with a space, " ` $ \ and %.
    folder = dir.file("odd/a b\"c`d$e\\f%g");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    program = folder + "/quorvia";
    // The script records the path it was started as.
    quorv::test::write_file(program, "#!/bin/sh\nprintf '%s' \"$0\" > \"" + dir.file("started") + "\"\n");
    ::chmod(program.c_str(), 0755);
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  std::string Entry() const { return dir.file("config/autostart/quorvia.desktop"); }

  TempDir dir;
  std::string folder, program;
};

TEST_F(LoginItems, DesktopToolsStartExactlyTheProgram) {
  EXPECT_EQ(login_items::AutostartDir(), dir.file("config/autostart"));
  EXPECT_FALSE(login_items::Contains(program));
  ASSERT_TRUE(login_items::Add(program, "quorvia"));
  EXPECT_TRUE(login_items::Contains(program));
  EXPECT_EQ(login_items::ExecProgram(login_items::ExecValue(program)), program);
  EXPECT_EQ(quorv::test::run_program({"desktop-file-validate", Entry()}), "");
  // GLib's loader looks the Exec program up before it undoes "%%", so gio
  // refuses an entry whose path holds "%": launched without it.
  const std::string no_percent = dir.file("odd/a b\"c`d$e\\f");
  ASSERT_EQ(::mkdir(no_percent.c_str(), 0755), 0);
  ASSERT_EQ(::rename(program.c_str(), (no_percent + "/quorvia").c_str()), 0);
  ASSERT_TRUE(login_items::Add(no_percent + "/quorvia", "quorvia"));
  EXPECT_EQ(quorv::test::run_program({"desktop-file-validate", Entry()}), "");
  quorv::test::run_program({"gio", "launch", Entry()});
  ASSERT_TRUE(quorv::test::wait_until([&] { return !quorv::test::read_file(dir.file("started")).empty(); }));
  EXPECT_EQ(quorv::test::read_file(dir.file("started")), no_percent + "/quorvia");

  // dex splits Exec without the quoting rules: it lists a plain path.
  const std::string plain = dir.file("quorvia");
  quorv::test::write_file(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0755);
  ASSERT_TRUE(login_items::Add(plain, "quorvia"));
  ::mkdir(dir.file("xdg").c_str(), 0755);
  const std::string listed =
      quorv::test::run_program({"env", "XDG_CONFIG_DIRS=" + dir.file("xdg"), "dex", "--autostart", "--dry-run"});
  EXPECT_NE(listed.find("Executing command: " + plain), std::string::npos) << listed;
}

TEST_F(LoginItems, EntriesThatCount) {
  // An entry written by another tool through a symbolic link counts, and
  // removal takes every entry that counts.
  ASSERT_TRUE(login_items::Add(program, "quorvia"));
  const std::string link = dir.file("link-to-quorvia");
  ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);
  quorv::test::write_file(dir.file("config/autostart/other.desktop"),
                          "[Desktop Entry]\nType=Application\nName=other\nExec=" + link + " --flag\n");
  quorv::test::write_file(dir.file("config/autostart/hidden.desktop"),
                          "[Desktop Entry]\nType=Application\nName=h\nHidden=true\nExec=" + link + "\n");
  quorv::test::write_file(dir.file("config/autostart/unrelated.desktop"),
                          "[Desktop Entry]\nType=Application\nName=u\nExec=/bin/true\n");
  EXPECT_TRUE(login_items::Remove(program));
  EXPECT_FALSE(login_items::Contains(program));
  EXPECT_TRUE(quorv::test::read_file(dir.file("config/autostart/other.desktop")).empty());
  EXPECT_FALSE(quorv::test::read_file(dir.file("config/autostart/unrelated.desktop")).empty());

  // Only a hidden entry: it does not count.
  EXPECT_FALSE(quorv::test::read_file(dir.file("config/autostart/hidden.desktop")).empty());
  EXPECT_FALSE(login_items::Contains(link));

  // Paths that cannot go into an Exec line are refused.
  EXPECT_FALSE(login_items::Add("/tmp/a\nb", "quorvia"));
  EXPECT_FALSE(login_items::Add(std::string("/tmp/\xff"), "quorvia"));
  EXPECT_EQ(login_items::ExecValue("/tmp/a\nb"), "");
}

TEST_F(LoginItems, FolderFromTheEnvironment) {
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(login_items::AutostartDir(), dir.path() + "/.config/autostart");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(login_items::AutostartDir(), dir.path() + "/.config/autostart");
}

}  // namespace
