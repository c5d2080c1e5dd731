// A process that ends by returning from main while tray connections arrive
// and log (tray_exit_child_main.cpp), started many times over: with the tray
// server left serving, its connections' threads log while exit destroys the
// static objects; with the server stopped first, they have ended. Under
// AddressSanitizer a thread that used what exit destroyed (the logger's
// buffers, say) ends the child with the sanitizer's status instead of 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using quorv::test::ChildProcess;
using quorv::test::TempDir;

constexpr int kRuns = 20;

TEST(TrayExit, ConnectionsThatArriveAndLogWhileTheProcessEndsUseNothingDestroyed) {
  for (const char* mode : {"served", "stopped"}) {
    for (int run = 0; run < kRuns; ++run) {
      TempDir tmp;
      ChildProcess child({std::string(QUORV_BINARY_DIR) + "/tests/service/tray_exit_child", tmp.file("tray.sock"),
                          tmp.path(), mode});
      ASSERT_TRUE(child.running());
      ASSERT_EQ(child.read_line(), "READY") << mode << " run " << run;
      // A sanitizer's report (on the child's standard error, above) may
      // leave the child hanging: the wait ends it.
      const int status = child.wait(20000);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << mode << ": run " << run << " of " << kRuns << " ended with status " << status;
        break;
      }
    }
  }
}

}  // namespace
