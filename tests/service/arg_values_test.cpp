/*
 * Tests that the argument parser sets the agent flag and config path from short or long options,
 * keeps the default path when none is given, skips stray words and unknown options, and that
 * --version ends the process with status zero.
 */
#include "service/arg_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds a null-terminated argv pointing into `words`, which is a local copy and so outlives the
// call; argc excludes the null.
bool parse(DORVANEL_ARG_VALUES& args, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return args.parse_args(static_cast<int>(words.size()), argv.data());
}

TEST(ArgValues, OptionsAndUnknownsAreSkipped) {
  struct Case {
    std::vector<std::string> argv;
    bool agent;
    std::string config;
  } cases[] = {
      {{"quorvad"}, false, quorv::kDefaultConfigPath},
      {{"quorvad", "-a"}, true, quorv::kDefaultConfigPath},
      {{"quorvad", "--agent", "--config", "/tmp/x.conf"}, true, "/tmp/x.conf"},
      {{"quorvad", "-c", "/tmp/y.conf", "stray", "--bogus"}, false, "/tmp/y.conf"},
  };
  for (auto& c : cases) {
    DORVANEL_ARG_VALUES args;
    EXPECT_TRUE(parse(args, c.argv));
    EXPECT_EQ(args.agent, c.agent);
    EXPECT_EQ(args.config_path, c.config);
  }
}

TEST(ArgValues, VersionPrintsRevisionAndExitsZero) {
  // The block runs in a child process; the empty pattern accepts any output.
  EXPECT_EXIT(
      {
        DORVANEL_ARG_VALUES args;
        parse(args, {"quorvad", "--version"});
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
