// The listener's one-value reads and writes of the configuration file, on
// real files: letter case of new and existing names, values and names that
// would change the file's meaning, a file that cannot be read, values longer
// than the caller's buffer, and writers on several threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/listener/listener_config.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::read_file;
using quorv::test::TempDir;
using quorv::test::write_file;

TEST(ListenerConfig, SetsAndReadsValuesKeepingTheStoredLetterCase) {
  TempDir dir;
  const std::string path = dir.file("quorvad.conf");
  ASSERT_TRUE(write_file(path, "[Base]\nAccessPass=old\nother=1\n"));
  ListenerConfig config(path);
  struct Row {
    const char* section;
    const char* key;
    const char* value;
    bool saved;
  } rows[] = {
      {"", "NewKey", "v1", true},                                         // new key: lower case, section base
      {"base", "ACCESSPASS", "new", true},                                // existing key: its letters stay
      {"Forward", "IP", "127.0.0.1", true},                               // new section and key: lower case
      {"base", "bad", "two\nlines", false},                               // LF would add a line
      {"base", "bad", "cr\rhere", false},   {"base", "a=b", "x", false},  // a name holding '='
      {"base", ";comment", "x", false},     {"base", "", "x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(row.saved, config.SetConfig(row.section, row.key, row.value));
  }
  EXPECT_EQ("[Base]\nAccessPass=new\nother=1\nnewkey=v1\n\n\n[forward]\nip=127.0.0.1\n", read_file(path));
  EXPECT_EQ("v1", config.GetConfig("BASE", "newKEY"));
  EXPECT_EQ("127.0.0.1", config.GetConfig("forward", "ip"));
  EXPECT_EQ("", config.GetConfig("", "missing"));
  EXPECT_EQ("", config.GetConfig("base", ""));
}

TEST(ListenerConfig, AFileThatCannotBeReadIsNeverOverwritten) {
  TempDir dir;
  const std::string path = dir.file("quorvad.conf");
  static const char kText[] = "[base]\npassword=keep\0me\n";  // SimpleIni stops at the NUL
  const std::string text(kText, sizeof kText - 1);
  ASSERT_TRUE(write_file(path, text));
  ListenerConfig config(path);
  EXPECT_FALSE(config.SetConfig("base", "user", "u"));
  EXPECT_EQ(text, read_file(path));
  EXPECT_EQ("", config.GetConfig("base", "password"));
  EXPECT_FALSE(ListenerConfig("").SetConfig("base", "user", "u"));
}

TEST(ListenerConfig, ALongValueIsCutToTheCallersBuffer) {
  TempDir dir;
  ListenerConfig config(dir.file("quorvad.conf"));
  ASSERT_TRUE(config.SetConfig("base", "remoteid", std::string(300, 'r').c_str()));
  char field[260];
  memset(field, 'z', sizeof field);
  EXPECT_TRUE(config.GetConfig("base", "remoteid", field, sizeof field));
  EXPECT_EQ(std::string(259, 'r'), std::string(field));
}

TEST(ListenerConfig, WritersOnEightThreadsLoseNothing) {
  TempDir dir;
  ListenerConfig config(dir.file("quorvad.conf"));
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&config, t] {
      for (int i = 0; i < 20; ++i) {
        config.SetConfig("base", ("key" + std::to_string(t)).c_str(), std::to_string(i).c_str());
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ("19", config.GetConfig("base", ("key" + std::to_string(t)).c_str()));
}

}  // namespace
