// Command line and start-up settings of quorvad: the options, their defaults,
// the help texts and the few values the main procedure reads from the
// configuration file before anything else starts.
#pragma once

#include <string>

namespace quorv {

constexpr const char* kProgramName = "quorvad";
constexpr const char* kRevision = "$Revision: 35966 $";
constexpr const char* kDefaultConfigPath = "/usr/local/etc/velkremote_config.conf";

}  // namespace quorv

// Where the service's log file goes: "/var/log/dorvanel".
std::string get_default_logpath();

struct DORVANEL_ARG_VALUES {
  // The setup page's listen address ([base] http_listen once the file is loaded).
  std::string listen_address;
  // No option sets it; the main procedure fills it with get_default_logpath().
  std::string log_directory;
  std::string config_path = quorv::kDefaultConfigPath;
  // The log mask ([log] level once the file is loaded).
  int log_level = 0;
  // The system group whose members steer the service besides root ([base]
  // admin_group once the file is loaded; empty: the default group).
  std::string admin_group;
  // How long the tray socket, the setup page and the RPC service give a
  // caller who is not an admin for a request, and between requests ([base]
  // local_request_timeout and local_idle_timeout once the file is loaded);
  // 0: the servers' own defaults.
  unsigned long local_request_timeout_ms = 0;
  unsigned long local_idle_timeout_ms = 0;
  bool agent = false;

  // Creates the configuration and log directories (in code, no shell).
  DORVANEL_ARG_VALUES();

  // Parses getopt_long options "hvac:". "--help" and "--version" print and exit(0).
  // Unknown options are reported by getopt and skipped. Answers true when the
  // options are exhausted.
  bool parse_args(int argc, char** argv);

  static void print_version();
  static void print_help();
};
