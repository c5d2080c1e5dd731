#include "service/file/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorv {
namespace {

constexpr size_t kCopyChunk = 256 << 10;

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }
  // Closes now; false with errno when the close reports an error.
  bool Close() {
    const int fd = m_fd;
    m_fd = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_fd;
};

void Note(int& first_error) {
  if (first_error == 0) first_error = errno;
}

// The entry names of an open directory ("." and ".." left out), read through
// a descriptor of its own so `dirfd` stays usable for the *at calls.
bool ReadNames(int dirfd, std::vector<std::string>& names) {
  const int own = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return false;
  }
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(dir);
  errno = error;
  return error == 0;
}

void RemoveAt(int dirfd, const char* name, const dev_t* tree_device, int& first_error);

void ClearDirectory(int dirfd, dev_t device, int& first_error) {
  std::vector<std::string> names;
  if (!ReadNames(dirfd, names)) Note(first_error);
  for (const std::string& name : names) RemoveAt(dirfd, name.c_str(), &device, first_error);
}

// Removes one entry; a directory is opened without following a link, so a
// link planted in its place is unlinked, never descended into. A directory
// on another device than `tree_device` (a mount point inside the tree) is
// left whole and noted as EXDEV; a null `tree_device` makes the entry's own
// device the tree's.
void RemoveAt(int dirfd, const char* name, const dev_t* tree_device, int& first_error) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) Note(first_error);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) Note(first_error);
    return;
  }
  const dev_t device = tree_device != nullptr ? *tree_device : st.st_dev;
  {
    Descriptor sub(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      Note(first_error);
      return;
    }
    // Looked at again on the open directory: a mount made since the first
    // look is still seen.
    if (st.st_dev != device || ::fstat(sub.get(), &st) != 0 || st.st_dev != device) {
      errno = EXDEV;
      Note(first_error);
      return;
    }
    ClearDirectory(sub.get(), device, first_error);
  }
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) Note(first_error);
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyBytes(int from, int to) {
  std::vector<char> chunk(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(from, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(to, chunk.data(), static_cast<size_t>(n))) return false;
  }
}

bool CopyAt(int sdir, const char* sname, int ddir, const char* dname);

bool CopyLink(int sdir, const char* sname, const struct stat& st, int ddir, const char* dname) {
  std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
  for (;;) {
    const ssize_t n = ::readlinkat(sdir, sname, target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < target.size()) {
      target[static_cast<size_t>(n)] = '\0';
      break;
    }
    target.resize(target.size() * 2);  // the link grew meanwhile
  }
  if (::symlinkat(target.data(), ddir, dname) != 0) return false;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(ddir, dname, times, AT_SYMLINK_NOFOLLOW);  // not every file system keeps link times
  return true;
}

bool CopyFile(int sdir, const char* sname, const struct stat& st, int ddir, const char* dname) {
  Descriptor in(::openat(sdir, sname, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return false;
  Descriptor out(::openat(ddir, dname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (!CopyBytes(in.get(), out.get()) || ::fchmod(out.get(), st.st_mode & 07777) != 0 ||
      ::futimens(out.get(), times) != 0 || !out.Close()) {
    const int error = errno;
    ::unlinkat(ddir, dname, 0);
    errno = error;
    return false;
  }
  return true;
}

bool CopyDirectory(int sdir, const char* sname, const struct stat& st, int ddir, const char* dname) {
  Descriptor from(::openat(sdir, sname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (from.get() < 0) return false;
  if (::mkdirat(ddir, dname, 0700) != 0) return false;
  bool ok = false;
  {
    Descriptor to(::openat(ddir, dname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    if (to.get() >= 0 && ReadNames(from.get(), names)) {
      ok = true;
      for (const std::string& name : names) {
        if (!CopyAt(from.get(), name.c_str(), to.get(), name.c_str())) {
          ok = false;
          break;
        }
      }
      // Mode and times last: the copies inside changed the times, and a
      // read-only mode would have stopped them.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ok = ok && ::fchmod(to.get(), st.st_mode & 07777) == 0 && ::futimens(to.get(), times) == 0;
    }
  }
  if (!ok) {
    const int error = errno;
    int ignored = 0;
    RemoveAt(ddir, dname, nullptr, ignored);
    errno = error;
  }
  return ok;
}

// Copies one entry (a tree for a directory) to a new name; links are copied
// as links. On failure nothing of the new name is left.
bool CopyAt(int sdir, const char* sname, int ddir, const char* dname) {
  struct stat st {};
  if (::fstatat(sdir, sname, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) return CopyLink(sdir, sname, st, ddir, dname);
  if (S_ISREG(st.st_mode)) return CopyFile(sdir, sname, st, ddir, dname);
  if (S_ISDIR(st.st_mode)) return CopyDirectory(sdir, sname, st, ddir, dname);
  if (::mknodat(ddir, dname, st.st_mode, st.st_rdev) != 0) return false;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(ddir, dname, times, AT_SYMLINK_NOFOLLOW);
  return true;
}

std::string LastName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh name beside `path` for a copy that then replaces it.
std::string SiblingName(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return directory + ".move-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::string JoinPath(const std::string& directory, const std::string& name) {
  return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

bool RemovePath(const std::string& path) {
  // The root directory, however it is spelt ("/", "/.", "/tmp/..", a link
  // with a trailing slash), is never removed.
  struct stat st {};
  struct stat root {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      ::stat("/", &root) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
    errno = EPERM;
    return false;
  }
  int first_error = 0;
  RemoveAt(AT_FDCWD, path.c_str(), nullptr, first_error);
  if (first_error == 0) return true;
  errno = first_error;
  return false;
}

bool MovePath(const std::string& source, const std::string& destination) {
  std::string target = destination;
  struct stat dst {};
  if (::stat(destination.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) target = JoinPath(destination, LastName(source));
  if (::rename(source.c_str(), target.c_str()) == 0) return true;
  if (errno != EXDEV) return false;

  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    if (!CopyAt(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str())) return false;
  } else {
    // Copied beside the destination first, so an existing one is replaced
    // whole or not at all.
    const std::string temp = SiblingName(target);
    if (!CopyAt(AT_FDCWD, source.c_str(), AT_FDCWD, temp.c_str())) return false;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      errno = error;
      return false;
    }
  }
  return RemovePath(source);
}

}  // namespace quorv
