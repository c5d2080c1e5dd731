// Outside programs for tests: whether one is installed, running one to its
// end, and the command line of a Python stand-in in tests/peers/.
// No shared state: any thread may call these.
#pragma once

#include <string>
#include <vector>

namespace quorv::test {

// How long tests wait for a child's output by default. Generous on purpose: a
// loaded machine running the sanitizer build in parallel can take seconds to
// start an interpreter. Waits end early as soon as the output arrives.
constexpr int kPeerWaitMs = 30000;

// Runs argv to its end and answers its stdout, or "<exit N>" / "<status N>"
// when it did not exit with status 0.
std::string run_program(const std::vector<std::string>& argv, int timeout_ms = kPeerWaitMs);

// Starts tests/peers/<script> with python3 and the given arguments.
std::vector<std::string> python_peer(const std::string& script, const std::vector<std::string>& args = {});

// True when `name` is an executable in PATH. With QUORV_REQUIRE_PROGRAMS=1 in
// the environment (CI sets it) a missing one also fails the calling test.
bool have_program(const std::string& name);

}  // namespace quorv::test
