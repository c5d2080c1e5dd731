// The configuration file as other INI readers and writers see it: Python's
// configparser and crudini read what the store writes, and the store reads
// what they write.
#include <gtest/gtest.h>

#include <string>

#include "session/config/config_manager_raw.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::have_program;
using quorv::test::read_file;
using quorv::test::run_program;
using quorv::test::TempDir;

// Prints every entry as "section|key|value" lines in file order.
constexpr const char kDumpWithConfigParser[] = R"(
import configparser, sys
c = configparser.RawConfigParser()
with open(sys.argv[1]) as f:
    c.read_file(f)
for s in c.sections():
    for k, v in c.items(s):
        print(f"{s}|{k}|{v}")
)";

// Writes the entries given as "section|key|value" arguments.
constexpr const char kWriteWithConfigParser[] = R"(
import configparser, sys
c = configparser.RawConfigParser()
c.optionxform = str
for item in sys.argv[2:]:
    s, k, v = item.split("|", 2)
    if not c.has_section(s):
        c.add_section(s)
    c.set(s, k, v)
with open(sys.argv[1], "w") as f:
    c.write(f)
)";

// The buffer is zero-filled and one byte is held back from the offered length, so whatever
// get_value copies is followed by a zero; "<false>" marks a failed read and cannot be confused
// with any stored value.
std::string get(IConfigManagerRaw* store, const char* section, const char* key) {
  char buffer[261] = {};
  int length = sizeof buffer - 1;
  if (!store->get_value(section, key, buffer, &length)) return "<false>";
  return buffer;
}

// Each test gets a fresh directory and a store bound to a file in it; the file exists only once a
// test writes it.
class ConfigInteropTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("velkremote_config.conf");
  CRefObj<ConfigManagerRaw2> store_ = ConfigManagerRaw2::create(path_);
};

TEST_F(ConfigInteropTest, ConfigParserAndCrudiniReadTheStoresFile) {
  // The file starts with a capitalised [Base], so the expected dump shows the store's writes to
  // "base" and "" landing in that existing section under its own letters.
  ASSERT_TRUE(quorv::test::write_file(path_, "[Base]\nUser=alice\n"));
  // The value holds =, ;, # and %; RawConfigParser does no interpolation, so the dump must show it
  // unchanged.
  EXPECT_TRUE(store_->set_value("", "pass", "p=w;d #1 %x"));
  EXPECT_TRUE(store_->set_value("base", "User", "bob smith"));
  EXPECT_TRUE(store_->set_value("common", "EnableVpn", "1"));
  EXPECT_TRUE(store_->set_value("login", "UseWindowUser", ""));
  EXPECT_TRUE(store_->set_value("base", "hostdesc", "Grüße aus Köln"));

  // Lines follow file order, with the values the store wrote; configparser lowercases key names,
  // so key letters are not checked here, and the empty UseWindowUser value prints as an empty last
  // field.
  EXPECT_EQ(run_program({QUORV_PYTHON, "-c", kDumpWithConfigParser, path_}),
            "Base|user|bob smith\nBase|pass|p=w;d #1 %x\nBase|hostdesc|Grüße aus Köln\n"
            "common|enablevpn|1\nlogin|usewindowuser|\n");

  // Without crudini only the checks below are skipped; the configparser results above still count.
  if (!have_program("crudini")) GTEST_SKIP() << "crudini not installed";
  EXPECT_EQ(run_program({"crudini", "--get", path_, "Base", "pass"}), "p=w;d #1 %x\n");
  EXPECT_EQ(run_program({"crudini", "--get", path_, "common", "enablevpn"}), "1\n");
  EXPECT_EQ(run_program({"crudini", "--get", path_, "Base", "hostdesc"}), "Grüße aus Köln\n");
}

TEST_F(ConfigInteropTest, StoreReadsWhatConfigParserWrites) {
  // With optionxform = str the script keeps key letters, so the file holds mixed-case names; empty
  // output means the script ran without printing an error.
  ASSERT_EQ(run_program({QUORV_PYTHON, "-c", kWriteWithConfigParser, path_, "base|User|alice", "base|fastcodepwd|a b=c",
                         "common|EnableRemoteControl|1", "Security|Enable|0"}),
            "");
  // Every lookup uses other letters than the file, and "" stands for base, so each match proves
  // sections and keys are compared without regard to case.
  EXPECT_EQ(get(store_, "", "user"), "alice");
  EXPECT_EQ(get(store_, "BASE", "FastCodePwd"), "a b=c");
  EXPECT_EQ(get(store_, "common", "enableremotecontrol"), "1");
  EXPECT_EQ(get(store_, "security", "enable"), "0");
  // The store changes one entry and keeps the rest as configparser wrote them.
  EXPECT_TRUE(store_->set_value("common", "enableremotecontrol", "0"));
  // Only the changed value differs from what configparser wrote; the order of entries and the
  // "Security" section's letters stay.
  EXPECT_EQ(run_program({QUORV_PYTHON, "-c", kDumpWithConfigParser, path_}),
            "base|user|alice\nbase|fastcodepwd|a b=c\ncommon|enableremotecontrol|0\n"
            "Security|enable|0\n");
}

TEST_F(ConfigInteropTest, StoreReadsWhatCrudiniWrites) {
  if (!have_program("crudini")) GTEST_SKIP() << "crudini not installed";
  ASSERT_EQ(run_program({"crudini", "--set", path_, "base", "remoteid", "r-7"}), "");
  ASSERT_EQ(run_program({"crudini", "--set", path_, "common", "EnableVpn", "1"}), "");
  // A null section also means base, and the key is found despite crudini's lowercase remoteid.
  EXPECT_EQ(get(store_, nullptr, "RemoteId"), "r-7");
  EXPECT_EQ(get(store_, "common", "enablevpn"), "1");
  EXPECT_TRUE(store_->set_value("common", "enablevpn", "0"));
  EXPECT_EQ(run_program({"crudini", "--get", path_, "common", "EnableVpn"}), "0\n");
  // The raw text shows the key keeps crudini's letters EnableVpn, although set_value was given
  // enablevpn.
  EXPECT_NE(read_file(path_).find("EnableVpn=0"), std::string::npos);
}

}  // namespace
