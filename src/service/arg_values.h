// Command line of quorvad: the options, their defaults and the help texts.
#pragma once

#include <string>

namespace quorv {

constexpr const char* kProgramName = "quorvad";
constexpr const char* kRevision = "$Revision: 35966 $";
constexpr const char* kDefaultConfigPath = "/usr/local/etc/velkremote_config.conf";

}  // namespace quorv

struct DORVANEL_ARG_VALUES {
  bool agent = false;
  std::string config_path = quorv::kDefaultConfigPath;

  // Creates the configuration and log directories (in code, no shell).
  DORVANEL_ARG_VALUES();

  // Parses getopt_long options "hvac:". "--help" and "--version" print and exit(0).
  // Unknown options are reported by getopt and skipped. Answers true when the
  // options are exhausted.
  bool parse_args(int argc, char** argv);

  static void print_version();
  static void print_help();
};
