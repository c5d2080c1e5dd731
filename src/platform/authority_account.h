// Whose X authority file the screen agent was started with, read once at the
// agent's start from the file itself. Root's agent reads another account's
// server only with that account's rights, and which account that is must not
// change with what other users later put at the path: the file is opened
// (a link at the path followed), and the account is its owner when the file
// is a regular one and every folder from it up to / is root's or that
// account's and writable by no one else (no group or other write bit, so a
// sticky /tmp fails): then only that account or root could have made it or
// can replace it. A file that is not there yet, in a folder that passes the
// same walk, belongs to the folder's owner, who alone (with root) can make it
// there. Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace quorv::platform {

struct AuthorityAccount {
  // kTrusted: `uid` is the account (0: root's own file); kRefused: `reason`
  // says why no account is taken.
  enum class Kind { kTrusted, kRefused } kind = Kind::kRefused;
  uid_t uid = 0;
  gid_t gid = 0;         // the account's primary group (password database)
  std::string name;      // the account's name (password database)
  std::string path;      // the file's path with no link in it, for the account's own reads
  bool present = false;  // the file was there (else its folder was walked)
  std::string reason;    // kRefused: what fails, to follow "XAUTHORITY=<value>: "
  // kTrusted, when the path as given is not `path`: a link on the way led to
  // the file, and `link_folder_uid` owns the folder the path as given names
  // the file in (the account whose link it is, most likely).
  bool through_link = false;
  uid_t link_folder_uid = 0;
};

// The account of the authority file at `path` (as $XAUTHORITY names it).
AuthorityAccount ReadAuthorityAccount(const std::string& path);

// The name of account `uid` in the password database; empty when it has none.
std::string AccountName(uid_t uid);

}  // namespace quorv::platform
