/*
 * Reads the tray's settings from environment variables, each falling back to a built-in value when
 * unset or empty.
 */
#include "tray/app/tray_settings.h"

#include <cstdlib>

#include "protocol/wire_constants.h"

namespace {

constexpr const char* kDefaultAnalyticsDir = "/usr/local/dorvanel/quorvia";

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

TraySettings TraySettings::FromEnvironment() {
  TraySettings settings;
  settings.service_socket = Env("QUORV_SERVICE_SOCKET", quorv::kIpcServicePath);
  settings.analytics_dir = Env("QUORV_ANALYTICS_DIR", kDefaultAnalyticsDir);
  // No fallback here: an unset collector leaves analytics off in main, with nothing sent and no
  // state file kept.
  settings.analytics_collector = Env("QUORV_ANALYTICS_COLLECTOR", "");
  settings.analytics_tid = Env("QUORV_ANALYTICS_TID", "");
  return settings;
}
