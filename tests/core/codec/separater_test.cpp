#include "core/codec/separater.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each key of Items() with Value(key), which answers the first value of a key.
Pairs pairs_of(const CValueSeparater_T<char>& s) {
  Pairs out;
  for (const auto& key : s.Items()) out.emplace_back(key, s.Value(key));
  return out;
}

template <class Splitter>
Pairs all_pairs_of(const Splitter& s) {
  Pairs out;
  std::vector<std::string> keys = s.Items();
  for (size_t i = 0; i < keys.size();) {
    auto values = s.Values(keys[i]);
    for (const auto& v : values) out.emplace_back(keys[i], v);
    i += values.size();
  }
  return out;
}

TEST(ValueSeparater, SplitsItemsIntoOrderedPairs) {
  struct {
    const char* text;
    char item, pair;
    Pairs pairs;
  } cases[] = {
      {"a=1&b=2&a=3", '&', '=', {{"a", "1"}, {"a", "1"}, {"b", "2"}}},
      {"a=1&", '&', '=', {{"a", "1"}}},  // empty last item adds nothing
      {"", '&', '=', {}},
      {"a=1&&b=", '&', '=', {{"", ""}, {"a", "1"}, {"b", ""}}},  // an empty inner item is a pair
      {" key : value ", '\n', ':', {{"key", " value "}}},        // keys trimmed, values not
      {"\t k\r=v=w", '&', '=', {{"k", "v=w"}}},                  // split at the first pair separator
      {" lone ", '&', '=', {{" lone ", ""}}},                    // no pair separator: the whole item
      {"Host: x\r\nAccept: */*\r\n", '\n', ':', {{"Accept", " */*\r"}, {"Host", " x\r"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairs_of(CValueSeparater_T<char>(c.text, c.item, c.pair)), c.pairs) << c.text;
    EXPECT_EQ(pairs_of(CValueSeparater_T<char>(std::string(c.text), c.item, c.pair)), c.pairs) << c.text;
  }
}

TEST(ValueSeparater, MissingKeyAndNullText) {
  CValueSeparater_T<char> s("a=1&b=2&a=3", '&', '=');
  EXPECT_EQ(s.Value("a"), "1");
  const std::string& missing = s.Value("zz");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(&missing, &s.Value("other"));  // one shared empty string
  CValueSeparater_T<char> none(static_cast<const char*>(nullptr), '&', '=');
  EXPECT_TRUE(none.Items().empty());
}

TEST(Separater, KeepsEmptyLastItemAndDecodes) {
  struct {
    std::string text;
    bool decode;
    Pairs pairs;
  } cases[] = {
      {"a=1&", false, {{"", ""}, {"a", "1"}}},
      {"", false, {{"", ""}}},
      {"a=1&b=2&a=3", false, {{"a", "1"}, {"a", "3"}, {"b", "2"}}},
      {"n%41me=x+y%21&raw=%zz", true, {{"nAme", "x y!"}, {"raw", ""}}},  // a bad escape decodes to ""
      {"n%41me=x+y%21", false, {{"n%41me", "x+y%21"}}},
      {"a%41+b&k=v", true, {{"a%41+b", ""}, {"k", "v"}}},  // whole-item keys are not decoded
      {"city=Z\xC3\xBCrich&h=\xE4\xB8\xAD", false, {{"city", "Z\xC3\xBCrich"}, {"h", "\xE4\xB8\xAD"}}},
      {"city=Z%C3%BCrich", true, {{"city", "Z\xC3\xBCrich"}}},
  };
  // The mutable splitter splits and decodes alike.
  for (const auto& c : cases) {
    EXPECT_EQ(all_pairs_of(CSeparater(c.text, '&', '=', c.decode)), c.pairs) << c.text;
    EXPECT_EQ(all_pairs_of(CMutableSeparater(c.text, '&', '=', c.decode)), c.pairs) << c.text;
  }
}

template <class Splitter>
void CheckLookups(const Splitter& s) {
  EXPECT_EQ(s.Value("a"), "1");
  EXPECT_EQ(s.Value("c"), "");
  EXPECT_EQ(s.Values("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(s.Values("c").empty());
  EXPECT_EQ(s.Items(), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_TRUE(s.Exist("b"));
  EXPECT_FALSE(s.Exist("B"));
}

TEST(Separater, LookupFunctions) {
  CheckLookups(CSeparater("a=1&b=2&a=3", '&', '=', false));
  CheckLookups(CMutableSeparater("a=1&b=2&a=3", '&', '=', false));
}

// The wide answers are the UTF-8 texts decoded; the narrow ones go on to the
// process's multibyte text ("C" locale: ASCII only, so a text with another
// character answers empty).
TEST(MutableSeparater, AnswersConvertedTexts) {
  CMutableSeparater s("city=Z\xC3\xBCrich&name=ann&name=%E4%B8%AD&Z%C3%BC=1&k=", '&', '=', true);
  EXPECT_EQ(s.ValueW("city"), L"Z\u00FCrich");
  EXPECT_EQ(s.ValuesW("name"), (std::vector<std::wstring>{L"ann", L"\u4E2D"}));
  EXPECT_EQ(s.ItemsW(), (std::vector<std::wstring>{L"Z\u00FC", L"city", L"k", L"name", L"name"}));
  EXPECT_EQ(s.ValueW("missing"), L"");
  EXPECT_EQ(s.ValueA("name"), "ann");
  EXPECT_EQ(s.ValueA("city"), "");
  EXPECT_EQ(s.ValuesA("name"), (std::vector<std::string>{"ann", ""}));
  EXPECT_EQ(s.ItemsA(), (std::vector<std::string>{"", "city", "k", "name", "name"}));
  EXPECT_EQ(s.ValueA("k"), "");
  EXPECT_TRUE(s.Exist("k"));
}

}  // namespace
