#include "core/codec/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/python_oracle.h"

namespace {

using quorv::test::run_python_oracle;

const std::string kOracle = QUORV_SOURCE_DIR "/tests/core/codec/codec_oracle.py";

std::string encode(const std::string& in) {
  std::string out(in.size() / 3 * 4 + 8, '#');
  base64_encode(in.data(), in.size(), out.data(), out.size());
  return std::string(out.c_str());
}

struct Decoded {
  bool ok;
  std::string bytes;
};

Decoded decode(const std::string& in, unsigned long room = 1024) {
  std::string out(room + 4, '#');
  unsigned long len = room;
  bool ok = base64_decode(in.data(), in.size(), out.data(), &len);
  EXPECT_EQ(out.substr(len), std::string(room + 4 - len, '#')) << "wrote past the counted bytes for " << in;
  return {ok, out.substr(0, len)};
}

TEST(Base64, Rfc4648Vectors) {
  const char* cases[][2] = {{"", ""},
                            {"f", "Zg=="},
                            {"fo", "Zm8="},
                            {"foo", "Zm9v"},
                            {"foob", "Zm9vYg=="},
                            {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  for (auto& c : cases) {
    EXPECT_EQ(encode(c[0]), c[1]);
    Decoded d = decode(c[1]);
    EXPECT_TRUE(d.ok) << c[1];
    EXPECT_EQ(d.bytes, c[0]);
  }
}

// Binary inputs (NULs and high bytes included) against Python's base64; every
// encoding decodes back to the input.
TEST(Base64, MatchesPythonAndRoundTrips) {
  std::mt19937 rng(4648);
  std::vector<std::string> inputs;
  for (int len = 0; len <= 100; ++len) {
    std::string s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  auto expected = run_python_oracle(kOracle, "b64encode", inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string text = encode(inputs[i]);
    EXPECT_EQ(text, *expected[i]) << "length " << i;
    Decoded d = decode(text);
    EXPECT_TRUE(d.ok) << text;
    EXPECT_EQ(d.bytes, inputs[i]) << text;
  }
}

TEST(Base64, MalformedInputStopsWithBytesSoFar) {
  struct {
    std::string in;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"Zm", false, "f"},        // two characters: one byte, input too short
      {"Zm9", false, "fo"},      // three characters
      {"Z", false, ""},          // one character gives nothing
      {"Zg==Zm9v", false, "f"},  // "==" must close the input
      {"Zg=", false, "f"},       // "=" as third needs a fourth "="
      {"Zg=x", false, "f"},
      {"Zm9=Zm9v", false, "fo"},  // "=" as fourth must close the input
      {"Zm9=", true, "fo"},
      {"Zm9v====", false, "foo"},   // padding opening a group
      {"Zm9v Zm9v", false, "foo"},  // no white space allowed
      {"Zm9vYm\nFy", false, "foob"},
      {"Zm-v", false, "f"},  // URL-safe alphabet is not accepted
      {"Zm9vYmFy", true, "foobar"},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.in);
    EXPECT_EQ(d.ok, c.ok) << c.in;
    EXPECT_EQ(d.bytes, c.bytes) << c.in;
  }
}

TEST(Base64, OutputRoomIsRespected) {
  // Encoding: at most out_len characters; the NUL only when room is left.
  char out[12];
  std::fill(std::begin(out), std::end(out), '#');
  base64_encode("foobar", 6, out, 5);
  EXPECT_EQ(std::string(out, 6), "Zm9vY#");
  std::fill(std::begin(out), std::end(out), '#');
  base64_encode("foobar", 6, out, 8);
  EXPECT_EQ(std::string(out, 9), "Zm9vYmFy#");
  base64_encode("foobar", 6, out, 9);
  EXPECT_EQ(std::string(out, 9), std::string("Zm9vYmFy\0", 9));

  // Decoding: bytes beyond the room are dropped and not counted; the answer still
  // tells whether the input was well-formed.
  Decoded d = decode("Zm9vYmFy", 4);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, "foob");
  d = decode("Zm9vYmFy", 0);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, "");
}

}  // namespace
