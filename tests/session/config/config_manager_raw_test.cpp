#include "session/config/config_manager_raw.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/base/file_log.h"
#include "session/hostinfo/query_host_info_impl.h"
#include "session/logon/weak_ref_obj.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::read_file;
using quorv::test::TempDir;
using quorv::test::write_file;

struct Read {
  bool ok;
  std::string text;  // the buffer's bytes before the first zero
  int length;        // *length after the call
};

// Reads through a zero-filled buffer of `size` bytes offering `capacity`.
Read get(IConfigManagerRaw* store, const char* section, const char* key, int capacity, size_t size = 64,
         char fill = '\0') {
  std::vector<char> buffer(size, fill);
  int length = capacity;
  bool ok = store->get_value(section, key, buffer.data(), &length);
  return {ok, std::string(buffer.data(), strnlen(buffer.data(), buffer.size())), length};
}

mode_t file_mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("velkremote_config.conf");
  CRefObj<ConfigManagerRaw2> store_ = ConfigManagerRaw2::create(path_);
};

TEST_F(ConfigStoreTest, ReadsByTheLookupRules) {
  ASSERT_TRUE(write_file(path_,
                         "[Base]\nUser=alice\nPass=  s3cret  \nempty=\n"
                         "[common]\nEnableVpn=1\n"));
  struct Case {
    const char* section;
    const char* key;
    bool ok;
    const char* text;
  } cases[] = {
      {"", "User", true, "alice"},       // empty section means base, case ignored
      {nullptr, "USER", true, "alice"},  // so does a null one
      {"BASE", "pass", true, "s3cret"},  // blanks around the value are not kept
      {"COMMON", "enablevpn", true, "1"},
      {"base", "empty", true, ""},
      {"base", "missing", true, ""},  // missing key: true, nothing copied
      {"nosuch", "user", true, ""},   // missing section likewise
      {"base", "", false, ""},
      {"base", nullptr, false, ""},
  };
  for (const auto& c : cases) {
    Read r = get(store_, c.section, c.key, 63);
    EXPECT_EQ(r.ok, c.ok) << (c.key ? c.key : "(null)");
    EXPECT_EQ(r.text, c.text) << (c.key ? c.key : "(null)");
    EXPECT_EQ(r.length, 63);
  }
  EXPECT_FALSE(store_->get_value("base", "user", nullptr, nullptr));
}

TEST_F(ConfigStoreTest, CapacityIsExactAndNoTerminatorIsWritten) {
  ASSERT_TRUE(write_file(path_, "[base]\nfastcode=123456789\n"));
  // Exactly the capacity: copied, the byte after it untouched.
  Read exact = get(store_, "base", "fastcode", 9, 10, 'x');
  EXPECT_TRUE(exact.ok);
  EXPECT_EQ(exact.text, "123456789x");
  EXPECT_EQ(exact.length, 9);
  // One character more than the capacity: buffer untouched, length reported.
  Read over = get(store_, "base", "fastcode", 8, 10, 'x');
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.text, "xxxxxxxxxx");
  EXPECT_EQ(over.length, 9);
}

TEST_F(ConfigStoreTest, MissingOrUnreadableFileReadsNothing) {
  Read r = get(store_, "base", "user", 7, 8, 'x');
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.length, 7);
  EXPECT_EQ(r.text, "xxxxxxxx");
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);  // something unreadable as a file
  EXPECT_FALSE(get(store_, "base", "user", 7).ok);
}

TEST_F(ConfigStoreTest, WritesKeepExistingLettersAndAppendNewNamesInLowerCase) {
  ASSERT_TRUE(write_file(path_, "[Base]\nUser=alice\n\n[common]\nEnableRemoteControl=1\nEnableVpn=1\n"));
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  EXPECT_TRUE(store_->set_value("common", "ENABLEVPN", "0"));
  EXPECT_TRUE(store_->set_value("", "RemoteId", "r-42"));
  EXPECT_TRUE(store_->set_value("Login", "UseCustomPassword", "1"));
  EXPECT_TRUE(store_->set_value("Forward", "port", nullptr));  // section only
  EXPECT_EQ(read_file(path_),
            "[Base]\nUser=alice\nremoteid=r-42\n\n\n"
            "[common]\nEnableRemoteControl=1\nEnableVpn=0\n\n\n"
            "[login]\nusecustompassword=1\n\n\n"
            "[forward]\n");
  EXPECT_EQ(file_mode(path_), 0600u);  // the file holds passwords: narrowed to its owner
  Read r = get(store_, "COMMON", "enablevpn", 10);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "0");
}

TEST_F(ConfigStoreTest, MissingFileIsCreatedPrivate) {
  ::umask(022);
  EXPECT_TRUE(store_->set_value("", "pass", "s3cret"));
  EXPECT_EQ(read_file(path_), "[base]\npass=s3cret\n");
  EXPECT_EQ(file_mode(path_), 0600u);
  // A file narrowed by its owner stays narrow.
  ASSERT_EQ(::chmod(path_.c_str(), 0400), 0);
  EXPECT_TRUE(store_->set_value("common", "EnableVpn", "1"));
  EXPECT_EQ(file_mode(path_), 0400u);
}

TEST_F(ConfigStoreTest, RefusedWritesLeaveTheFileAlone) {
  const std::string original = "[base]\nuser=alice\n";
  ASSERT_TRUE(write_file(path_, original));
  struct stat before;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"base", "", "x"},
      {"base", nullptr, "x"},
      {"base", "user", "bob\n[base]\npass=hijack"},
      {"base", "user", "bob\rpass=hijack"},
      {"base", "user=pass", "x"},
      {"base", "pass\nuser", "x"},
      {"base]\n[x", "user", "x"},
      {"[base", "user", "x"},
      // Names that would start a comment line, losing the entry.
      {"base", ";user", "x"},
      {"base", "#user", "x"},
      {";base", "user", "x"},
      {"#base", "user", "x"},
      // Values that would not read back as written.
      {"base", "user", " bob"},
      {"base", "user", "bob "},
      {"base", "user", "\tbob"},
      {"base", "user", "bob\t"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(store_->set_value(c.section, c.key, c.value)) << (c.key ? c.key : "(null)");
  }
  EXPECT_EQ(read_file(path_), original);
  struct stat after;
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // never rewritten
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A lone CR comes only from another editor: it ends a line, every other
// entry stays readable, the file is reported once and written clean (LF line
// ends, nothing lost) by the next save.
TEST_F(ConfigStoreTest, ALoneCarriageReturnEndsALine) {
  struct Case {
    const char* text;
    std::vector<std::pair<const char*, const char*>> entries;  // key of section base or common, value
  } cases[] = {
      {"[base]\nnote=a\rb\nuser=alice\npass=s3cret\n", {{"note", "a"}, {"user", "alice"}, {"pass", "s3cret"}}},
      {"[base]\ruser=alice\rpass=s3cret\r[common]\rEnableVpn=1", {{"user", "alice"}, {"EnableVpn", "1"}}},
      {"[base]\r\nuser=alice\r\rpass=x\r\n", {{"user", "alice"}, {"pass", "x"}}},
      // A broken section line (here cut by the CR) is skipped, not taken as
      // the name of the section that holds the entries after it.
      {"[base]\nuser=alice\n[;\rx=\n[common]\nEnableVpn=1\n", {{"user", "alice"}, {"x", ""}, {"EnableVpn", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    quorv::test::LogCapture log;
    ASSERT_TRUE(write_file(path_, c.text));
    for (const auto& entry : c.entries) {
      const char* section = std::string(entry.first) == "EnableVpn" ? "common" : "base";
      Read r = get(store_, section, entry.first, 16);
      EXPECT_TRUE(r.ok) << entry.first;
      EXPECT_EQ(r.text, entry.second) << entry.first;
    }
    EXPECT_EQ(log.Count("[config] " + path_ + " holds a lone CR, read as a line end; the next save writes it clean",
                        LOG_LEVEL_WARNING),
              1);
    EXPECT_FALSE(log.AnyHolds("cannot read"));

    ASSERT_TRUE(store_->set_value("base", "fastcode", "k123"));
    const std::string saved = read_file(path_);
    EXPECT_EQ(saved.find('\r'), std::string::npos) << saved;
    for (const auto& entry : c.entries) {
      const char* section = std::string(entry.first) == "EnableVpn" ? "common" : "base";
      EXPECT_EQ(get(store_, section, entry.first, 16).text, entry.second) << entry.first;
    }
    EXPECT_EQ(get(store_, "base", "fastcode", 16).text, "k123");
    // Saving again changes nothing: the clean file reads back as written.
    ASSERT_TRUE(store_->set_value("base", "fastcode", "k123"));
    EXPECT_EQ(read_file(path_), saved);
  }
}

// What SimpleIni cannot read whole (it stops at a NUL byte) is never
// rewritten, so that no entry after the NUL is lost.
TEST_F(ConfigStoreTest, FileThatCannotBeParsedIsNotRewritten) {
  quorv::test::LogCapture log;
  static const char kText[] = "[base]\nuser=alice\n\0\n[common]\nEnableVpn=1\n";
  const std::string original(kText, sizeof kText - 1);
  ASSERT_TRUE(write_file(path_, original));
  EXPECT_FALSE(get(store_, "base", "user", 16).ok);
  EXPECT_FALSE(store_->set_value("common", "EnableVpn", "0"));
  EXPECT_EQ(read_file(path_), original);
  EXPECT_TRUE(log.AnyHolds("cannot read " + path_));

  // CR LF line ends are ordinary line ends.
  ASSERT_TRUE(write_file(path_, "[base]\r\nuser=alice\r\n"));
  Read r = get(store_, "base", "user", 16);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "alice");
  EXPECT_TRUE(store_->set_value("base", "pass", "s3cret"));
  EXPECT_FALSE(log.AnyHolds("lone CR"));
}

TEST_F(ConfigStoreTest, FailedSaveIsReportedAndNothingIsReplaced) {
  // A path that exists but cannot be read as a file is not replaced.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  EXPECT_FALSE(store_->set_value("base", "user", "bob"));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A folder that does not exist: the save fails and says so.
  EXPECT_TRUE(store_->initialize(dir_.file("no/such/folder.conf")));
  EXPECT_FALSE(store_->set_value("base", "user", "bob"));
}

TEST_F(ConfigStoreTest, SymbolicLinkKeepsPointingAtTheFile) {
  const std::string real = dir_.file("real.conf");
  ASSERT_TRUE(write_file(real, "[base]\nuser=alice\n"));
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  EXPECT_TRUE(store_->set_value("base", "user", "bob"));
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(real), "[base]\nuser=bob\n");
}

TEST_F(ConfigStoreTest, EmptyPathIsRefused) { EXPECT_EQ(ConfigManagerRaw2::create(""), nullptr); }

TEST_F(ConfigStoreTest, WeakReferenceFindsTheStoreGone) {
  WeakRefObj<IConfigManagerRaw> weak = store_;
  {
    CRefObj<IConfigManagerRaw> strong = weak.lock();
    ASSERT_NE(strong, nullptr);
    EXPECT_TRUE(strong->set_value("base", "user", "alice"));
  }
  store_ = nullptr;  // the last strong reference
  EXPECT_EQ(weak.lock(), nullptr);
  EXPECT_EQ(WeakRefObj<IConfigManagerRaw>().lock(), nullptr);
}

// Several stores and a host-information provider on the same file, each
// written from its own threads: every update must survive.
TEST_F(ConfigStoreTest, ConcurrentWritersLoseNoUpdate) {
  constexpr int kThreads = 6;
  constexpr int kKeysPerThread = 15;
  CRefObj<ConfigManagerRaw2> second = ConfigManagerRaw2::create(dir_.path() + "/./velkremote_config.conf");
  CQueryHostInfoImplLinux host_info(path_.c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IConfigManagerRaw* store = (t % 2 == 0) ? store_.get() : second.get();
      for (int i = 0; i < kKeysPerThread; ++i) {
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(store->set_value("common", key.c_str(), std::to_string(i).c_str()));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kKeysPerThread; ++i) {
      host_info.AddnewAttribute(ATTRTYPE_PLUGIN, ("p" + std::to_string(i)).c_str(), "t", "1");
    }
  });
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kKeysPerThread; ++i) {
      std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
      Read r = get(store_, "common", key.c_str(), 16);
      EXPECT_TRUE(r.ok && r.text == std::to_string(i)) << key;
    }
  }
  host_info.GenerateHostInfo();
  for (int i = 0; i < kKeysPerThread; ++i) {
    EXPECT_TRUE(host_info.AttributeExist(ATTRTYPE_PLUGIN, ("p" + std::to_string(i)).c_str())) << i;
  }
}

}  // namespace
