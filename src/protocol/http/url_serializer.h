// UrlSerializer: reads and writes parameter texts of key=value items joined by
// "&" (queries and form bodies), values optionally percent-coded.
// Threading: a plain value used by one thread.
#pragma once

#include <map>
#include <sstream>
#include <string>

class UrlSerializer {
 public:
  UrlSerializer() = default;
  // FromString(text, true).
  explicit UrlSerializer(const std::string& text);
  virtual ~UrlSerializer() = default;

  // The pairs with a non-empty key in key order as key=value joined by "&";
  // with `encode` each value is percent-encoded (keys never are).
  virtual std::string ToString(bool encode);
  // Adds the items of `text` (split at "&", then at the first "="; keys
  // trimmed, values as they are, decoded with `decode`); a later item
  // replaces an earlier one of the same key, stored pairs stay otherwise.
  virtual void FromString(const std::string& text, bool decode);

  void Clear() { m_values.clear(); }
  bool IsEmpty() const { return m_values.empty(); }

  // False for an empty or absent key; otherwise reads the value into `out`
  // by stream extraction (for a text: its first word; `out` keeps its old
  // value when there is none) and answers true.
  template <class T>
  bool Get(const std::string& key, T& out) const {
    if (key.empty()) return false;
    auto it = m_values.find(key);
    if (it == m_values.end()) return false;
    std::istringstream in(it->second);
    in >> out;
    return true;
  }

  // False for an empty key; otherwise stores the value written by stream
  // insertion (a null text as an empty one) and answers true.
  template <class T>
  bool Set(const std::string& key, const T& value) {
    if (key.empty()) return false;
    std::ostringstream out;
    out << value;
    m_values[key] = out.str();
    return true;
  }
  bool Set(const std::string& key, const char* value) {
    if (key.empty()) return false;
    m_values[key] = value ? value : "";
    return true;
  }
  bool Set(const std::string& key, char* value) { return Set(key, static_cast<const char*>(value)); }

 private:
  std::map<std::string, std::string> m_values;
};
