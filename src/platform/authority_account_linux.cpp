#include "platform/authority_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace quorv::platform {
namespace {

AuthorityAccount Refused(const std::string& reason) {
  AuthorityAccount account;
  account.reason = reason;
  return account;
}

// The path of the open descriptor `fd`, as the kernel resolved it (no link in
// it); empty when it cannot be read.
std::string OpenedPath(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0 || buffer[0] != '/') return "";
  return std::string(buffer, static_cast<size_t>(n));
}

// Every folder from `folder` (absolute, no link in it) up to /: a folder
// itself (not a link), of root's or of `uid`'s, with no group or other write
// bit. Empty when all pass, else what fails.
std::string WalkFolders(std::string folder, uid_t uid) {
  for (;;) {
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != uid) {
      return "the folder " + folder + " belongs to uid " + std::to_string(st.st_uid) + ", not to root or uid " +
             std::to_string(uid);
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "the folder " + folder + " may be written by others than its owner";
    if (folder == "/") return "";
    const size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Fills the account's primary group; false (with the reason) when the
// password database does not know the account.
bool TakeAccount(uid_t uid, AuthorityAccount& account) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    account.reason = "uid " + std::to_string(uid) + " has no entry in the password database";
    return false;
  }
  account.kind = AuthorityAccount::Kind::kTrusted;
  account.uid = uid;
  account.gid = entry.pw_gid;
  account.name = entry.pw_name;
  return true;
}

// Whose folder the path as given names its file in, when a link on the way
// led elsewhere: a link in one account's folder may lead to another's file.
void NoteLink(const std::string& given, AuthorityAccount& account) {
  if (given == account.path) return;
  account.through_link = true;
  struct stat st;
  if (::stat(FolderOf(given).c_str(), &st) == 0) account.link_folder_uid = st.st_uid;
}

}  // namespace

AuthorityAccount ReadAuthorityAccount(const std::string& path) {
  if (path.empty() || path[0] != '/') return Refused("not an absolute path");
  // O_NONBLOCK: a FIFO put there must not hold the agent's start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return Refused(std::strerror(errno));
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return Refused("a link to nothing");
    // Not there yet: its folder, resolved, decides.
    const std::string folder = FolderOf(path);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Refused(folder + ": " + std::strerror(errno));
    const std::string resolved = OpenedPath(dir);
    const bool known = ::fstat(dir, &st) == 0;
    ::close(dir);
    if (resolved.empty() || !known) return Refused("cannot tell where its folder is");
    AuthorityAccount account;
    std::string failure = WalkFolders(resolved, st.st_uid);
    if (!failure.empty()) return Refused("not there, and " + failure);
    if (!TakeAccount(st.st_uid, account)) return account;
    account.path = (resolved == "/" ? "" : resolved) + path.substr(path.rfind('/'));
    NoteLink(path, account);
    return account;
  }
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  const std::string resolved = OpenedPath(fd);
  ::close(fd);
  if (!known || resolved.empty()) return Refused("cannot tell what it is");
  if (!S_ISREG(st.st_mode)) return Refused(resolved + " is not a regular file");
  // The file the walk is about is the one opened: the path must still lead
  // to it, with no link on the way.
  struct stat now;
  if (::lstat(resolved.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return Refused(resolved + " changed while it was read");
  }
  const std::string failure = WalkFolders(FolderOf(resolved), st.st_uid);
  if (!failure.empty()) return Refused(failure);
  AuthorityAccount account;
  if (!TakeAccount(st.st_uid, account)) return account;
  account.path = resolved;
  account.present = true;
  NoteLink(path, account);
  return account;
}

std::string AccountName(uid_t uid) {
  AuthorityAccount account;
  return TakeAccount(uid, account) ? account.name : std::string();
}

}  // namespace quorv::platform
