#include "support/programs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace quorv::test {

std::string run_program(const std::vector<std::string>& argv, int timeout_ms) {
  ChildProcess child(argv);
  // Output is drained before waiting, so a child that fills its pipe cannot stall; both steps take
  // timeout_ms, so the total can approach twice it.
  std::string out = child.read_all(timeout_ms);
  int status = child.wait(timeout_ms);
  if (!WIFEXITED(status)) return "<status " + std::to_string(status) + ">";
  if (WEXITSTATUS(status) != 0) return "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
  return out;
}

std::vector<std::string> python_peer(const std::string& script, const std::vector<std::string>& args) {
  // -u keeps Python's output unbuffered, so each line reaches the test as soon as it is printed.
  std::vector<std::string> argv{QUORV_PYTHON, "-u", std::string(QUORV_PEERS_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The sbin folders are always appended, so daemons such as danted are found even when PATH omits
  // them.
  dirs += ":/usr/sbin:/sbin";
  size_t start = 0;
  // Using <= means the last entry, which has no trailing colon, is tried as well; an empty entry
  // yields "/name".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  // Where every listed package is installed (CI), a missing program is a
  // missing install step, not a reason to skip: the test that asked fails.
  const char* required = std::getenv("QUORV_REQUIRE_PROGRAMS");
  if (required != nullptr && std::string(required) == "1") {
    ADD_FAILURE() << name << " is not installed, although the deps/ lists install every program the tests run";
  }
  return false;
}

}  // namespace quorv::test
