// Host-information lists in an INI file.
#include "session/hostinfo/query_host_info_impl.h"

#include <algorithm>
#include <mutex>

#include "session/config/config_file_lock.h"
#include "session/config/ini_document.h"

namespace {

constexpr const char kPluginList[] = "plugins";
constexpr const char kEnvList[] = "envs";

// Each kind's list is stored under a section and a key of the same name. Any other value answers
// null, and callers then skip the kind.
const char* ListOf(_ATTRTYPE type) {
  switch (type) {
    case ATTRTYPE_PLUGIN:
      return kPluginList;
    case ATTRTYPE_ENV:
      return kEnvList;
  }
  return nullptr;
}

// Empty pieces are dropped: "a,,b," gives {"a","b"}, ",x" gives {"x"}, and "" gives nothing,
// because the first comma position 0 is not past start.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) names.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// Same rule as the configuration store: an empty section means "base", and names are lower-cased.
std::string SectionName(const std::string& section) {
  return IniLowerCase(section.empty() ? kIniDefaultSection : section);
}

}  // namespace

// A null path becomes empty, which makes every read and write below refuse. The lock comes from
// LockForConfigFile, so it is shared with other users of the same file.
CQueryHostInfoImplLinux::CQueryHostInfoImplLinux(const char* path)
    : m_path(path ? path : ""), m_fileLock(LockForConfigFile(m_path)) {}

// Answers true even when the file is missing or unreadable or the key is absent, leaving `out`
// empty. It is false only for an empty path or key.
bool CQueryHostInfoImplLinux::GetAttribute(const std::string& section, const std::string& key,
                                           const std::string& /*unused*/, std::string& out) {
  out.clear();
  if (m_path.empty() || key.empty()) return false;
  std::lock_guard<CMutexLock> guard(*m_fileLock);
  CIniDocument doc;
  doc.Load(m_path);  // a missing or unreadable file reads as empty
  std::string value;
  if (doc.GetValue(SectionName(section), IniLowerCase(key), &value)) out += value;
  return true;
}

// Unlike set_value, only IsSafeIniValue is checked, so blanks at either end of a value are
// written, though they do not read back. A missing file is created; an unreadable one answers
// false and is left alone.
bool CQueryHostInfoImplLinux::SetAttribute(const std::string& section, const std::string& key,
                                           const std::string& value) {
  if (m_path.empty() || key.empty()) return false;
  const std::string section_name = SectionName(section);
  const std::string key_name = IniLowerCase(key);
  if (!IsSafeIniName(section_name) || !IsSafeIniName(key_name) || !IsSafeIniValue(value.c_str())) {
    return false;
  }
  std::lock_guard<CMutexLock> guard(*m_fileLock);
  CIniDocument doc;
  if (doc.Load(m_path) == CIniDocument::LoadResult::kUnreadable) return false;
  doc.SetValue(section_name, key_name, value.c_str());
  return doc.Save(m_path);
}

// The list sits under its own name as section and key, as in [plugins] plugins=a,b.
std::vector<std::string> CQueryHostInfoImplLinux::ReadList(const std::string& list) {
  std::string text;
  GetAttribute(list, list, "", text);
  return SplitList(text);
}

// The name is compared exactly, with case, against each listed name.
bool CQueryHostInfoImplLinux::AttributeExist(_ATTRTYPE type, const char* name) {
  const char* list = ListOf(type);
  if (list == nullptr || name == nullptr) return false;
  std::vector<std::string> names = ReadList(list);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An empty list plus "," plus "x" gives ",x", which SplitList reads as {"x"}. A name already
// listed writes nothing.
void CQueryHostInfoImplLinux::RegisterName(_ATTRTYPE type, const std::string& name) {
  const char* list = ListOf(type);
  if (list == nullptr) return;
  // Read and write back under one hold of the lock, so that two providers
  // registering at once both end up listed.
  std::lock_guard<CMutexLock> guard(*m_fileLock);
  std::string text;
  GetAttribute(list, list, "", text);
  std::vector<std::string> names = SplitList(text);
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  SetAttribute(list, list, text + "," + name);
}

// Registers the name in its kind's list, then always writes text. version is written only when it
// is not empty, so an empty version leaves an earlier one in place.
void CQueryHostInfoImplLinux::AddnewAttribute(_ATTRTYPE type, const char* name, const char* text, const char* version) {
  if (name == nullptr || !IsSafeIniName(name)) return;
  RegisterName(type, name);
  SetAttribute(name, "text", text ? text : "");
  if (version != nullptr && *version != '\0') SetAttribute(name, "version", version);
}

// An empty key still registers the name, but SetAttribute then refuses the value.
void CQueryHostInfoImplLinux::AddnewAttributeWithKey(_ATTRTYPE type, const char* name, const char* key,
                                                     const char* value) {
  if (name == nullptr || !IsSafeIniName(name) || key == nullptr) return;
  RegisterName(type, name);
  SetAttribute(name, key, value ? value : "");
}

// Each setter records one field of the env attributes "os", "target" or "typeid", under key "text"
// or "version".
void CQueryHostInfoImplLinux::SetOSType(const std::string& value) {
  AddnewAttributeWithKey(ATTRTYPE_ENV, "os", "text", value.c_str());
}
void CQueryHostInfoImplLinux::SetOSVersion(const std::string& value) {
  AddnewAttributeWithKey(ATTRTYPE_ENV, "os", "version", value.c_str());
}
void CQueryHostInfoImplLinux::SetTarget(const std::string& value) {
  AddnewAttributeWithKey(ATTRTYPE_ENV, "target", "text", value.c_str());
}
void CQueryHostInfoImplLinux::SetTargetVersion(const std::string& value) {
  AddnewAttributeWithKey(ATTRTYPE_ENV, "target", "version", value.c_str());
}
void CQueryHostInfoImplLinux::SetTypeId(const std::string& value) {
  AddnewAttributeWithKey(ATTRTYPE_ENV, "typeid", "text", value.c_str());
}
void CQueryHostInfoImplLinux::SetTypeIdVersion(const std::string& value) {
  AddnewAttributeWithKey(ATTRTYPE_ENV, "typeid", "version", value.c_str());
}

// The file is read once under the lock; the document is then read without it. A missing or
// unreadable file, or an empty path, gives an empty document. ModifyAttribute only adds or
// replaces, so attributes from earlier calls that the file no longer lists stay in m_attributes.
int CQueryHostInfoImplLinux::GenerateHostInfo() {
  // One snapshot of the file for the whole rebuild.
  CIniDocument doc;
  if (!m_path.empty()) {
    std::lock_guard<CMutexLock> guard(*m_fileLock);
    doc.Load(m_path);
  }
  auto read = [&doc](const std::string& section, const char* key) {
    std::string value;
    // Keys are passed as given: "version", "text" and the list names are already lower case.
    doc.GetValue(SectionName(section), key, &value);
    return value;
  };
  for (_ATTRTYPE type : {ATTRTYPE_PLUGIN, ATTRTYPE_ENV}) {
    const char* list = ListOf(type);
    for (const std::string& name : SplitList(read(list, list))) {
      ModifyAttribute(name, _ATTRINFO(type, name, read(name, "version"), "", read(name, "text")));
    }
  }
  // Both sections are always set, so the XML holds a plugins and an envs element even when a list
  // is empty.
  ModifySection(ATTRTYPE_PLUGIN, kPluginList);
  ModifySection(ATTRTYPE_ENV, kEnvList);
  return 0;
}
