#include "core/codec/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/python_oracle.h"

namespace {

using quorv::test::run_python_oracle;

const std::string kOracle = QUORV_SOURCE_DIR "/tests/core/codec/codec_oracle.py";

TEST(Crc16, XmodemCheckValue) {
  EXPECT_EQ(crc_16("123456789", 9, 0), 0x31C3);
  EXPECT_EQ(crc_16("", 0, 0), 0);
  EXPECT_EQ(crc_16("", 0, 0xBEEF), 0xBEEF);  // nothing to add: the start value
}

// Random binary inputs against Python's binascii.crc_hqx, whole and continued in two
// pieces from the first piece's CRC.
TEST(Crc16, MatchesPythonAndContinues) {
  std::mt19937 rng(0x1021);
  std::vector<std::string> inputs;
  for (int i = 0; i < 80; ++i) {
    std::string s(rng() % 300, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  auto expected = run_python_oracle(kOracle, "crc16", inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& s = inputs[i];
    ASSERT_EQ(expected[i]->size(), 2u);
    unsigned want = static_cast<unsigned char>((*expected[i])[0]) << 8 | static_cast<unsigned char>((*expected[i])[1]);
    EXPECT_EQ(crc_16(s.data(), s.size(), 0), want) << i;
    size_t cut = s.size() / 3;
    unsigned short first = crc_16(s.data(), cut, 0);
    EXPECT_EQ(crc_16(s.data() + cut, s.size() - cut, first), want) << i;
  }
}

// The definition, one bit at a time.
unsigned short BitByBit(const unsigned char* p, size_t n, unsigned short crc) {
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<unsigned short>(crc ^ (p[i] << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<unsigned short>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// Every length from 0 past a few multiples of the block the implementation
// takes at once, from every start offset within a block and from random
// start values: the blocks and the bytes left over agree with the definition.
TEST(Crc16, EqualsTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 rng(0x31C3);
  std::vector<unsigned char> buffer(4096 + 64);
  for (auto& c : buffer) c = static_cast<unsigned char>(rng());
  for (size_t offset = 0; offset < 17; ++offset) {
    for (size_t length = 0; length <= 200; ++length) {
      const unsigned short start = static_cast<unsigned short>(rng());
      const unsigned char* p = buffer.data() + offset;
      ASSERT_EQ(crc_16(reinterpret_cast<const char*>(p), length, start), BitByBit(p, length, start))
          << "offset " << offset << " length " << length;
    }
  }
  for (size_t length : {size_t(1402), size_t(4096), size_t(4095)}) {
    const unsigned char* p = buffer.data() + 3;
    EXPECT_EQ(crc_16(reinterpret_cast<const char*>(p), length, 0), BitByBit(p, length, 0)) << length;
  }
}

}  // namespace
