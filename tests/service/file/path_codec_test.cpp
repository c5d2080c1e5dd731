// The file plugin's name codec against Python's codecs (surrogateescape and
// UTF-16 with surrogate pairs), the separator formatting and the FILETIME
// conversion.
#include "service/file/path_codec.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "service/file/file_list_record.h"
#include "support/python_oracle.h"

namespace quorv {
namespace {

const std::string kOracle = QUORV_SOURCE_DIR "/tests/service/file/name_oracle.py";

std::string WireBytes(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::string Units(std::initializer_list<unsigned> units) {
  std::u16string text;
  for (unsigned u : units) text += static_cast<char16_t>(u);
  return WireBytes(text);
}

TEST(PathCodec, NamesEncodeAsPythonsSurrogateEscape) {
  const std::vector<std::string> names = {
      "plain.txt",
      "caf\xc3\xa9",                   // valid UTF-8
      "caf\xe9",                       // Latin-1 byte: escaped
      "\xf0\x9f\x98\x80.txt",          // above U+FFFF: a surrogate pair
      "\xc0\xaf",                      // overlong form
      "\xed\xa0\x80",                  // an encoded surrogate
      "\xf4\x90\x80\x80",              // above U+10FFFF
      "\xe2\x82",                      // cut short at the end
      "\xe2\x82x",                     // cut short inside
      "\xf0\x9f\x98",                  // four-byte form cut short
      "\xef\xbf\xbf\xf4\x8f\xbf\xbf",  // the largest valid ones
      "\x80\xbf\xfe\xff",              // bytes that never start UTF-8
  };
  const auto expected = test::run_python_oracle(kOracle, "encode", names);
  ASSERT_EQ(expected.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(test::to_hex(names[i]));
    ASSERT_TRUE(expected[i].has_value());
    const std::string wire = WireBytes(WireFromPath(names[i]));
    EXPECT_EQ(test::to_hex(wire), test::to_hex(*expected[i]));
    // Every listed name comes back as the same bytes.
    std::string back;
    ASSERT_TRUE(PathFromWire(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), back));
    EXPECT_EQ(test::to_hex(back), test::to_hex(names[i]));
  }
}

TEST(PathCodec, WireTextDecodesAsPython) {
  const std::vector<std::string> wires = {
      Units({'a', 0xE9}),               // U+00E9
      Units({0xD83D, 0xDE00}),          // a pair
      Units({0xDBFF, 0xDFFF, 0xFFFF}),  // the largest pair, then U+FFFF
      Units({0xDC80, 'x', 0xDCFF}),     // escaped bytes
      Units({0xDCC3, 0xDCA9}),          // escaped bytes that happen to form UTF-8
  };
  const auto expected = test::run_python_oracle(kOracle, "decode", wires);
  ASSERT_EQ(expected.size(), wires.size());
  for (size_t i = 0; i < wires.size(); ++i) {
    SCOPED_TRACE(test::to_hex(wires[i]));
    ASSERT_TRUE(expected[i].has_value());
    std::string path;
    EXPECT_TRUE(PathFromWire(reinterpret_cast<const unsigned char*>(wires[i].data()), wires[i].size(), path));
    EXPECT_EQ(test::to_hex(path), test::to_hex(*expected[i]));
  }
}

TEST(PathCodec, LoneSurrogatesWithoutAByteAreRefused) {
  // U+DC00..U+DC7F would stand for ASCII bytes, which are never escaped: only
  // a peer inventing them sends them.
  const std::vector<std::string> wires = {
      Units({0xD800}), Units({0xD800, 'x'}), Units({0xDBFF, 0xDBFF, 0xDC00}),
      Units({0xDE00}), Units({0xDC41}),      Units({'a', 0xDFFF, 'b'}),
  };
  for (const std::string& wire : wires) {
    SCOPED_TRACE(test::to_hex(wire));
    std::string path = "old";
    errno = 0;
    EXPECT_FALSE(PathFromWire(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), path));
    EXPECT_EQ(EILSEQ, errno);
    EXPECT_EQ("", path);
  }
}

TEST(PathCodec, PathEndsAtTheFirstZeroUnit) {
  const std::string wire = Units({'a', 'b', 0, 'c', 'd', 0}) + "\x01";  // odd last byte ignored
  std::string path;
  size_t units = 0;
  ASSERT_TRUE(PathFromWire(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), path, &units));
  EXPECT_EQ("ab", path);
  EXPECT_EQ(3u, units);
  const std::string rest = wire.substr(2 * units);
  ASSERT_TRUE(PathFromWire(reinterpret_cast<const unsigned char*>(rest.data()), rest.size(), path, &units));
  EXPECT_EQ("cd", path);
  // A refused first path still tells where the second one starts.
  const std::string bad = Units({0xD800, 0, 'e'});
  EXPECT_FALSE(PathFromWire(reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), path, &units));
  EXPECT_EQ(2u, units);
}

TEST(PathCodec, FormatPathTurnsSeparatorsAndFoldsDoubles) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\dir\\file", "C:/dir/file"},
      {"//\\\\Applications", "/Applications"},
      {"a////b", "a/b"},
      {"\\\\\\", "/"},
      {"", ""},
      {"rel/x/", "rel/x/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, FormatPath(c.in)) << c.in;
}

TEST(PathCodec, FileTimesCountFrom1601) {
  EXPECT_EQ(116444736000000000ull, FileTimeFromUnix(0));
  EXPECT_EQ(116444736000000000ull + 10000000ull * 1700000000ull, FileTimeFromUnix(1700000000));
  EXPECT_EQ(0u, FileTimeFromUnix(-11644473600ll - 1));  // before 1601
}

}  // namespace
}  // namespace quorv
