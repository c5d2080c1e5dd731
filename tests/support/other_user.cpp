/*
 * Prepares command lines that run as another uid through setpriv, and a world-readable copy of the
 * Python scripts for them to run. KindSwapper is a forked child that drops to that uid and keeps
 * exchanging a file and a directory at two paths. OtherUser's ok_ is set only after every copy and
 * chmod has succeeded. KindSwapper runs until its destructor kills it.
 */
#include "support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/programs.h"

namespace quorv::test {

std::string other_user_unavailable() {
  if (::geteuid() != 0) return "running a program as another user needs root";
  if (!have_program("setpriv")) return "setpriv not installed";
  return "";
}

OtherUser::OtherUser() {
  std::error_code ec;
  // The stand-ins, and the support scripts beside them (the display proxy).
  const std::string peers = QUORV_PEERS_DIR;
  for (const std::string& folder : {peers, peers + "/../support"}) {
    // The error_code form of directory_iterator sets ec instead of throwing. A missing folder ends
    // the loop, and the check after it returns with ok_ false.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      // Only regular .py files are copied, all into one folder. A name found in both folders keeps
      // the copy made last, from support.
      if (!entry.is_regular_file() || entry.path().extension() != ".py") continue;
      const std::string copy = dir_.file(entry.path().filename().string());
      // 0644 lets the other user read each copy, and the 0755 on the folder at the end lets that
      // user enter it.
      if (!write_file(copy, read_file(entry.path().string())) || ::chmod(copy.c_str(), 0644) != 0) return;
    }
    if (ec) return;
  }
  ok_ = ::chmod(dir_.path().c_str(), 0755) == 0;
}

std::vector<std::string> OtherUser::Command(const std::vector<std::string>& argv, uid_t uid) {
  const std::string id = std::to_string(uid);
  // The gid takes the uid's number, and --clear-groups drops the supplementary groups inherited
  // from root.
  std::vector<std::string> command{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::vector<std::string> OtherUser::PythonPeer(const std::string& script, const std::vector<std::string>& args,
                                               uid_t uid) const {
  // -u keeps Python's output unbuffered, so a test reading it sees each line as it is written.
  std::vector<std::string> argv{QUORV_PYTHON, "-u", dir_.file(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Command(argv, uid);
}

KindSwapper::KindSwapper(const std::string& path, const std::string& other, uid_t uid) {
  pid_ = ::fork();
  // The parent returns with the child's pid; a failed fork leaves -1, so ok() is false.
  if (pid_ != 0) return;
  // Only system calls from here on: the test's other threads are gone here.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Groups and gid are dropped before the uid, because after setuid the process could no longer
  // change them. Any failure ends the child with status 1.
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
  const char* names[] = {path.c_str(), other.c_str()};
  for (unsigned turn = 0;; ++turn) {
    // An exchange succeeds only while both names exist; after a success the loop goes straight
    // round again.
    if (::renameat2(AT_FDCWD, names[0], AT_FDCWD, names[1], RENAME_EXCHANGE) == 0) continue;
    // One of them went: made again, the two of different kinds, the kind at
    // the path changing by turns.
    for (unsigned i = 0; i < 2; ++i) {
      // Example: on turn 0, names[0] gets a file and names[1] a directory, and on turn 1 the kinds
      // flip. mkdir and the O_EXCL open fail for a name that still exists, so only a missing one
      // is made.
      if (((turn + i) & 1) != 0) {
        ::mkdir(names[i], 0755);
      } else {
        // O_EXCL with O_NOFOLLOW never opens or follows an existing name.
        const int fd = ::open(names[i], O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
  }
}

KindSwapper::~KindSwapper() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace quorv::test
