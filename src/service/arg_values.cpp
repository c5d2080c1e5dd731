/*
 * Parses quorvad's command line into the fields of DORVANEL_ARG_VALUES and prints its version and
 * help text. The constructor creates two directories before any option is read, and parse_args
 * only fills agent and config_path; every other field keeps its default here.
 */
#include "service/arg_values.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/make_dirs.h"

std::string get_default_logpath() { return "/var/log/dorvanel"; }

// make_dirs runs on every construction, so each new instance repeats the directory creation.
DORVANEL_ARG_VALUES::DORVANEL_ARG_VALUES() {
  make_dirs("/usr/local/etc");
  make_dirs("/usr/local/var/log/dorvanel");
}

void DORVANEL_ARG_VALUES::print_version() { std::printf("%s %s\n", quorv::kProgramName, quorv::kRevision); }

void DORVANEL_ARG_VALUES::print_help() {
  print_version();
  std::printf("%s\n\n", "Quorv remote access service: quorvad");
  std::printf("--help -h, --agent -a, --version -v\n");
  std::printf("--config -c, default to %s\n", quorv::kDefaultConfigPath);
}

bool DORVANEL_ARG_VALUES::parse_args(int argc, char** argv) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},
      {"agent", no_argument, nullptr, 'a'},
      {"config", required_argument, nullptr, 'c'},
      {nullptr, 0, nullptr, 0},
  };
  // Resets getopt's global scan position so that a second call, or a call after another getopt
  // user, starts again at argv[1].
  optind = 1;
  for (;;) {
    // The short string mirrors kOptions: "-c path", "--config path" and "--config=path" all arrive
    // as 'c' with the text in optarg.
    int c = getopt_long(argc, argv, "hvac:", kOptions, nullptr);
    switch (c) {
      // getopt_long answers -1 once the options are used up; apart from the two exits this is the
      // only way out of the loop.
      case -1:
        return true;
      case 'h':
        print_help();
        std::exit(0);
      case 'v':
        print_version();
        std::exit(0);
      case 'a':
        agent = true;
        break;
      case 'c':
        // The assignment copies optarg's text, so config_path does not depend on argv afterwards.
        config_path = optarg;
        break;
      default:  // getopt already complained on stderr; go on
        break;
    }
  }
}
