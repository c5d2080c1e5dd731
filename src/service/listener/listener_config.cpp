/*
 * Reads and writes single values of one INI configuration file, loading the file afresh on every
 * call. Both entry points take the lock that LockForConfigFile returns for the path, so each load,
 * or each load-change-save, runs as one step among callers in the process. The buffer form of
 * GetConfig wraps the string form.
 */
#include "service/listener/listener_config.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/base/file_log.h"
#include "session/config/config_file_lock.h"
#include "session/config/ini_document.h"

namespace {

// A null or empty section falls back to "base".
std::string SectionOf(const char* section) { return section && *section ? section : "base"; }

}  // namespace

std::string ListenerConfig::GetConfig(const char* section, const char* key) const {
  if (m_path.empty() || !key || !*key) return "";
  std::shared_ptr<CMutexLock> lock = LockForConfigFile(m_path);
  std::lock_guard<CMutexLock> hold(*lock);
  CIniDocument document;
  if (document.Load(m_path) != CIniDocument::LoadResult::kLoaded) return "";
  std::string value;
  if (!document.GetValue(SectionOf(section), key, &value)) return "";
  return value;
}

bool ListenerConfig::GetConfig(const char* section, const char* key, char* out, size_t size) const {
  // A null buffer or a size of 0 writes nothing and still reports true.
  if (!out || size == 0) return true;
  const std::string value = GetConfig(section, key);
  // Cut at size - 1 so that the terminator fits: size 4 with value "abcdef" copies "abc" and a
  // NUL.
  const size_t n = std::min(value.size(), size - 1);
  memcpy(out, value.data(), n);
  out[n] = '\0';
  return true;
}

bool ListenerConfig::SetConfig(const char* section, const char* key, const char* value) {
  if (m_path.empty() || !key || !*key) return false;
  const std::string sect = SectionOf(section);
  // Names and the value are checked before the lock is taken, so a rejected call never touches the
  // file.
  if (!IsSafeIniName(sect) || !IsSafeIniName(key) || !IsSafeIniValue(value ? value : "")) return false;
  std::shared_ptr<CMutexLock> lock = LockForConfigFile(m_path);
  std::lock_guard<CMutexLock> hold(*lock);
  CIniDocument document;
  // Only kUnreadable stops the write; any other load result goes on with what was loaded.
  if (document.Load(m_path) == CIniDocument::LoadResult::kUnreadable) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[config] %s cannot be read, [%s] %s not saved", m_path.c_str(),
                                sect.c_str(), key);
    return false;
  }
  std::string old;
  const bool existing = document.GetValue(sect, key, &old);
  // For an existing key the caller's spelling is passed on unchanged; a new one is lowered, so
  // SetConfig("Base", "Proxy", "x") on a file without that key writes proxy=x under [base].
  document.SetValue(IniLowerCase(sect), existing ? std::string(key) : IniLowerCase(key), value ? value : "");
  return document.Save(m_path);
}
