/*
 * Keeps one process-wide table of the five built-in host values, filled once from the environment
 * under its lock on the first get or set. A missing or empty variable gives the compiled-in
 * default, and SetBuiltinHost then overwrites single entries for the rest of the process.
 */
#include "session/config/builtin_hosts.h"

#include <cstdlib>
#include <mutex>

namespace {

struct HostTable {
  std::mutex lock;  // guards loaded and values
  bool loaded = false;
  // Indexed by the BuiltinHost value through Index, so the array size must match the enum's five
  // members.
  std::string values[5];
};

HostTable& Table() {
  // Never destroyed: connections are made from threads that run on while the
  // process ends.
  static HostTable* table = new HostTable;
  return *table;
}

int Index(BuiltinHost which) { return static_cast<int>(which); }

const char* Default(BuiltinHost which) {
  switch (which) {
    case BuiltinHost::kWebApi:
      return kDefaultWebApiHost;
    case BuiltinHost::kLogon:
      return kDefaultLogonServer;
    case BuiltinHost::kWebSite:
      return kDefaultWebSiteHost;
    case BuiltinHost::kRendezvous:
      return kDefaultRendezvousServer;
    case BuiltinHost::kPubSub:
      return kDefaultPubSubServer;
  }
  // Reached only for a value outside the enum.
  return "";
}

// Fills the table from the environment the first time; the caller holds the lock.
void Load(HostTable& table) {
  if (table.loaded) return;
  // Marked before filling so the environment is read once; a later Load never overwrites values
  // set since.
  table.loaded = true;
  const struct {
    BuiltinHost which;
    const char* variable;
  } sources[] = {{BuiltinHost::kWebApi, "QUORV_WEBAPI_HOST"},
                 {BuiltinHost::kLogon, "QUORV_LOGON_SERVER"},
                 {BuiltinHost::kWebSite, "QUORV_WEBSITE_HOST"},
                 {BuiltinHost::kRendezvous, "QUORV_RENDEZVOUS_SERVER"},
                 {BuiltinHost::kPubSub, "QUORV_PUBSUB_SERVER"}};
  for (const auto& source : sources) {
    const char* value = std::getenv(source.variable);
    table.values[Index(source.which)] = value != nullptr && *value != '\0' ? value : Default(source.which);
  }
}

}  // namespace

std::string GetBuiltinHost(BuiltinHost which) {
  HostTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  Load(table);
  return table.values[Index(which)];
}

void SetBuiltinHost(BuiltinHost which, const std::string& value) {
  HostTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  Load(table);
  // Loading first matters: otherwise the next get would fill the table from the environment over
  // this value.
  table.values[Index(which)] = value.empty() ? Default(which) : value;
}
