// The host-information provider that keeps its plugin and environment lists in
// an INI file (normally the service's configuration file):
//   [plugins] plugins=,desktop,file     [envs] envs=,os,target
//   [desktop] text=... version=...      one section per listed name
// Used by one thread at a time; its file accesses take the file's process-wide
// lock (config_file_lock.h), shared with the configuration store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/mutex_lock.h"
#include "session/hostinfo/query_host_info.h"

class CQueryHostInfoImplLinux : public QueryHostInfo {
 public:
  // Binds the provider to the INI file at `path` (null counts as empty; an
  // empty path makes every file access fail).
  explicit CQueryHostInfoImplLinux(const char* path);

  // Clears `out`; false when the path or the key is empty. Otherwise appends
  // the value (empty section means "base"; a missing file or value reads as
  // empty) and answers true.
  bool GetAttribute(const std::string& section, const std::string& key, const std::string& unused, std::string& out);
  // Writes one value by the rules of the configuration store (new names in
  // lower case, existing keys keep their letters). False when the path or the
  // key is empty, a name or the value would break the file's lines, an
  // existing file cannot be read (it is left as it is) or the save fails.
  bool SetAttribute(const std::string& section, const std::string& key, const std::string& value);
  // True when `name` is an element of the list of that kind (case matters).
  bool AttributeExist(_ATTRTYPE type, const char* name);

  // Rebuilds the attributes from the file's lists; answers 0. Attributes of
  // names no longer listed stay.
  int GenerateHostInfo() override;

  // Environment items "os", "target" and "typeid": key "text" or "version".
  void SetOSType(const std::string& value) override;
  void SetOSVersion(const std::string& value) override;
  void SetTarget(const std::string& value) override;
  void SetTargetVersion(const std::string& value) override;
  void SetTypeId(const std::string& value) override;
  void SetTypeIdVersion(const std::string& value) override;

  // Lists `name` under its kind, then writes "text" (always) and "version"
  // (when given and not empty) in the section `name`.
  void AddnewAttribute(_ATTRTYPE type, const char* name, const char* text, const char* version) override;
  // Lists `name` under its kind, then writes `value` under `key` of section `name`.
  void AddnewAttributeWithKey(_ATTRTYPE type, const char* name, const char* key, const char* value) override;

 private:
  // Appends `name` to the list of its kind unless it is there already.
  void RegisterName(_ATTRTYPE type, const std::string& name);
  std::vector<std::string> ReadList(const std::string& list);

  const std::string m_path;
  const std::shared_ptr<CMutexLock> m_fileLock;  // shared by all users of m_path
};
