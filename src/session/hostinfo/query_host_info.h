// Base of the host-information providers: the attributes and section names
// kept in memory and their XML. Used by one thread at a time.
#pragma once

#include <map>
#include <string>

#include "session/hostinfo/attr_info.h"

class QueryHostInfo {
 public:
  QueryHostInfo() = default;
  virtual ~QueryHostInfo() = default;
  QueryHostInfo(const QueryHostInfo&) = delete;
  QueryHostInfo& operator=(const QueryHostInfo&) = delete;

  // Stores a copy of `info` under `name` (adding or replacing); answers 0.
  virtual int ModifyAttribute(const std::string& name, _ATTRINFO info);
  // Sets the section name of a kind; answers 0.
  virtual int ModifySection(_ATTRTYPE type, const std::string& name);
  // The host-information XML of the current attributes (a copy of the text).
  virtual std::string GetXMLString();
  // Rebuilds the attributes from the provider's source; 0 here (no source).
  virtual int GenerateHostInfo() { return 0; }

  // Recording of the host's environment and plugins; they do nothing here.
  virtual void SetOSType(const std::string&) {}
  virtual void SetOSVersion(const std::string&) {}
  virtual void SetTarget(const std::string&) {}
  virtual void SetTargetVersion(const std::string&) {}
  virtual void SetTypeId(const std::string&) {}
  virtual void SetTypeIdVersion(const std::string&) {}
  virtual void AddnewAttribute(_ATTRTYPE type, const char* name, const char* text, const char* version) {}
  virtual void AddnewAttributeWithKey(_ATTRTYPE type, const char* name, const char* key, const char* value) = 0;

 protected:
  std::map<std::string, _ATTRINFO> m_attributes;  // by name
  std::map<_ATTRTYPE, std::string> m_sections;    // kind -> section name
};
