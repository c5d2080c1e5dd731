// Where the tray application finds the service and keeps its analytics
// state, read once from the environment (tests point them elsewhere):
//   QUORV_SERVICE_SOCKET       the service's socket (default its fixed path)
//   QUORV_ANALYTICS_DIR        the state-file folder ("/usr/local/dorvanel/quorvia")
//   QUORV_ANALYTICS_COLLECTOR  "host[:port]" of the analytics collector (default none)
//   QUORV_ANALYTICS_TID        the tracking id (default none)
// Thread-safe: plain values.
#pragma once

#include <string>

struct TraySettings {
  std::string service_socket;
  std::string analytics_dir;
  std::string analytics_collector;
  std::string analytics_tid;

  static TraySettings FromEnvironment();
};
