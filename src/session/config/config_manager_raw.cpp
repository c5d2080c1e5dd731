// Configuration store on the INI document.
#include "session/config/config_manager_raw.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/base/file_log.h"
#include "session/config/config_file_lock.h"
#include "session/config/ini_document.h"

namespace {

// A null or empty section falls back to kIniDefaultSection, and the name is lower-cased so that it
// matches the lower-case names set_value appends: nullptr gives "base", "TLS" gives "tls".
std::string SectionOrBase(const char* section) {
  return IniLowerCase(section != nullptr && *section != '\0' ? section : kIniDefaultSection);
}

}  // namespace

// An empty path is logged and answered with null. Otherwise the new store is wrapped in a CRefObj
// without touching the file.
CRefObj<ConfigManagerRaw2> ConfigManagerRaw2::create(const std::string& path) {
  if (path.empty()) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[config] ConfigManagerRaw2 refused an empty config file path");
    return nullptr;
  }
  flogger::s_logger.write_log(LOG_LEVEL_INFO, "[test] ConfigManagerRaw2 set config file: %s", path.c_str());
  return CRefObj<ConfigManagerRaw2>(new ConfigManagerRaw2(path));
}

// LockForConfigFile hands out the lock for this path, so every store and list built on the same
// path serialises on that one lock.
ConfigManagerRaw2::ConfigManagerRaw2(const std::string& path)
    : m_lock("ConfigManagerRaw2"), m_file{path, LockForConfigFile(path)} {}

// The file's lock is fetched before m_lock is taken, so m_lock is held only for the swap. Path and
// lock are replaced together, so a reader never pairs one path with another path's lock.
bool ConfigManagerRaw2::initialize(const std::string& path) {
  File file{path, LockForConfigFile(path)};
  std::lock_guard<CMutexLock> guard(m_lock);
  m_file = std::move(file);
  return true;
}

// A copy is answered so that the caller holds its own reference to the lock. That lock stays alive
// for the whole read or write even if initialize replaces m_file meanwhile.
ConfigManagerRaw2::File ConfigManagerRaw2::CurrentFile() {
  std::lock_guard<CMutexLock> guard(m_lock);
  return m_file;
}

bool ConfigManagerRaw2::get_value(const char* section, const char* key, char* buffer, int* length) {
  if (length == nullptr || key == nullptr || *key == '\0') return false;
  const std::string section_name = SectionOrBase(section);
  const std::string key_name = IniLowerCase(key);

  const File file = CurrentFile();
  std::string value;
  {
    std::lock_guard<CMutexLock> guard(*file.lock);
    CIniDocument doc;
    CIniDocument::LoadResult loaded = doc.Load(file.path);
    // Only kUnreadable is logged; a missing file (kMissing) also ends in false on the next line,
    // but silently.
    if (loaded == CIniDocument::LoadResult::kUnreadable) {
      flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[config] cannot read %s", file.path.c_str());
    }
    if (loaded != CIniDocument::LoadResult::kLoaded) return false;
    // GetValue leaves `value` empty when the section or key is missing, so a missing key is
    // treated like an empty value.
    doc.GetValue(section_name, key_name, &value);  // missing reads as empty
  }
  // A negative capacity counts as zero. With capacity 4 and value "abcdef", *length becomes 6 and
  // the call answers false. With value "ab", 2 bytes are copied, *length stays 4 and the call
  // answers true.
  if (value.size() > static_cast<size_t>(std::max(*length, 0))) {
    *length = static_cast<int>(value.size());
    return false;
  }
  // An empty value succeeds before buffer is checked, so a null buffer is accepted when there is
  // nothing to copy.
  if (value.empty()) return true;
  if (buffer == nullptr) return false;
  std::memcpy(buffer, value.data(), value.size());
  return true;
}

bool ConfigManagerRaw2::set_value(const char* section, const char* key, const char* value) {
  if (key == nullptr || *key == '\0') return false;
  const std::string section_name = SectionOrBase(section);
  const std::string key_name = IniLowerCase(key);
  // A line break would let a value or name add entries of its own; a name
  // that starts a comment, or blanks at the ends of a value, would not read
  // back as written.
  if (!IsSafeIniName(section_name) || !IsSafeIniName(key_name) || !IniValueReadsBackAsWritten(value)) {
    flogger::s_logger.write_log(LOG_LEVEL_WARNING, "[config] refused a setting that the file cannot hold as given");
    return false;
  }

  const File file = CurrentFile();
  std::lock_guard<CMutexLock> guard(*file.lock);
  CIniDocument doc;
  // kMissing goes on: the save below creates the file.
  if (doc.Load(file.path) == CIniDocument::LoadResult::kUnreadable) {
    // Saving now would replace every stored entry by the new one.
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[config] cannot read %s, [%s] %s not stored", file.path.c_str(),
                                section_name.c_str(), key_name.c_str());
    return false;
  }
  // A null value passes an empty key, so CIniDocument::SetValue only makes sure the section
  // exists.
  doc.SetValue(section_name, value ? key_name : std::string(), value);
  // strerror(errno) reports the step that failed inside Save.
  if (!doc.Save(file.path)) {
    flogger::s_logger.write_log(LOG_LEVEL_ERROR, "[config] cannot save %s: %s", file.path.c_str(), strerror(errno));
    return false;
  }
  return true;
}
