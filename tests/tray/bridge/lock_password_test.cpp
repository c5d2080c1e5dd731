// The lock-password check over every stored form: a plain value an older
// version wrote, a hashed one, and none. A text matches only when it is the
// whole password: a prefix, an extension or the empty text never unlocks.
#include "tray/bridge/lock_password.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Few rounds keep the table fast; the stored form names its own count.
constexpr unsigned kTestIterations = 1000;

TEST(LockPassword, OnlyTheWholeTextMatches) {
  const std::string hashed = lock_password::Hash("old pw", kTestIterations);
  ASSERT_EQ(hashed.rfind(std::string(lock_password::kPrefix) + "1000$", 0), 0u) << hashed;
  const struct {
    const char* what;
    std::string stored;
    std::string text;
    bool matches;
    bool legacy;
  } rows[] = {
      {"legacy, right", "old pw", "old pw", true, true},
      {"legacy, wrong", "old pw", "new pw", false, true},
      {"legacy, prefix", "old pw", "old", false, true},
      {"legacy, one short", "old pw", "old p", false, true},
      {"legacy, empty", "old pw", "", false, true},
      {"legacy, longer", "old pw", "old pwx", false, true},
      {"legacy, text inside a longer one", "old pw", "old pw old pw", false, true},
      {"legacy, a zero byte after it", "old pw", std::string("old pw\0", 7), false, true},
      {"legacy, case", "old pw", "OLD PW", false, true},
      {"hashed, right", hashed, "old pw", true, false},
      {"hashed, wrong", hashed, "new pw", false, false},
      {"hashed, prefix", hashed, "old", false, false},
      {"hashed, empty", hashed, "", false, false},
      {"hashed, longer", hashed, "old pwx", false, false},
      {"none set, empty", "", "", true, false},
      {"none set, any text", "", "old pw", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    bool legacy = !row.legacy;
    EXPECT_EQ(row.matches, lock_password::Verify(row.stored, row.text, &legacy));
    EXPECT_EQ(row.legacy, legacy);
  }
}

// A stored hash whose fields do not read never matches, whatever the text.
TEST(LockPassword, MalformedHashesMatchNothing) {
  const std::string hashed = lock_password::Hash("old pw", kTestIterations);
  const std::string prefix = lock_password::kPrefix;
  const std::string fields = hashed.substr(prefix.size());  // "<count>$<salt>$<key>"
  const size_t salt_at = fields.find('$') + 1;
  const size_t key_at = fields.find('$', salt_at) + 1;
  const std::string salt = fields.substr(salt_at, key_at - 1 - salt_at);
  const std::string key = fields.substr(key_at);
  const std::string rows[] = {
      prefix,
      prefix + "1000$" + salt,
      prefix + "0$" + salt + "$" + key,
      prefix + "x1000$" + salt + "$" + key,
      prefix + "1000x$" + salt + "$" + key,
      prefix + "99999999$" + salt + "$" + key,
      prefix + "1000$" + salt + "$",
      prefix + "1000$" + salt + "$!!!!",
      prefix + "1001$" + salt + "$" + key,
  };
  for (const auto& stored : rows) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(lock_password::Verify(stored, "old pw"));
    EXPECT_FALSE(lock_password::Verify(stored, ""));
  }
  EXPECT_TRUE(lock_password::Verify(prefix + "1000$" + salt + "$" + key, "old pw"));
}

TEST(LockPassword, EachHashHasItsOwnSalt) {
  const std::string a = lock_password::Hash("old pw", kTestIterations);
  const std::string b = lock_password::Hash("old pw", kTestIterations);
  EXPECT_NE(a, b);
  EXPECT_TRUE(lock_password::Verify(a, "old pw"));
  EXPECT_TRUE(lock_password::Verify(b, "old pw"));
  EXPECT_EQ("", lock_password::Hash(""));
}

}  // namespace
