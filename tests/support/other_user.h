// Programs run as another user than the test's: uid and gid 65534 ("nobody")
// unless said otherwise, no supplementary groups, through setpriv. The checkout may lie where that
// user cannot read (a home folder of mode 0700), so what it runs of the
// checkout comes from a world-readable copy. Needs root.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorv::test {

constexpr uid_t kOtherUid = 65534;

// An account the password database knows whose primary group is not the
// number of its uid: "games" (uid 5, group 60), which Debian's base-passwd
// fixes. For what must take the group from the database, not from the uid.
constexpr uid_t kOtherGroupUid = 5;
constexpr gid_t kOtherGroupGid = 60;

// Empty when this process can run programs as the other user; otherwise why
// not (for GTEST_SKIP).
std::string other_user_unavailable();

// A copy of tests/peers/ (and of tests/support's scripts) that the other
// user can read, in a temporary folder removed with the object, and the
// command lines that run as that user.
class OtherUser {
 public:
  OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // False when the copy could not be made.
  bool ok() const { return ok_; }
  // argv, run as `uid` (its gid the same number).
  static std::vector<std::string> Command(const std::vector<std::string>& argv, uid_t uid = kOtherUid);
  // tests/peers/<script> (or tests/support/<script>) with the given
  // arguments, run as `uid` from the copy.
  std::vector<std::string> PythonPeer(const std::string& script, const std::vector<std::string>& args = {},
                                      uid_t uid = kOtherUid) const;
  // Where the copy lies (readable by everyone).
  const std::string& peers_dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// A process of the other user's that keeps a file and a directory of its own
// trading places at `path` and `other` (renameat2 with RENAME_EXCHANGE) as
// fast as it can, so that the path is never empty for long and changes kind
// at any moment; whichever of the two is taken away it makes again. `path`'s
// folder must let that user write (a sticky /tmp). Needs root; killed with
// the object.
class KindSwapper {
 public:
  KindSwapper(const std::string& path, const std::string& other, uid_t uid = kOtherUid);
  ~KindSwapper();
  KindSwapper(const KindSwapper&) = delete;
  KindSwapper& operator=(const KindSwapper&) = delete;

  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace quorv::test
