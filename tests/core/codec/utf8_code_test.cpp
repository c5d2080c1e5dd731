#include "core/codec/utf8_code.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/codec/xml_string.h"
#include "support/python_oracle.h"

namespace {

using quorv::test::run_python_oracle;

const std::string kOracle = QUORV_SOURCE_DIR "/tests/core/codec/codec_oracle.py";

std::string utf32le(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) {
    auto v = static_cast<uint32_t>(c);
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  }
  return out;
}

// Random Unicode scalar values from every encoded length (no surrogates, no NUL).
std::vector<std::wstring> scalar_texts() {
  std::mt19937 rng(2279);
  const uint32_t ranges[][2] = {{1, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  std::vector<std::wstring> texts = {L"", L"\x7F\x80\x7FF\x800\xFFFF\x10000\x10FFFF"};
  for (int i = 0; i < 60; ++i) {
    std::wstring w;
    for (int n = rng() % 12; n > 0; --n) {
      const auto& r = ranges[rng() % 5];
      w += static_cast<wchar_t>(r[0] + rng() % (r[1] - r[0] + 1));
    }
    texts.push_back(w);
  }
  return texts;
}

TEST(Utf8Code, MatchesPythonForUnicodeScalars) {
  auto texts = scalar_texts();
  std::vector<std::string> inputs;
  for (const auto& w : texts) inputs.push_back(utf32le(w));
  auto expected = run_python_oracle(kOracle, "utf8encode", inputs);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    char* out = nullptr;
    unsigned long len = 99;
    ASSERT_TRUE(W2UTF8(texts[i].c_str(), &out, &len));
    std::unique_ptr<char[]> owner(out);
    EXPECT_EQ(std::string(out, len), *expected[i]) << i;
    EXPECT_EQ(out[len], '\0');
    EXPECT_EQ(UTF82W(expected[i]->c_str()), texts[i]) << i;
  }
}

// The 5- and 6-byte forms of RFC 2279, surrogates as plain values, and back.
TEST(Utf8Code, LongFormsAndSurrogates) {
  struct {
    uint32_t c;
    const char* utf8;
  } cases[] = {
      {0xD800, "\xED\xA0\x80"},
      {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
      {0x4000000, "\xFC\x84\x80\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::wstring w(1, static_cast<wchar_t>(c.c));
    EXPECT_EQ(W2UTF8(w.c_str()), c.utf8) << std::hex << c.c;
    EXPECT_EQ(UTF82W(c.utf8), w) << std::hex << c.c;
  }
}

// The lead byte alone decides the length; following bytes give their low six bits.
TEST(Utf8Code, DecoderDoesNotValidate) {
  struct {
    const char* utf8;
    std::wstring wide;
  } cases[] = {
      {"\xC3"
       "A",
       std::wstring(1, 0xC1)},                                        // 'A' taken as a continuation
      {"\x80\x81\x82\x83\x84\x85Z", std::wstring{0x01083105, L'Z'}},  // continuation byte as lead: 6 bytes
      {"\xFF\xBF\xBF\xBF\xBF\xBF", std::wstring(1, 0x7FFFFFFF)},
      {"\xC0\x80x", std::wstring{0, L'x'}},  // overlong NUL is decoded, not a terminator
  };
  for (const auto& c : cases) {
    wchar_t* out = nullptr;
    unsigned long len = 0;
    ASSERT_TRUE(UTF82W(c.utf8, &out, &len));
    std::unique_ptr<wchar_t[]> owner(out);
    EXPECT_EQ(std::wstring(out, len), c.wide) << c.utf8;
  }
}

// A sequence cut short by the terminating NUL yields nothing and nothing past the NUL
// is read (each text sits in a heap block of its exact size, so ASan sees an over-read).
TEST(Utf8Code, StopsAtNulInsideBrokenSequence) {
  struct {
    const char* utf8;
    std::wstring wide;
  } cases[] = {
      {"ab\xE4\xB8", L"ab"},
      {"\xFC", L""},
      {"x\xFD\xBF\xBF\xBF\xBF", L"x"},
      {"\xC3", L""},
      {"\x80"
       "abcd",
       L""},
  };
  for (const auto& c : cases) {
    size_t size = std::strlen(c.utf8) + 1;
    std::unique_ptr<char[]> exact(new char[size]);
    std::memcpy(exact.get(), c.utf8, size);
    wchar_t* out = nullptr;
    unsigned long len = 99;
    ASSERT_TRUE(UTF82W(exact.get(), &out, &len));
    std::unique_ptr<wchar_t[]> owner(out);
    EXPECT_EQ(std::wstring(out, len), c.wide) << c.utf8;
    EXPECT_EQ(out[len], L'\0');
  }
}

TEST(Utf8Code, NullSourceAndLocaleConversions) {
  char* out = nullptr;
  wchar_t* wout = nullptr;
  unsigned long len = 7;
  EXPECT_FALSE(W2UTF8(nullptr, &out, &len));
  EXPECT_FALSE(UTF82W(nullptr, &wout, &len));
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(W2UTF8(nullptr), "");
  EXPECT_EQ(UTF82W(nullptr), L"");

  // The process keeps the "C" locale: ASCII passes, anything else fails to empty text.
  EXPECT_EQ(CA2W_("Plain ASCII 123"), L"Plain ASCII 123");
  EXPECT_EQ(CW2A_(L"Plain ASCII 123"), "Plain ASCII 123");
  EXPECT_EQ(CA2W_("caf\xC3\xA9"), L"");
  EXPECT_EQ(CW2A_(L"caf\xE9\x4E2D"), "");
  EXPECT_EQ(CA2W_(""), L"");
  EXPECT_EQ(CW2A_(nullptr), "");
}

TEST(XmlString, ReferencesAbove255Only) {
  EXPECT_EQ(W2xmlstring(L"a<\x4E2D&\"b"), "a<&#x4e2d;&\"b");
  EXPECT_EQ(W2xmlstring(L"\xE9\xFF\x100\x1F600"), "\xE9\xFF&#x0100;&#x1f600;");
  EXPECT_EQ(W2xmlstring(L""), "");
  EXPECT_EQ(W2xmlstring(nullptr), "");
}

}  // namespace
