// One host attribute (a plugin or an environment item) as it is listed in the
// host-information XML. A plain value; not shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TiXmlElement;

// Kind of a host attribute; the number is the one stored and compared.
enum _ATTRTYPE : int32_t {
  ATTRTYPE_PLUGIN = 1,  // list "plugins"
  ATTRTYPE_ENV = 2,     // list "envs"
};

struct _ATTRINFO {
  _ATTRTYPE type = ATTRTYPE_PLUGIN;
  std::string name;     // also the name of the item's INI section
  std::string version;  // may be empty
  std::string extra;    // kept, never compared nor printed
  std::string text;     // the element content in the XML
  std::string xml;      // the printed element, filled by GetXMLString

  // Kind 1 with every text empty.
  _ATTRINFO() = default;
  _ATTRINFO(_ATTRTYPE type, const std::string& name, const std::string& version, const std::string& extra,
            const std::string& text);

  // Type, name, version and text equal (extra and the printed text are ignored).
  bool operator==(const _ATTRINFO& other) const;
  bool operator!=(const _ATTRINFO& other) const { return !(*this == other); }

  // A new element <column name=".." version="..">text</column>.
  std::unique_ptr<TiXmlElement> GetXMLElement() const;
  // Prints that element compactly into `xml` (replacing it) and answers it.
  const std::string& GetXMLString();
};
