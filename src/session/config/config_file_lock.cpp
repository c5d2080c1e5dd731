// Registry of the per-file locks: a map from resolved path to a lock that lives
// as long as somebody holds it.
#include "session/config/config_file_lock.h"

#include <limits.h>
#include <stdlib.h>

#include <map>
#include <mutex>

namespace {

std::string ResolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  // The file does not exist yet: resolve its folder.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (::realpath(dir.c_str(), resolved) != nullptr) {
    std::string joined = resolved;
    if (joined.back() != '/') joined += '/';
    return joined + base;
  }
  return path;
}

}  // namespace

std::shared_ptr<CMutexLock> LockForConfigFile(const std::string& path) {
  // Never destroyed: settings are saved from threads that run on while the
  // process ends (and by the stop signal's handler).
  static std::mutex& registry_mutex = *new std::mutex;  // guards registry
  static auto& registry = *new std::map<std::string, std::weak_ptr<CMutexLock>>;

  const std::string key = ResolvedPath(path);
  std::lock_guard<std::mutex> guard(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  std::shared_ptr<CMutexLock> lock = registry[key].lock();
  if (!lock) {
    lock = std::make_shared<CMutexLock>("config file");
    registry[key] = lock;
  }
  return lock;
}
