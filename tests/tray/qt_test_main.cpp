// The main of the tray tests: one QApplication on the offscreen platform
// for the whole program, then GoogleTest. A test program run with
// QUORV_PRINT_LANGUAGE set prints the platform helper's language answer
// and ends (the language tests start it as a child under other locales).
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "tray/platform_helper/mac_fix.h"

// Qt and the libraries under it keep allocations for the life of the
// process; leaks are looked for in our code only.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt5\nleak:libfontconfig\nleak:libglib\nleak:libdbus\nleak:libgobject\n";
}

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  if (std::getenv("QUORV_PRINT_LANGUAGE") != nullptr) {
    MacFix helper(QString{});
    std::printf("LANGUAGE %s\n", helper.getLanguageName().toUtf8().constData());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
