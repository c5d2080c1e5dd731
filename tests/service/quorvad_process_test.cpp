// The quorvad program as shipped: process-wide start-up that holds in every
// build type (a static library drops start-up objects nothing calls).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

const std::string kQuorvad = std::string(QUORV_BINARY_DIR) + "/src/service/quorvad";

// quorvad --version writes its line to a pipe nobody reads any more: with
// SIGPIPE ignored the write fails with EPIPE and the program ends normally;
// otherwise the signal ends it. The child starts with SIGPIPE's default
// action whatever this process has (an ignored signal stays ignored in exec).
TEST(QuorvadProcess, WriteToAClosedPipeDoesNotKillIt) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = "quorvad", arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, kQuorvad.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  ASSERT_EQ(0, spawned) << kQuorvad;
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
