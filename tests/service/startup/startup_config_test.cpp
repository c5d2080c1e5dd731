// What the main procedure reads from and writes to the configuration file
// before anything starts.
#include "service/startup/startup_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "service/arg_values.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::read_file;
using quorv::test::TempDir;
using quorv::test::write_file;

// Returns the permission bits (setuid, setgid and sticky included) of path, or 0 when stat fails,
// so a file that was never created cannot match an expected mode such as 0600.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Reads one value through a separate CIniDocument, so the check sees what reached the disk rather
// than what the saving document holds; "<missing>" comes back whenever the file does not load as
// kLoaded.
std::string value_of(const std::string& path, const char* section, const char* key) {
  CIniDocument document;
  std::string value = "<missing>";
  if (document.Load(path) == CIniDocument::LoadResult::kLoaded) document.GetValue(section, key, &value);
  return value;
}

// Decimal and 0x or 0X hex parse, up to 32 bits; the all-ones pattern comes back as -1. Anything
// else gives 7: signs, blanks, an empty text or a bare prefix, trailing letters, a value above
// 0xffffffff, or 64 characters or more even when the value is small.
TEST(StartupConfig, LogLevelIsDecimalOrHexOrTheDefault) {
  struct Case {
    const char* text;
    int level;
  } cases[] = {
      {"15", 15},
      {"0x8", 8},
      {"0XfF", 255},
      {"0", 0},
      {"", 7},
      {"x", 7},
      {"8x", 7},
      {"0x", 7},
      {" 8", 7},
      {"-1", 7},
      {"+3", 7},
      {"4294967295", -1},
      {"0xffffffff", -1},
      {"4294967296", 7},
      {"0x1ffffffff", 7},
      {"000000000000000000000000000000000000000000000000000000000000001", 1},   // 63 characters
      {"0000000000000000000000000000000000000000000000000000000000000001", 7},  // 64
  };
  for (const Case& c : cases) EXPECT_EQ(quorv::ParseLogLevel(c.text), c.level) << '"' << c.text << '"';
}

TEST(StartupConfig, ReadsLevelAndListenWithTheirDefaults) {
  TempDir dir;
  const std::string path = dir.file("q.conf");
  DORVANEL_ARG_VALUES args;
  CIniDocument empty;
  EXPECT_EQ(quorv::LoadStartupConfig(path, empty), CIniDocument::LoadResult::kMissing);
  quorv::ReadStartupSettings(empty, args);
  EXPECT_EQ(args.log_level, 7);
  EXPECT_EQ(args.listen_address, "127.0.0.1:30080");

  // The level goes through the hex rule (0x8 gives 8), and both section names are written with
  // capital letters.
  ASSERT_TRUE(write_file(path, "[LOG]\nLevel=0x8\n[Base]\nHTTP_LISTEN=0.0.0.0:8080\n"));
  CIniDocument document;
  EXPECT_EQ(quorv::LoadStartupConfig(path, document), CIniDocument::LoadResult::kLoaded);
  quorv::ReadStartupSettings(document, args);
  EXPECT_EQ(args.log_level, 8);
  EXPECT_EQ(args.listen_address, "0.0.0.0:8080");
}

TEST(StartupConfig, ServiceMarksKeepValuesAndCreateTheFileOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("q.conf");
  CIniDocument fresh;
  const auto missing = quorv::LoadStartupConfig(path, fresh);
  // The load result is passed on, so SaveServiceMarks creates the missing file, owner-only, with
  // the version and both switches set to 1.
  ASSERT_TRUE(quorv::SaveServiceMarks(fresh, path, missing));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(value_of(path, "base", "version"), "$Revision: 35966 $");
  EXPECT_EQ(value_of(path, "common", "EnableRemoteControl"), "1");
  EXPECT_EQ(value_of(path, "common", "EnableVpn"), "1");

  // Existing values stay, letters and all; only the version is replaced.
  ASSERT_TRUE(write_file(path, "[common]\nenablevpn=0\n[base]\nVersion=old\nuser=alice\n"));
  CIniDocument document;
  const auto loaded = quorv::LoadStartupConfig(path, document);
  // The save keeps enablevpn at 0 with its lowercase letters and keeps user, replaces only the
  // version value, and adds EnableRemoteControl because it was absent.
  ASSERT_TRUE(quorv::SaveServiceMarks(document, path, loaded));
  const std::string text = read_file(path);
  EXPECT_NE(text.find("enablevpn=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Version=$Revision: 35966 $\n"), std::string::npos) << text;
  EXPECT_EQ(value_of(path, "common", "EnableRemoteControl"), "1");
  EXPECT_EQ(value_of(path, "base", "user"), "alice");
}

TEST(StartupConfig, AnUnreadableFileIsKeptAsideNotOverwritten) {
  TempDir dir;
  const std::string path = dir.file("q.conf");
  static const char kBroken[] = "[base]\nuser=alice\n\0pass=x\n";  // SimpleIni stops at the NUL
  const std::string broken(kBroken, sizeof kBroken - 1);
  ASSERT_TRUE(write_file(path, broken));
  // An older .unreadable copy already exists, so the broken file is moved to .unreadable.1, and
  // the path itself gets a new file holding the marks.
  ASSERT_TRUE(write_file(path + ".unreadable", "an earlier one"));
  CIniDocument document;
  const auto loaded = quorv::LoadStartupConfig(path, document);
  ASSERT_EQ(loaded, CIniDocument::LoadResult::kUnreadable);
  ASSERT_TRUE(quorv::SaveServiceMarks(document, path, loaded));
  EXPECT_EQ(read_file(path + ".unreadable"), "an earlier one");
  EXPECT_EQ(read_file(path + ".unreadable.1"), broken);
  EXPECT_EQ(value_of(path, "common", "EnableVpn"), "1");
}

TEST(StartupConfig, APathThatCannotBeSavedFailsTheWriteTest) {
  TempDir dir;
  const std::string path = dir.file("q.conf");
  // Loading cannot read a directory, and SaveServiceMarks returns false instead of putting a file
  // in its place.
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));  // not a file: nothing can replace it
  CIniDocument document;
  const auto loaded = quorv::LoadStartupConfig(path, document);
  EXPECT_FALSE(quorv::SaveServiceMarks(document, path, loaded));
}

}  // namespace
