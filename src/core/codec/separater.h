// Splitters that turn a list of items ("a=1&b=2", "Key: value" lines) into key/value
// pairs kept in a multimap ordered by key (duplicate keys kept in text order).
// An object is immutable once built: any thread may read it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace separater_detail {

// Characters trimmed from both ends of a key.
template <class T>
const T* trim_chars();
template <>
inline const char* trim_chars<char>() {
  return " \t\r\n";
}

template <class T>
std::basic_string<T> trim(const std::basic_string<T>& text) {
  const T* blanks = trim_chars<T>();
  size_t first = text.find_first_not_of(blanks);
  if (first == std::basic_string<T>::npos) return std::basic_string<T>();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Walks the items of `text` and calls add(key, value, had_pair_separator) for each.
// An item runs up to the next item separator; after the last one it is the rest of the
// text, which is skipped when empty unless `keep_empty_last`. An item is split at its
// first pair separator into a trimmed key and an untrimmed value; an item without one
// becomes a key equal to the whole item with an empty value.
template <class T, class Add>
void split(const std::basic_string<T>& text, T item_separator, T pair_separator, bool keep_empty_last, Add&& add) {
  using String = std::basic_string<T>;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(item_separator, start);
    bool last = end == String::npos;
    String item = text.substr(start, last ? String::npos : end - start);
    if (!last || keep_empty_last || !item.empty()) {
      size_t pair = item.find(pair_separator);
      if (pair == String::npos) {
        add(item, String(), false);
      } else {
        add(trim(item.substr(0, pair)), item.substr(pair + 1), true);
      }
    }
    if (last) return;
    start = end + 1;
  }
}

}  // namespace separater_detail

// The common splitter: keys and values as they stand in the text; an empty last item
// (a trailing separator, an empty text) adds nothing.
template <class T>
class CValueSeparater_T {
 public:
  using String = std::basic_string<T>;

  CValueSeparater_T(const String& text, T item_separator, T pair_separator)
      : m_text(text), m_itemSeparator(item_separator), m_pairSeparator(pair_separator) {
    Split();
  }
  // A null text gives no pairs.
  CValueSeparater_T(const T* text, T item_separator, T pair_separator)
      : m_text(text != nullptr ? text : String()), m_itemSeparator(item_separator), m_pairSeparator(pair_separator) {
    Split();
  }

  // The first value of `key`, or a reference to one static empty string.
  const String& Value(const String& key) const {
    auto it = m_pairs.find(key);
    return it != m_pairs.end() ? it->second : null_val;
  }

  // Every pair in key order; equal keys in the order they appeared.
  const std::multimap<String, String>& Pairs() const { return m_pairs; }

  // Every key in map order, duplicates included.
  std::vector<String> Items() const {
    std::vector<String> keys;
    for (const auto& p : m_pairs) keys.push_back(p.first);
    return keys;
  }

 private:
  void Split() {
    separater_detail::split<T>(m_text, m_itemSeparator, m_pairSeparator, false,
                               [this](const String& key, const String& value, bool) { m_pairs.emplace(key, value); });
  }

  static const String null_val;

  String m_text;
  T m_itemSeparator;
  T m_pairSeparator;
  std::multimap<String, String> m_pairs;
};

template <class T>
const typename CValueSeparater_T<T>::String CValueSeparater_T<T>::null_val;

// The splitter of header lines and form texts: an empty last item is kept (as an
// empty key with an empty value); with `decode`, keys and values of items holding a
// pair separator are URL-decoded. Texts are otherwise kept byte for byte.
class CSeparater {
 public:
  CSeparater(const std::string& text, char item_separator, char pair_separator, bool decode);

  // The first value of `key`; "" when absent.
  std::string Value(const std::string& key) const;
  // Every value of `key` in text order.
  std::vector<std::string> Values(const std::string& key) const;
  // Every key in map order, duplicates included.
  std::vector<std::string> Items() const;
  bool Exist(const std::string& key) const;

 private:
  std::string m_text;
  std::multimap<std::string, std::string> m_pairs;
};

// The splitter that also answers its texts converted: splits and decodes as
// CSeparater does. The *A operations answer the texts converted from UTF-8 to
// wide text and then to the process's multibyte text; the *W operations answer
// them as wide text converted from UTF-8.
class CMutableSeparater : public CSeparater {
 public:
  using CSeparater::CSeparater;

  std::string ValueA(const std::string& key) const;
  std::vector<std::string> ValuesA(const std::string& key) const;
  std::vector<std::string> ItemsA() const;
  std::wstring ValueW(const std::string& key) const;
  std::vector<std::wstring> ValuesW(const std::string& key) const;
  std::vector<std::wstring> ItemsW() const;
};
