#include "support/other_user.h"

#include <sys/stat.h>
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
  for (const auto& entry : std::filesystem::directory_iterator(QUORV_PEERS_DIR, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".py") continue;
    const std::string copy = dir_.file(entry.path().filename().string());
    if (!write_file(copy, read_file(entry.path().string())) || ::chmod(copy.c_str(), 0644) != 0) return;
  }
  ok_ = !ec && ::chmod(dir_.path().c_str(), 0755) == 0;
}

std::vector<std::string> OtherUser::Command(const std::vector<std::string>& argv, uid_t uid) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> command{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::vector<std::string> OtherUser::PythonPeer(const std::string& script, const std::vector<std::string>& args,
                                               uid_t uid) const {
  std::vector<std::string> argv{QUORV_PYTHON, "-u", dir_.file(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Command(argv, uid);
}

}  // namespace quorv::test
