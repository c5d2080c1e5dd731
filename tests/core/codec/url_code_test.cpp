#include "core/codec/url_code.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/python_oracle.h"

namespace {

using namespace std::string_literals;

using quorv::test::run_python_oracle;

const std::string kOracle = QUORV_SOURCE_DIR "/tests/core/codec/codec_oracle.py";

TEST(UrlCode, EncodeKeepsOnlyLettersAndDigits) {
  EXPECT_EQ(url_encode("a b-c"), "a%20b%2Dc");
  EXPECT_EQ(url_encode("A.z_0~9"), "A%2Ez%5F0%7E9");
  EXPECT_EQ(url_encode("\xe4\xb8\xad=&"), "%E4%B8%AD%3D%26");
  EXPECT_EQ(url_encode("ab\0cd"s), "ab");  // the text ends at its first NUL
  EXPECT_EQ(url_encode(""), "");
}

// Every byte value and random texts against Python's urllib.
TEST(UrlCode, EncodeMatchesPython) {
  std::vector<std::string> inputs;
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  inputs.push_back(all);
  std::mt19937 rng(3986);
  for (int i = 0; i < 50; ++i) {
    std::string s(rng() % 40, '\0');
    for (auto& c : s) c = static_cast<char>(1 + rng() % 255);
    inputs.push_back(s);
  }
  auto expected = run_python_oracle(kOracle, "urlencode", inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(url_encode(inputs[i]), *expected[i]) << i;
}

TEST(UrlCode, DecodeMatchesPythonOnWellFormedText) {
  std::vector<std::string> inputs = {"a+b%41", "%e4%B8%ad", "100%25+sure", "x%00y", "plain", "", "%2B+%2b"};
  std::mt19937 rng(1738);
  for (int i = 0; i < 50; ++i) {
    std::string s(rng() % 30, '\0');
    for (auto& c : s) c = static_cast<char>(1 + rng() % 255);
    inputs.push_back(url_encode(s) + "+");
    inputs.push_back(s.find('%') == std::string::npos ? s : "");  // raw bytes pass through
  }
  auto expected = run_python_oracle(kOracle, "urldecode", inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(url_decode(inputs[i]), *expected[i]) << inputs[i];
}

// An escape is read like `stream >> std::hex >> int`; a bad one anywhere empties the answer.
TEST(UrlCode, DecodeEscapeRules) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc%4", ""},  // fewer than two characters after "%"
      {"abc%", ""},      {"%41%", ""},
      {"%4G", "\x04"},                 // reading stops at the first non-digit; both characters consumed
      {"%4Gx", "\x04x"}, {"%G4", ""},  // no number at all
      {"%zz+ok", ""},    {"%%41", ""},
      {"% 4", "\x04"},                               // leading white space is skipped by the extraction
      {"%-1", "\xff"},   {"a\0b%00c"s, "a\0b\0c"s},  // NUL bytes in the text are decoded too
      {"++", "  "},
  };
  for (const auto& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

}  // namespace
