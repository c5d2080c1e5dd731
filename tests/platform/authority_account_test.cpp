// Whose X authority file XAUTHORITY names, read from a tree the test lays out
// on a tmpfs of its own mount namespace: every kind of thing at the path and
// every kind of folder on the walk up to /, with the owners and modes other
// users could give them. A file is an account's only when nobody but that
// account and root could have put it there.
#include "platform/authority_account.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/net_namespace.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace {

using quorv::platform::AuthorityAccount;
using quorv::platform::ReadAuthorityAccount;

// The account every file is made for ("daemon", uid and gid 1).
constexpr uid_t kAccount = 1;

bool Folder(const std::string& path, uid_t uid, mode_t mode) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), uid, uid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

bool File(const std::string& path, uid_t uid) {
  return quorv::test::write_file(path, "cookie") && ::chown(path.c_str(), uid, uid) == 0 &&
         ::chmod(path.c_str(), 0600) == 0;
}

bool Fifo(const std::string& path, uid_t uid) {
  return ::mkfifo(path.c_str(), 0600) == 0 && ::chown(path.c_str(), uid, uid) == 0;
}

// What was found, in one line: "uid U gid G file PATH" (or "not there yet
// PATH") for an account taken, "refused: REASON" otherwise.
std::string Found(const AuthorityAccount& account) {
  if (account.kind == AuthorityAccount::Kind::kRefused) return "refused: " + account.reason;
  return "uid " + std::to_string(account.uid) + " gid " + std::to_string(account.gid) +
         (account.present ? " file " : " not there yet ") + account.path;
}

// Each case a path of the tree below (made on an empty tmpfs at /run, root's,
// 0755, as are the folders above it) and what it is found to be. The
// refusals are what a member of a folder's group, or the other user, could
// put there for the account; the accounts taken show the walk lets through
// what it should.
//   /run/own       the account's, 0700: xauth, a FIFO, a folder, nothing at later
//   /run/root      root's, 0700: xauth
//   /run/games     of the account whose group is not its uid's number: xauth
//   /run/team      the account's, 0770: xauth
//   /run/shared    root's, 0775: own (the account's, 0700): xauth
//   /run/theirs    the other user's, 0755: xauth (the account's), own (the account's, 0700): xauth, nothing at later
TEST(AuthorityAccount, OnlyAFileThatNoOneButItsAccountAndRootCouldHavePutThereIsTaken) {
  if (!quorv::test::can_create_net_namespace()) GTEST_SKIP() << "needs root for namespaces";
  const passwd* games = ::getpwuid(quorv::test::kOtherGroupUid);
  ASSERT_TRUE(games != nullptr && games->pw_gid == quorv::test::kOtherGroupGid)
      << "the password database has no account " << quorv::test::kOtherGroupUid << " of group "
      << quorv::test::kOtherGroupGid;
  const std::string games_id = std::to_string(quorv::test::kOtherGroupUid);
  const std::string games_gid = std::to_string(quorv::test::kOtherGroupGid);
  const std::string other = std::to_string(quorv::test::kOtherUid);
  EXPECT_EQ(0, quorv::test::run_in_net_namespace([&] {
              ASSERT_EQ(::mount("quorv-test-run", "/run", "tmpfs", 0, "mode=0755"), 0);
              ASSERT_TRUE(Folder("/run/own", kAccount, 0700));
              ASSERT_TRUE(File("/run/own/xauth", kAccount));
              ASSERT_TRUE(Fifo("/run/own/fifo", kAccount));
              ASSERT_TRUE(Folder("/run/own/folder", kAccount, 0700));
              ASSERT_TRUE(Folder("/run/root", 0, 0700));
              ASSERT_TRUE(File("/run/root/xauth", 0));
              ASSERT_TRUE(Folder("/run/games", quorv::test::kOtherGroupUid, 0700));
              ASSERT_TRUE(File("/run/games/xauth", quorv::test::kOtherGroupUid));
              ASSERT_TRUE(Folder("/run/team", kAccount, 0770));
              ASSERT_TRUE(File("/run/team/xauth", kAccount));
              ASSERT_TRUE(Folder("/run/shared", 0, 0775));
              ASSERT_TRUE(Folder("/run/shared/own", kAccount, 0700));
              ASSERT_TRUE(File("/run/shared/own/xauth", kAccount));
              ASSERT_TRUE(Folder("/run/theirs", quorv::test::kOtherUid, 0755));
              ASSERT_TRUE(File("/run/theirs/xauth", kAccount));
              ASSERT_TRUE(Folder("/run/theirs/own", kAccount, 0700));
              ASSERT_TRUE(File("/run/theirs/own/xauth", kAccount));

              const std::string theirs = "the folder /run/theirs belongs to uid " + other + ", not to root or uid 1";
              const struct {
                const char* what;
                const char* path;
                std::string found;
              } cases[] = {
                  {"the account's file in its own folder", "/run/own/xauth", "uid 1 gid 1 file /run/own/xauth"},
                  {"nothing yet in the account's folder", "/run/own/later", "uid 1 gid 1 not there yet /run/own/later"},
                  {"root's file", "/run/root/xauth", "uid 0 gid 0 file /run/root/xauth"},
                  {"the group from the password database", "/run/games/xauth",
                   "uid " + games_id + " gid " + games_gid + " file /run/games/xauth"},
                  {"the account's folder, group-writable", "/run/team/xauth",
                   "refused: the folder /run/team may be written by others than its owner"},
                  {"a group-writable folder of root's further up", "/run/shared/own/xauth",
                   "refused: the folder /run/shared may be written by others than its owner"},
                  {"the account's file in another user's folder", "/run/theirs/xauth", "refused: " + theirs},
                  {"another user's folder further up", "/run/theirs/own/xauth", "refused: " + theirs},
                  {"nothing yet, another user's folder further up", "/run/theirs/own/later",
                   "refused: not there, and " + theirs},
                  {"a FIFO of the account's", "/run/own/fifo", "refused: /run/own/fifo is not a regular file"},
                  {"a folder of the account's", "/run/own/folder", "refused: /run/own/folder is not a regular file"},
              };
              for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                EXPECT_EQ(Found(ReadAuthorityAccount(c.path)), c.found);
              }
            }));
}

}  // namespace
