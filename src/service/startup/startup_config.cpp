/*
 * Loads, reads and saves the startup configuration, each load or save holding the file's lock from
 * LockForConfigFile. ReadStartupSettings copies values into the argument set through small parsers
 * that give a fallback for anything malformed. SaveServiceMarks first renames a file that could
 * not be loaded, then writes the service's keys.
 */
#include "service/startup/startup_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "service/arg_values.h"
#include "session/config/config_file_lock.h"

namespace quorv {

namespace {

bool all_of(const std::string& text, size_t from, int (*pred)(int)) {
  // An empty range fails, so no caller can accept a text with no digits.
  if (from >= text.size()) return false;
  for (size_t i = from; i < text.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 from reaching the ctype predicate as
    // negative values.
    if (!pred(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string value_or(const CIniDocument& document, const char* section, const char* key, const char* fallback) {
  std::string value;
  return document.GetValue(section, key, &value) ? value : fallback;
}

// [base] `key`: a whole number of seconds from 1 to a day, in milliseconds; anything else
// gives `fallback_ms`.
unsigned long seconds_or(const CIniDocument& document, const char* key, unsigned long fallback_ms) {
  const std::string text = value_or(document, "base", key, "");
  // Five digits at most keep stoul from throwing or overflowing; "90" gives 90000, while "0" or
  // "100000" give the fallback.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return fallback_ms;
  const unsigned long seconds = std::stoul(text);
  return seconds >= 1 && seconds <= 86400 ? seconds * 1000 : fallback_ms;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling link or any other entry at the name counts as taken and the rename never
  // lands on it.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

int ParseLogLevel(const std::string& text, int fallback) {
  if (text.empty() || text.size() > 63) return fallback;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // "0x" alone is not read as hex, since the size must exceed 2, and it then fails the decimal
  // check on the x.
  if (hex ? !all_of(text, 2, ::isxdigit) : !all_of(text, 0, ::isdigit)) return fallback;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10);
  // errno catches values past unsigned long long, and the UINT_MAX check keeps 32 bits, so
  // "0xFFFFFFFF" comes back as -1 through the unsigned cast.
  if (errno != 0 || value > UINT_MAX) return fallback;
  return static_cast<int>(static_cast<unsigned>(value));
}

std::string KeepUnreadableFile(const std::string& path) {
  std::string target = path + ".unreadable";
  // With path.unreadable and path.unreadable.1 present, the loop stops at path.unreadable.2.
  for (int n = 1; exists(target); ++n) target = path + ".unreadable." + std::to_string(n);
  return ::rename(path.c_str(), target.c_str()) == 0 ? target : std::string();
}

CIniDocument::LoadResult LoadStartupConfig(const std::string& path, CIniDocument& document, bool agent) {
  const std::shared_ptr<CMutexLock> lock = LockForConfigFile(path);
  std::lock_guard<CMutexLock> hold(*lock);
  const CIniDocument::LoadResult result = document.Load(path);
  // The agent only reports on stderr; the service's line goes to stdout and is flushed at once
  // because the log is not open yet.
  if (result != CIniDocument::LoadResult::kLoaded && agent) {
    std::fprintf(stderr, "quorvad: the configuration %s %s: the screen agent runs with the default settings\n",
                 path.c_str(), result == CIniDocument::LoadResult::kMissing ? "is missing" : "cannot be read");
  } else if (result != CIniDocument::LoadResult::kLoaded) {
    std::printf("load config file %s failed, creating new\n", path.c_str());
    std::fflush(stdout);
  }
  return result;
}

void ReadStartupSettings(const CIniDocument& document, DORVANEL_ARG_VALUES& args) {
  // An empty or malformed level gives kDefaultLogLevel.
  args.log_level = ParseLogLevel(value_or(document, "log", "level", ""));
  args.listen_address = value_or(document, "base", "http_listen", kDefaultHttpListen);
  args.admin_group = value_or(document, "base", "admin_group", "");
  args.local_request_timeout_ms = seconds_or(document, "local_request_timeout", 0);
  args.local_idle_timeout_ms = seconds_or(document, "local_idle_timeout", 0);
}

bool SaveServiceMarks(CIniDocument& document, const std::string& path, CIniDocument::LoadResult loaded) {
  const std::shared_ptr<CMutexLock> lock = LockForConfigFile(path);
  std::lock_guard<CMutexLock> hold(*lock);
  struct stat st;
  // Only an unreadable entry that is a regular file is moved aside; a missing file has nothing to
  // keep.
  if (loaded == CIniDocument::LoadResult::kUnreadable && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string kept = KeepUnreadableFile(path);
    if (kept.empty()) return false;  // never save over what could not be kept
    std::printf("config file %s kept as %s\n", path.c_str(), kept.c_str());
  }
  document.SetValue("base", "version", kRevision);
  // Each mark keeps its current value and is written as "1" only when missing, so this save never
  // turns a setting back on.
  const std::string remote = value_or(document, "common", "EnableRemoteControl", "1");
  document.SetValue("common", "EnableRemoteControl", remote.c_str());
  const std::string vpn = value_or(document, "common", "EnableVpn", "1");
  document.SetValue("common", "EnableVpn", vpn.c_str());
  return document.Save(path);
}

}  // namespace quorv
