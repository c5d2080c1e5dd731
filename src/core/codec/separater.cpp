/*
 * CSeparater splits its text once, at construction, into a multimap and answers every lookup from
 * that map. The CMutableSeparater operations make the same lookups and then convert each answer.
 * The W forms convert from UTF-8 to wide text; the A forms go on from wide text to the locale's
 * multibyte text.
 */
#include "core/codec/separater.h"

#include "core/codec/url_code.h"
#include "core/codec/utf8_code.h"

namespace {

// Goes from UTF-8 to wide text and then to multibyte text, so a value that the locale cannot
// represent comes back empty.
std::string ToA(const std::string& utf8) { return CW2A_(UTF82W(utf8.c_str()).c_str()); }

std::wstring ToW(const std::string& utf8) { return UTF82W(utf8.c_str()); }

template <class Out, class Convert>
std::vector<Out> ConvertAll(const std::vector<std::string>& texts, Convert convert) {
  std::vector<Out> out;
  for (const std::string& t : texts) out.push_back(convert(t));
  return out;
}

}  // namespace

CSeparater::CSeparater(const std::string& text, char item_separator, char pair_separator, bool decode)
    : m_text(text) {
  // Keys and values are kept as the bytes they are: a round trip through wide text in
  // the process's "C" locale would blank every non-ASCII text.
  separater_detail::split<char>(m_text, item_separator, pair_separator, true,
                                [&](const std::string& key, const std::string& value, bool had_pair) {
                                  // Only items that hold a pair separator are decoded; a bare item
                                  // keeps its bytes, so a "%" in it cannot empty the key.
                                  if (had_pair && decode) {
                                    // url_decode answers empty for a malformed escape, so such an
                                    // item is stored with an empty key or an empty value.
                                    m_pairs.emplace(url_decode(key), url_decode(value));
                                  } else {
                                    m_pairs.emplace(key, value);
                                  }
                                });
}

std::string CSeparater::Value(const std::string& key) const {
  auto it = m_pairs.find(key);
  // The answer is a copy. An absent key and a key stored with an empty value both give "", so
  // Exist tells them apart.
  return it != m_pairs.end() ? it->second : std::string();
}

std::vector<std::string> CSeparater::Values(const std::string& key) const {
  std::vector<std::string> values;
  auto range = m_pairs.equal_range(key);
  // Equal keys sit in insertion order, which is their order in the text.
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  return values;
}

std::vector<std::string> CSeparater::Items() const {
  std::vector<std::string> keys;
  for (const auto& p : m_pairs) keys.push_back(p.first);
  return keys;
}

bool CSeparater::Exist(const std::string& key) const { return m_pairs.count(key) != 0; }

std::string CMutableSeparater::ValueA(const std::string& key) const { return ToA(Value(key)); }

std::vector<std::string> CMutableSeparater::ValuesA(const std::string& key) const {
  // ConvertAll converts each element and keeps both the order and the count.
  return ConvertAll<std::string>(Values(key), ToA);
}

std::vector<std::string> CMutableSeparater::ItemsA() const { return ConvertAll<std::string>(Items(), ToA); }

std::wstring CMutableSeparater::ValueW(const std::string& key) const { return ToW(Value(key)); }

std::vector<std::wstring> CMutableSeparater::ValuesW(const std::string& key) const {
  return ConvertAll<std::wstring>(Values(key), ToW);
}

std::vector<std::wstring> CMutableSeparater::ItemsW() const { return ConvertAll<std::wstring>(Items(), ToW); }
